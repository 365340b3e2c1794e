// The output on Unix: how a path is followed to the file that gets the
// content (its links as the kernel's protection for shared folders would
// follow them, each folder held open), which way each kind of output goes,
// how it is opened in place, and the new file beside it, given the old
// file's metadata and renamed over it.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#endif

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "Attributes.h"
#include "OutputPlatform.h"

namespace leanobj {
namespace output {

#if defined(O_PATH)
// Enough to create, rename and look up names in it, even without read
// permission on it.
constexpr int kFolderOpenFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int kFolderOpenFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

// How many symbolic links a path may lead through, as the kernel allows.
constexpr int kMostLinks = 40;

int ProcessId() { return static_cast<int>(getpid()); }

FileIdentity Identity(const Target& target) {
  FileIdentity identity;
  identity.device = static_cast<unsigned long long>(target.examined.st_dev);
  identity.inode = static_cast<unsigned long long>(target.examined.st_ino);
  identity.regular = target.regular();
  return identity;
}

bool SplitPath(const std::string& path, std::string& folder,
               std::string& name) {
  if (path.empty()) return false;
  const std::size_t cut = path.find_last_of("/");
  if (cut == std::string::npos) {
    folder = ".";
    name = path;
  } else {
    folder = cut == 0 ? path.substr(0, 1) : path.substr(0, cut);
    name = path.substr(cut + 1);
  }
  return !name.empty() && name != "." && name != "..";
}

// Names are taken as UTF-8.
std::size_t CharacterStart(const std::string& text, std::size_t at) {
  return Utf8CharacterStart(text, at);
}

namespace {

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether the kernel's protection for shared folders (fs.protected_symlinks,
// protected_regular, protected_fifos) would let the caller use `entry`, a
// link, file or FIFO in `folder`: not when the folder is sticky and
// world-writable and the entry belongs neither to the caller nor to the
// folder's owner. Applied whatever the system's setting: a link or file
// planted in /tmp must not lead the output onto another user's file, nor
// hand the model to the one who planted it.
// What is asked of a folder: its mode and owner (MayUse) and whether no
// name may be removed from it (chattr +a: a new file could then neither be
// renamed over the output nor removed again), in one look.
struct FolderLook {
  mode_t mode = 0;
  uid_t owner = 0;
  bool append_only = false;
};

#if defined(__linux__)
bool LookAtFolder(int folder_fd, FolderLook& look) {
  constexpr unsigned kWanted = STATX_MODE | STATX_UID;
  struct statx info;
  if (statx(folder_fd, "", AT_EMPTY_PATH, kWanted, &info) == 0 &&
      (info.stx_mask & kWanted) == kWanted) {
    look.mode = info.stx_mode;
    look.owner = info.stx_uid;
    look.append_only = (info.stx_attributes_mask & STATX_ATTR_APPEND) != 0 &&
                       (info.stx_attributes & STATX_ATTR_APPEND) != 0;
    return true;
  }
  // A kernel or sandbox without statx: the mode and owner alone.
  struct stat plain;
  if (fstat(folder_fd, &plain) != 0) return false;
  look.mode = plain.st_mode;
  look.owner = plain.st_uid;
  return true;
}
#else
bool LookAtFolder(int folder_fd, FolderLook& look) {
  struct stat info;
  if (fstat(folder_fd, &info) != 0) return false;
  look.mode = info.st_mode;
  look.owner = info.st_uid;
  return true;
}
#endif

bool MayUse(const FolderLook& folder, const struct stat& entry) {
  const bool shared =
      (folder.mode & S_ISVTX) != 0 && (folder.mode & S_IWOTH) != 0;
  return !shared || entry.st_uid == geteuid() || entry.st_uid == folder.owner ||
         Refuses(EACCES);
}

bool MayUse(int folder_fd, const struct stat& entry) {
  FolderLook folder;
  return LookAtFolder(folder_fd, folder) && MayUse(folder, entry);
}

#if defined(__linux__)
// Whether the folder is on /proc, whose links (a process's descriptors)
// are the system's own.
bool IsSystemFolder(int folder_fd) {
  constexpr std::uint32_t kProcMagic = 0x9FA0;
  struct statfs info;
  return fstatfs(folder_fd, &info) == 0 &&
         static_cast<std::uint32_t>(info.f_type) == kProcMagic;
}
#else
bool IsSystemFolder(int) { return false; }
#endif

// openat, again where a signal cut it short (opening a FIFO waits for its
// other end).
int OpenAt(int folder, const char* name, int flags, mode_t mode = 0) {
  for (;;) {
    const int fd = openat(folder, name, flags, mode);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

// The text of the link `name` in `folder`; false when it cannot be read.
bool ReadLink(int folder, const char* name, std::string& destination) {
  std::string text(static_cast<std::size_t>(PATH_MAX), '\0');
  const ssize_t size = readlinkat(folder, name, &text[0], text.size());
  if (size < 0) return false;
  if (size == 0 || static_cast<std::size_t>(size) >= text.size())
    return Refuses(ENAMETOOLONG);
  text.resize(static_cast<std::size_t>(size));
  destination = std::move(text);
  return true;
}

#if defined(__linux__)
// Opens the folder `path` (relative to the folder `start`, or to the
// current one for AT_FDCWD) one name at a time, so that every link on the
// way is followed only where MayUse lets it: a folder link planted in
// /tmp is refused like a file link. -1 when a name cannot be opened or a
// link is refused; `links` counts the links followed, up to kMostLinks.
int OpenFolderByNames(int start, const std::string& path, int& links) {
  // Until a first name is open, names are looked up from `at` with `prefix`
  // before them: an absolute path's first name as "/name", not relative to
  // a descriptor of "/", so that an emulator that maps absolute paths into
  // a system root of its own (qemu-user's -L) finds what a native program
  // finds.
  const bool absolute = path[0] == '/';
  int at = absolute ? AT_FDCWD : start;
  std::string prefix = absolute ? "/" : "";
  Descriptor folder;
  std::size_t begin = 0;
  while (begin < path.size()) {
    std::size_t end = path.find('/', begin);
    if (end == std::string::npos) end = path.size();
    const std::string name = path.substr(begin, end - begin);
    begin = end + 1;
    if (name.empty() || name == ".") continue;
    const std::string lookup = prefix + name;
    struct stat info;
    if (fstatat(at, lookup.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    if (!S_ISLNK(info.st_mode)) {
      folder =
          Descriptor(openat(at, lookup.c_str(), kFolderOpenFlags | O_NOFOLLOW));
    } else {
      // The link's own folder: its owner and mode decide. Before a first
      // name is open that is the root or the current folder.
      const Descriptor opened(
          at != AT_FDCWD ? -1 : open(absolute ? "/" : ".", kFolderOpenFlags));
      const int here = at != AT_FDCWD ? at : opened.get();
      std::string destination;
      if (here < 0) return -1;
      if (++links > kMostLinks) {
        errno = ELOOP;
        return -1;
      }
      if (!MayUse(here, info) || !ReadLink(at, lookup.c_str(), destination))
        return -1;
      // A relative destination is relative to the link's folder.
      if (destination[0] != '/' && !prefix.empty())
        destination = prefix + destination;
      folder = Descriptor(OpenFolderByNames(at, destination, links));
    }
    if (folder.get() < 0) return -1;
    at = folder.get();
    prefix.clear();
  }
  if (folder.get() >= 0) return folder.release();
  // No name to open: the path is the root, or the folder it starts from.
  return absolute            ? open("/", kFolderOpenFlags)
         : start == AT_FDCWD ? open(".", kFolderOpenFlags)
                             : fcntl(start, F_DUPFD_CLOEXEC, 0);
}

// Opens the folder `path` (relative to the folder `start`, or to the
// current one for AT_FDCWD), its links followed as the kernel's protection
// for shared folders would follow them. A path without links, the usual
// case, takes one system call.
int OpenFolder(int start, const std::string& path, int& links) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(kFolderOpenFlags);
  how.resolve = RESOLVE_NO_SYMLINKS;
  const long fd = syscall(SYS_openat2, start, path.c_str(), &how, sizeof how);
  if (fd >= 0) return static_cast<int>(fd);
  // A link on the way (ELOOP), or a kernel or sandbox without openat2.
  if (errno != ELOOP && errno != ENOSYS && errno != EPERM) return -1;
  return OpenFolderByNames(start, path, links);
}
#else
// Elsewhere the system follows the folder's links, as any open would.
int OpenFolder(int start, const std::string& path, int&) {
  return openat(start, path.c_str(), kFolderOpenFlags);
}
#endif

// Follows `path` through its symbolic links to the file that gets the
// content. Each name is examined relative to its folder, held open from
// then on, so a folder swapped after the look cannot redirect later steps:
// a link's relative destination is followed from the link's folder as
// held, and its folders' links are not followed (nor counted) again.
bool Resolve(const char* path, Target& target) {
  std::string current = path;
  Descriptor base;  // where `current` starts, when not the current folder
  for (int links = 0;; ++links) {
    // No name: "" (as open() has it) or a folder's, ending in "/".
    if (!SplitPath(current, target.folder, target.name))
      return Refuses(current.empty() ? ENOENT : EISDIR);
    target.folder_fd = Descriptor(OpenFolder(
        base.get() >= 0 ? base.get() : AT_FDCWD, target.folder, links));
    if (target.folder_fd.get() < 0) return false;
    const int folder = target.folder_fd.get();
    struct stat info;
    if (fstatat(folder, target.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return false;
      target.exists = false;
      return true;
    }
    if (!S_ISLNK(info.st_mode)) {
      target.exists = true;
      target.examined = info;
      return true;
    }
    if (IsSystemFolder(folder)) {
      target.exists = target.through_link = true;
      return fstatat(folder, target.name.c_str(), &target.examined, 0) == 0;
    }
    std::string destination;
    if (links >= kMostLinks) return Refuses(ELOOP);
    if (!MayUse(folder, info) ||
        !ReadLink(folder, target.name.c_str(), destination))
      return false;
    if (destination[0] == '/')
      base.reset();
    else
      base = std::move(target.folder_fd);
    current = std::move(destination);
  }
}

#if defined(__linux__)
// The regular file `name` in `folder`, opened for reading as open() opens
// it under a write lease (a file server's): its holder asked to let go, and
// waited for. Reached through a descriptor that opens nothing (O_PATH: no
// FIFO swapped in can make it wait), and only if it is the file examined.
int OpenLeasedForReading(int folder, const char* name,
                         const struct stat& examined) {
  const int path_fd = openat(folder, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (path_fd < 0) return -1;
  struct stat info;
  int fd = -1;
  if (fstat(path_fd, &info) != 0) {
  } else if (!S_ISREG(info.st_mode) || !SameFile(info, examined)) {
    errno = EEXIST;
  } else {
    const std::string path = "/proc/self/fd/" + std::to_string(path_fd);
    fd = OpenAt(AT_FDCWD, path.c_str(), O_RDONLY | O_CLOEXEC);
  }
  const int error = errno;
  close(path_fd);
  errno = error;
  return fd;
}
#else
int OpenLeasedForReading(int, const char*, const struct stat&) {
  errno = EWOULDBLOCK;
  return -1;
}
#endif

// Opens the regular file at the target for reading, which is enough for its
// attributes (opening it for writing would start breaking another
// process's read lease on it), and asks whether the caller may write it.
// False when it cannot be opened, or is not the file examined.
bool ExamineFile(Target& target) {
  const int folder = target.folder_fd.get();
  const char* name = target.name.c_str();
  constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int fd = openat(folder, name, O_RDONLY | kFlags);
  // A file its owner may write but not read.
  if (fd < 0 && errno == EACCES) fd = openat(folder, name, O_WRONLY | kFlags);
  // Another process's write lease refuses an open that does not wait.
  if (fd < 0 && errno == EWOULDBLOCK)
    fd = OpenLeasedForReading(folder, name, target.examined);
  target.file_fd = Descriptor(fd);
  struct stat opened;
  // Another file swapped in meanwhile is not the output examined.
  if (fd < 0 || fstat(fd, &opened) != 0) return false;
  if (!SameFile(opened, target.examined)) return Refuses(EEXIST);
  if (faccessat(folder, name, W_OK, AT_EACCESS) != 0)
    target.write_refusal = errno;
  return true;
}

}  // namespace

bool Examine(const char* path, Target& target) {
  if (path == nullptr) return Refuses(EINVAL);
  if (!Resolve(path, target)) return false;
  if (target.through_link) return true;
  const struct stat& info = target.examined;
  const bool regular = target.exists && S_ISREG(info.st_mode);
  // The folder is looked at only where WayFor weighs it: for a new output
  // or a file to replace, whether it keeps every name; for a file or FIFO,
  // whether it may have been planted.
  if (target.exists && !regular && !S_ISFIFO(info.st_mode)) return true;
  FolderLook folder;
  const bool looked = LookAtFolder(target.folder_fd.get(), folder);
  if (!target.exists || regular)
    target.append_only_folder = looked && folder.append_only;
  if (!target.exists) return true;
  if (!looked) return false;
  if (!MayUse(folder, info)) {
    target.planted = true;
    return true;
  }
  return !regular || ExamineFile(target);
}

Way WayFor(const Target& target, Hindrance hindrance) {
  const struct stat& info = target.examined;
  const bool regular = S_ISREG(info.st_mode);
  // A folder is no output.
  if (target.exists && S_ISDIR(info.st_mode)) return RefusedFor(EISDIR);
  // One of the host's own descriptors, reached through /proc: written
  // through the link, as open() would write it.
  if (target.through_link) return regular ? Way::kWholeInPlace : Way::kAsMade;
  if (!target.exists) {
    // A folder that keeps every name it gets could not remove a new file
    // beside the output: the output is created itself.
    if (target.append_only_folder) return Way::kWholeInPlace;
    // Where no file may be created, the output cannot be either.
    return hindrance == Hindrance::kNone ? Way::kReplace : Way::kRefuse;
  }
  if (target.planted) return RefusedFor(EACCES);
  // A read-only file is refused, as writing it in place would be.
  if (regular && target.write_refusal != 0)
    return RefusedFor(target.write_refusal);
  // Replacing would turn a device or FIFO into a file,
  if (!regular) return Way::kAsMade;
  // split a hard link from its other names, hand someone else's file to
  // us, or leave a new file behind in a folder that keeps every name; and a
  // folder that takes no new file, or metadata no new file can be given,
  // leaves writing into the file itself.
  if (info.st_nlink > 1 || info.st_uid != geteuid() ||
      target.append_only_folder || hindrance != Hindrance::kNone)
    return Way::kWholeInPlace;
  return Way::kReplace;
}

namespace {

// -1, with errno set to `error`: a descriptor refused for that reason.
int NoDescriptor(int error) {
  errno = error;
  return -1;
}

#if defined(__linux__)
// The examined file opened again through its descriptor, which no one can
// swap: for writing, waiting as open() would wait for a lease's holder.
int ReopenForWriting(int examined) {
  if (examined < 0) return NoDescriptor(EBADF);
  const std::string path = "/proc/self/fd/" + std::to_string(examined);
  return OpenAt(AT_FDCWD, path.c_str(), O_WRONLY | O_CLOEXEC);
}
#else
int ReopenForWriting(int) { return NoDescriptor(ENOSYS); }
#endif

// Whether something other than the examined file is at the target's name
// now: a file, FIFO, folder or link swapped in after the examination.
bool SwappedIn(const Target& target) {
  struct stat now;
  return fstatat(target.folder_fd.get(), target.name.c_str(), &now,
                 target.through_link ? 0 : AT_SYMLINK_NOFOLLOW) == 0 &&
         !SameFile(now, target.examined);
}

// Opens the regular file examined at the target for writing without
// waiting on what may have been swapped in: a FIFO without a reader fails
// at once (ENXIO), one with a reader opens, and the identity check then
// refuses it. Only a read lease (EWOULDBLOCK) is waited for, through the
// examined file itself where the system allows, else by name.
int OpenRegularInPlace(const Target& target, int follow) {
  const int folder = target.folder_fd.get();
  const char* name = target.name.c_str();
  Descriptor fd(
      OpenAt(folder, name, O_WRONLY | O_NONBLOCK | O_CLOEXEC | follow));
  if (fd.get() < 0 && errno == EWOULDBLOCK) {
    fd = Descriptor(ReopenForWriting(target.file_fd.get()));
    if (fd.get() < 0)
      fd = Descriptor(OpenAt(folder, name, O_WRONLY | O_CLOEXEC | follow));
  }
  if (fd.get() < 0) return -1;
  const int flags = fcntl(fd.get(), F_GETFL);
  if (flags == -1 || fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    return -1;
  return fd.release();
}

}  // namespace

int OpenInPlace(const Target& target) {
  const int folder = target.folder_fd.get();
  const char* name = target.name.c_str();
  if (!target.exists)
    return OpenAt(folder, name,
                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  const int follow = target.through_link ? 0 : O_NOFOLLOW;
  // A FIFO or device examined as one opens as it would: a FIFO waits for
  // its reader here.
  Descriptor fd(target.regular()
                    ? OpenRegularInPlace(target, follow)
                    : OpenAt(folder, name, O_WRONLY | O_CLOEXEC | follow));
  if (fd.get() < 0) {
    const int error = errno;
    return NoDescriptor(SwappedIn(target) ? EEXIST : error);
  }
  struct stat opened;
  if (fstat(fd.get(), &opened) != 0) return -1;
  // Whatever was swapped in is left as it was.
  if (!SameFile(opened, target.examined)) return NoDescriptor(EEXIST);
  return fd.release();
}

void RemoveCreated(const Target& target) {
  unlinkat(target.folder_fd.get(), target.name.c_str(), 0);
}

void RemoveNewFile(const Target& target, const std::string& name) {
  unlinkat(target.folder_fd.get(), name.c_str(), 0);
}

namespace {

#if defined(__linux__)
// The mode of an unnamed file made in `folder` with 0666 and closed at
// once, which no one else can open; false where the file system makes none.
bool UnnamedFileMode(int folder, mode_t& mode) {
  const Descriptor probe(
      openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
  struct stat info;
  if (probe.get() < 0 || fstat(probe.get(), &info) != 0) return false;
  mode = info.st_mode & 07777;
  return true;
}

// The umask where the system shows it (Linux 4.7 on: "Umask:" in
// /proc/self/status), read without setting it; false where it does not.
bool ShownUmask(mode_t& mask) {
  const Descriptor status(open("/proc/self/status", O_RDONLY | O_CLOEXEC));
  if (status.get() < 0) return false;
  // The line comes second, after the name (64 bytes at most, escaped).
  char text[1024];
  ssize_t size;
  do {
    size = read(status.get(), text, sizeof text - 1);
  } while (size < 0 && errno == EINTR);
  if (size <= 0) return false;
  text[size] = '\0';
  const char* line = std::strstr(text, "\nUmask:");
  if (line == nullptr) return false;
  char* end = nullptr;
  const unsigned long value = std::strtoul(line + 7, &end, 8);
  if (end == line + 7 || value > 0777) return false;
  mask = static_cast<mode_t>(value);
  return true;
}
#else
bool UnnamedFileMode(int, mode_t&) { return false; }
bool ShownUmask(mode_t&) { return false; }
#endif

// The mode of a file made in `folder` with 0666 under a fresh name of
// `length` bytes beside the output `name`, removed at once: it stays
// empty, so whoever opens it meanwhile gains nothing. False where none can
// be made (a full file system, one out of inodes).
bool ProbeFileMode(int folder, const std::string& name, std::size_t length,
                   mode_t& mode) {
  for (int attempt = 0; attempt < kNewFileTries; ++attempt) {
    const std::string probe = NewFileName(name, length);
    if (probe.empty()) return false;
    const Descriptor fd(
        OpenAt(folder, probe.c_str(),
               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (fd.get() < 0) {
      if (errno == EEXIST) continue;
      return false;
    }
    struct stat info;
    const bool read = fstat(fd.get(), &info) == 0;
    unlinkat(folder, probe.c_str(), 0);
    if (read) mode = info.st_mode & 07777;
    return read;
  }
  return false;
}

// The mode open-and-create gives a new output `name` in `folder` (0666
// less the umask, or what the folder's default access list gives), as the
// kernel applies it to a probe file: an unnamed one, else a named one of
// `length` bytes. The umask is never set to be read (another thread's
// files would get the wrong mode, and a host thread reading it the same
// way could keep the wrong one): where no probe can be made, it is read
// where the system shows it, else the output is the caller's alone.
mode_t CreateMode(int folder, const std::string& name, std::size_t length) {
  mode_t mode = 0;
  if (UnnamedFileMode(folder, mode) ||
      ProbeFileMode(folder, name, length, mode))
    return mode;
  mode_t mask = 0;
  return ShownUmask(mask) ? 0666 & ~mask : 0600;
}

#if defined(__linux__)
// renameat2's RENAME_NOREPLACE; ENOSYS or EINVAL where the kernel or the
// file system has none.
int RenameNoReplace(int folder, const char* from, const char* to) {
  return renameat2(folder, from, folder, to, RENAME_NOREPLACE);
}

// Exchanges the names `a` and `b` in `folder` at once (RENAME_EXCHANGE);
// ENOSYS or EINVAL where the kernel or the file system cannot.
int ExchangeNames(int folder, const char* a, const char* b) {
  return renameat2(folder, a, folder, b, RENAME_EXCHANGE);
}
#else
int RenameNoReplace(int, const char*, const char*) {
  return NoDescriptor(ENOSYS);
}
int ExchangeNames(int, const char*, const char*) { return NoDescriptor(ENOSYS); }
#endif

// Whether the entry `name` in `folder` is the file `expected`.
bool NameHolds(int folder, const char* name, const struct stat& expected) {
  struct stat now;
  return fstatat(folder, name, &now, AT_SYMLINK_NOFOLLOW) == 0 &&
         SameFile(now, expected);
}

// How putting the new file over the output by an exchange of names went.
enum class Exchanged { kYes, kRefused, kCannot };

// Puts the new file `from` (the file `written`) in place of the output `to`
// (the file `examined`) by exchanging their names, then looks at what went
// where: only the new file at the output's name and the examined output at
// the new file's may stay (the old one is then removed); anything swapped in
// at either name up to the exchange itself is put back at its name (-2
// EEXIST). kCannot, errno set, where names cannot be exchanged here.
Exchanged ReplaceByExchange(int folder, const char* from, const char* to,
                            const struct stat& written,
                            const struct stat& examined) {
  if (ExchangeNames(folder, from, to) != 0) return Exchanged::kCannot;
  if (NameHolds(folder, to, written) && NameHolds(folder, from, examined)) {
    // The old output, now under the new file's name, goes; where it cannot,
    // it stays there, the caller's own old model, and the output is written.
    unlinkat(folder, from, 0);
    return Exchanged::kYes;
  }
  ExchangeNames(folder, from, to);
  errno = EEXIST;
  return Exchanged::kRefused;
}

// Renames `from` to `to` in `folder` only if `to` does not exist; false
// (EEXIST) when it does.
bool RenameWithoutReplacing(int folder, const char* from, const char* to) {
  if (RenameNoReplace(folder, from, to) == 0) return true;
  // A kernel or file system without it says so; any other error stands.
  if (errno != ENOSYS && errno != EINVAL) return false;
  // A second name, then the first removed: a name taken meanwhile fails.
  // Where the first cannot be removed, the new file would stay behind
  // under it as a second name: the output's name is given up again, and
  // the removal's reason stands.
  if (linkat(folder, from, folder, to, 0) == 0) {
    if (unlinkat(folder, from, 0) == 0) return true;
    const int error = errno;
    unlinkat(folder, to, 0);
    return Refuses(error);
  }
  // A file system without second names (FAT): the name is looked at, then
  // taken, the best it allows.
  if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOTSUP) return false;
  struct stat info;
  if (fstatat(folder, to, &info, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) {
    errno = EEXIST;
    return false;
  }
  return renameat(folder, from, folder, to) == 0;
}

// The new file beside the target.
class PlatformNewFile final : public NewFileBase {
 public:
  using NewFileBase::NewFileBase;
  // The base removes the new file by its name: only while the name holds
  // it, as what another program put there is theirs.
  ~PlatformNewFile() override {
    if (!name_.empty() && own_.get() >= 0 &&
        !NameHolds(target_.folder_fd.get(), name_.c_str(), written_))
      name_.clear();
  }

  Created Create() override {
    const int folder = target_.folder_fd.get();
    // The longest name most file systems take; one that takes less says so
    // (ENAMETOOLONG) and gets a shorter name.
    std::size_t longest = 255;
    for (int attempt = 0; attempt < kNewFileTries; ++attempt) {
      std::string name = NextNewFileName(names_, target_.name, longest);
      if (name.empty()) {
        errno = ENAMETOOLONG;
        return Created::kNo;
      }
      // For the caller alone until it is complete: it gets its final mode
      // (and access list) only just before it is put in place.
      Descriptor fd(OpenAt(folder, name.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                           0600));
      if (fd.get() < 0) {
        if (errno == EEXIST) continue;  // taken: another name
        if (errno == ENAMETOOLONG && longest > 32) {
          longest /= 2;
          continue;
        }
        // No file may be created here: the output itself may still be
        // writable. Any other error (full, no inodes or quota, read-only,
        // failing) refuses the output: in place it would lose it.
        if (errno == EACCES || errno == EPERM)
          return Hindered(Hindrance::kFolderTakesNoFile);
        return Created::kNo;
      }
      name_ = std::move(name);
      // Which file it is, once: its identity is all the later looks need.
      if (fstat(fd.get(), &written_) != 0) {
        fd.reset();
        Discard();
        return Created::kNo;
      }
      if (target_.exists) {
        const Carried carried = TakeOver(fd.get());
        if (carried != Carried::kYes) {
          fd.reset();
          Discard();
          return carried == Carried::kCannot ? Hindered(Hindrance::kCannotCarry)
                                             : Created::kNo;
        }
      }
      own_ = Descriptor(fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
      if (own_.get() < 0 || !file_.AdoptNewFile(fd.release())) {
        Discard();
        return Created::kNo;
      }
      // Only a rename over an existing file makes the file system write the
      // new one there; a new output's writeback is left to the system.
      if (target_.exists) file_.StartWritebackAsWritten();
      return Created::kYes;
    }
    return Created::kNo;
  }

  bool Commit() override {
    if (!file_.Close()) return false;
    const int folder = target_.folder_fd.get();
    // What is put in place must be the file written, and what it replaces
    // the file examined: neither swapped meanwhile.
    const struct stat& written = written_;
    struct stat now;
    if (fstatat(folder, name_.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0)
      return false;
    if (!SameFile(now, written)) return Refuses(EEXIST);
    const Carried access = GiveFinalAccess();
    if (access == Carried::kFailed) return false;
    if (!target_.exists) {
      if (!RenameWithoutReplacing(folder, name_.c_str(), target_.name.c_str()))
        return false;
      name_.clear();
      return true;
    }
    if (fstatat(folder, target_.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0)
      return false;
    if (!SameFile(now, target_.examined)) return Refuses(EEXIST);
    if (access == Carried::kYes) {
      const Exchanged exchanged = ReplaceByExchange(
          folder, name_.c_str(), target_.name.c_str(), written,
          target_.examined);
      if (exchanged == Exchanged::kRefused) return false;
      if (exchanged == Exchanged::kYes ||
          ((errno == ENOSYS || errno == EINVAL) &&
           renameat(folder, name_.c_str(), folder, target_.name.c_str()) ==
               0)) {
        name_.clear();
        return true;
      }
    }
    // The output cannot be renamed over but can be written into, as
    // open-and-truncate would: a file mounted over it (common in
    // containers), a folder that keeps every name, or an access list the
    // caller cannot give.
    if (access == Carried::kYes && errno != EBUSY && errno != EPERM)
      return false;
    return CopyIntoTarget();
  }

 private:
  // The old file's group, flags and attributes, given before a byte is
  // written; its access list and mode stay for GiveFinalAccess, so the new
  // file is the caller's alone.
  Carried TakeOver(int fd) {
    const struct stat& old = target_.examined;
    if (written_.st_gid != old.st_gid &&
        fchown(fd, static_cast<uid_t>(-1), old.st_gid) != 0)
      return CarriedFor(errno);
    const Carried flags = CarryFlags(target_.file_fd.get(), fd);
    if (flags != Carried::kYes) return flags;
    return CarryAttributes(target_.file_fd.get(), fd, access_lists_);
  }

  // The output's access: the old file's access list and mode as they are
  // now, read together (a change its owner made meanwhile stays, and the
  // list's mask and the mode's group bits agree), or for a brand-new output
  // what open-and-create would give it.
  Carried GiveFinalAccess() const {
    if (!target_.exists)
      return fchmod(own_.get(), CreateMode(target_.folder_fd.get(),
                                           target_.name, name_.size())) == 0
                 ? Carried::kYes
                 : CarriedFor(errno);
    struct stat old;
    if (fstat(target_.file_fd.get(), &old) != 0) return Carried::kFailed;
    const Carried access_list =
        GiveAccessList(target_.file_fd.get(), own_.get(), access_lists_);
    if (access_list != Carried::kYes) return access_list;
    return fchmod(own_.get(), old.st_mode & 07777) == 0 ? Carried::kYes
                                                        : CarriedFor(errno);
  }

  // Only the file written is copied: one another process put under its
  // name meanwhile (a file, a FIFO, which O_NONBLOCK keeps from waiting) is
  // left alone.
  bool CopyIntoTarget() {
    Descriptor fd(openat(target_.folder_fd.get(), name_.c_str(),
                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat opened;
    if (fd.get() < 0 || fstat(fd.get(), &opened) != 0) return false;
    if (!SameFile(opened, written_)) return Refuses(EEXIST);
    return CopyInto(fd.release(), target_);
  }

  Descriptor own_;            // the new file, for its mode and access list
  struct stat written_ {};    // the new file as created: its identity
  AccessLists access_lists_;  // whether the new file had its own list
};

}  // namespace

std::unique_ptr<NewFile> MakeNewFile(const Target& target,
                                     const OutputOptions& options) {
  return std::make_unique<PlatformNewFile>(target, options.new_file_names);
}

}  // namespace output
}  // namespace leanobj
