#include "Output.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>
#if __has_include(<sys/xattr.h>)
#include <sys/xattr.h>
#elif defined(__APPLE__)
// The system library's extended attribute calls, for a set of macOS
// headers that leaves out their header.
extern "C" {
ssize_t listxattr(const char*, char*, size_t, int);
ssize_t flistxattr(int, char*, size_t, int);
ssize_t getxattr(const char*, const char*, void*, size_t, uint32_t, int);
ssize_t fgetxattr(int, const char*, void*, size_t, uint32_t, int);
int fsetxattr(int, const char*, const void*, size_t, uint32_t, int);
int fremovexattr(int, const char*, int);
}
#define XATTR_NOFOLLOW 0x0001
#endif
#endif

namespace leanobj {

namespace {

// A new file's name: as much of the output's name as fits, then this, the
// process and a random part.
constexpr const char* kNewFileTag = ".corvalen-";
constexpr int kNewFileTries = 100;

#if defined(_WIN32)
constexpr const char* kFolderSeparators = "\\/";
// What MoveFileExA, ReplaceFileA and remove can reach (MAX_PATH, less the
// terminating NUL): a new file's path must stay within it.
constexpr std::size_t kLongestPath = MAX_PATH - 1;
int ProcessId() { return _getpid(); }
#else
constexpr const char* kFolderSeparators = "/";
int ProcessId() { return static_cast<int>(getpid()); }
#endif

// Eight hex digits that differ from call to call and process to process,
// so that names others have taken are not tried again in the same order.
std::string RandomPart() {
  static_assert(sizeof(unsigned long long) >= 8, "");
  static unsigned long long counter = 0;  // only a seed: races are harmless
  unsigned long long x =
      static_cast<unsigned long long>(
          std::chrono::high_resolution_clock::now().time_since_epoch().count()) ^
      (static_cast<unsigned long long>(ProcessId()) << 32) ^
      (++counter * 0x9E3779B97F4A7C15ull) ^
      static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(&x));
  // splitmix64's finaliser: every input bit reaches every output bit.
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBull;
  x ^= x >> 31;
  static const char kHex[] = "0123456789abcdef";
  std::string text(8, '0');
  for (char& digit : text) {
    digit = kHex[x & 15];
    x >>= 4;
  }
  return text;
}

// A new file name for the output `name` of at most `longest` bytes, or ""
// when not even one byte of the output's name fits. A cut never splits a
// UTF-8 sequence.
std::string NewFileName(const std::string& name, std::size_t longest) {
  const std::string suffix =
      kNewFileTag + std::to_string(ProcessId()) + "-" + RandomPart();
  if (longest <= suffix.size()) return "";
  std::size_t keep = longest - suffix.size();
  if (keep >= name.size()) return name + suffix;
  while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80)
    --keep;
  if (keep == 0) return "";
  return name.substr(0, keep) + suffix;
}

// The folder part of `path` ("." for none) and the name within it; false
// when the path names no file (empty, or ending in a separator).
bool SplitPath(const std::string& path, std::string& folder, std::string& name) {
  if (path.empty()) return false;
  const std::size_t cut = path.find_last_of(kFolderSeparators);
  if (cut == std::string::npos) {
    folder = ".";
    name = path;
  } else {
    folder = cut == 0 ? path.substr(0, 1) : path.substr(0, cut);
#if defined(_WIN32)
    if (folder.size() == 2 && folder[1] == ':') folder += '\\';  // "C:" + root
#endif
    name = path.substr(cut + 1);
  }
  return !name.empty() && name != "." && name != "..";
}

// Copies the file `from` (open, read from its start) into `to`.
bool CopyInto(std::FILE* from, ByteSink& to) {
  std::unique_ptr<char[]> block(new (std::nothrow) char[kFileBlockSize]);
  if (!block) return false;
  for (;;) {
    const std::size_t got = std::fread(block.get(), 1, kFileBlockSize, from);
    if (got != 0 && !to.Write(block.get(), got)) return false;
    if (got < kFileBlockSize) return std::ferror(from) == 0;
  }
}

enum class Way { kReplace, kInPlace, kRefuse };

#if defined(_WIN32)

// The output as planned: the file that gets the content (a symbolic link's
// destination), and whether it exists.
struct Target {
  std::string path;
  std::string folder;
  std::string name;
  bool exists = false;
  DWORD attributes = 0;
};

// Whether another process holds `path` open without sharing its deletion:
// then no rename can pass over it, but writing into it can.
bool HeldAgainstRenaming(const std::string& path) {
  const HANDLE handle =
      CreateFileA(path.c_str(), DELETE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle != INVALID_HANDLE_VALUE) {
    CloseHandle(handle);
    return false;
  }
  return GetLastError() == ERROR_SHARING_VIOLATION;
}

// Where a symbolic link or junction leads, as a path the ANSI functions
// take; "" when it leads nowhere.
std::string FinalPath(const std::string& path) {
  const HANDLE handle =
      CreateFileA(path.c_str(), 0,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return "";
  char buffer[MAX_PATH + 8];
  const DWORD size = GetFinalPathNameByHandleA(
      handle, buffer, sizeof buffer, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  CloseHandle(handle);
  if (size == 0 || size >= sizeof buffer) return "";
  std::string final_path(buffer, size);
  if (final_path.rfind("\\\\?\\UNC\\", 0) == 0)
    final_path = "\\\\" + final_path.substr(8);
  else if (final_path.rfind("\\\\?\\", 0) == 0)
    final_path = final_path.substr(4);
  return final_path;
}

Way Plan(const char* path, Target& target) {
  if (path == nullptr) return Way::kRefuse;
  target.path = path;
  if (!SplitPath(target.path, target.folder, target.name)) return Way::kRefuse;
  DWORD attributes = GetFileAttributesA(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    // Missing: a new file becomes it, if its folder is there.
    if (GetLastError() != ERROR_FILE_NOT_FOUND) return Way::kRefuse;
    const DWORD folder = GetFileAttributesA(target.folder.c_str());
    return folder != INVALID_FILE_ATTRIBUTES &&
                   (folder & FILE_ATTRIBUTE_DIRECTORY) != 0
               ? Way::kReplace
               : Way::kRefuse;
  }
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    // The link stays a link: its destination gets the content.
    const std::string final_path = FinalPath(target.path);
    if (final_path.empty()) return Way::kInPlace;
    target.path = final_path;
    if (!SplitPath(target.path, target.folder, target.name)) return Way::kRefuse;
    attributes = GetFileAttributesA(target.path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return Way::kInPlace;
  }
  target.exists = true;
  target.attributes = attributes;
  // A folder is refused, and so is a read-only file: opening it for
  // writing fails, though Wine lets a privileged user open and replace it.
  if ((attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) != 0)
    return Way::kRefuse;
  // An existing output that cannot be opened for writing (locked) is
  // refused, as writing it in place would be.
  const HANDLE handle =
      CreateFileA(target.path.c_str(), GENERIC_WRITE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return Way::kRefuse;
  BY_HANDLE_FILE_INFORMATION info;
  const bool disk_file = GetFileType(handle) == FILE_TYPE_DISK;
  const bool one_link = GetFileInformationByHandle(handle, &info) != 0 &&
                        info.nNumberOfLinks == 1;
  CloseHandle(handle);
  return disk_file && one_link ? Way::kReplace : Way::kInPlace;
}

int OpenInPlace(const Target& target) {
  return _open(target.path.c_str(),
               _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT,
               _S_IREAD | _S_IWRITE);
}

// The new file beside the target.
class NewFile {
 public:
  enum class Created { kYes, kInPlaceInstead, kNo };

  explicit NewFile(const Target& target) : target_(target) {}
  ~NewFile() { Discard(); }

  Created Create() {
    const std::string prefix =
        target_.folder + (target_.folder.find_last_of(kFolderSeparators) ==
                                  target_.folder.size() - 1
                              ? ""
                              : "\\");
    // The limit holds for the full path: a relative folder counts with the
    // current folder in front of it.
    char full[MAX_PATH + 1];
    const DWORD full_size =
        GetFullPathNameA((prefix + "x").c_str(), sizeof full, full, nullptr);
    if (full_size == 0 || full_size >= kLongestPath) return InPlaceOrNot();
    const std::size_t folder_size = full_size - 1;
    for (int attempt = 0; attempt < kNewFileTries; ++attempt) {
      const std::string name =
          NewFileName(target_.name, kLongestPath - folder_size);
      // No name fits beside a path this long: the output is written as
      // open-and-truncate would write it.
      if (name.empty()) return InPlaceOrNot();
      std::string path = prefix + name;
      const int fd = _open(path.c_str(),
                           _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                           _S_IREAD | _S_IWRITE);
      if (fd < 0) {
        if (errno == EEXIST) continue;
        if (errno == EACCES) return InPlaceOrNot();
        return Created::kNo;
      }
      path_ = std::move(path);
      if (!file_.Adopt(fd)) {
        Discard();
        return Created::kNo;
      }
      return Created::kYes;
    }
    return Created::kNo;
  }

  ByteSink& sink() { return file_; }

  bool Commit() {
    if (!file_.Close()) return false;
    // Another process holds the output open without sharing its deletion
    // (a host keeping its own handle on the model): a rename cannot pass,
    // but writing into the file can, as open-and-truncate would.
    if (target_.exists && HeldAgainstRenaming(target_.path)) return CopyIntoTarget();
    if (!target_.exists) {
      if (MoveFileExA(path_.c_str(), target_.path.c_str(), MOVEFILE_REPLACE_EXISTING) == 0)
        return false;
      path_.clear();
      return true;
    }
    // Keeps the replaced file's security, attributes and streams.
    if (ReplaceFileA(target_.path.c_str(), path_.c_str(), nullptr, 0, nullptr,
                     nullptr) == 0)
      return false;
    path_.clear();
    // Where the system's replacement drops attributes (Wine's does), they
    // are given back.
    const DWORD now = GetFileAttributesA(target_.path.c_str());
    if (now != INVALID_FILE_ATTRIBUTES && now != target_.attributes)
      SetFileAttributesA(target_.path.c_str(), target_.attributes);
    return true;
  }

 private:
  Created InPlaceOrNot() const {
    return target_.exists ? Created::kInPlaceInstead : Created::kNo;
  }

  bool CopyIntoTarget() {
    const int from = _open(path_.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
    if (from < 0) return false;
    FilePtr source(_fdopen(from, "rb"));
    if (!source) {
      _close(from);
      return false;
    }
    OutputFile output;
    const bool copied = output.Adopt(OpenInPlace(target_)) &&
                        CopyInto(source.get(), output);
    return output.Close() && copied;
  }

  void Discard() {
    if (path_.empty()) return;
    if (file_.is_open()) file_.Close();
    _unlink(path_.c_str());
    path_.clear();
  }

  const Target& target_;
  OutputFile file_;
  std::string path_;
};

#else  // POSIX

class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() { reset(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

#if defined(O_PATH)
// Enough to create, rename and look up names in it, even without read
// permission on it.
constexpr int kFolderOpenFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int kFolderOpenFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

// How many symbolic links a path may lead through, as the kernel allows.
constexpr int kMostLinks = 40;

struct Target {
  std::string folder;  // as found: the path the folder was opened by
  std::string name;
  Descriptor folder_fd;  // every later step is relative to it
  bool exists = false;
  struct stat examined {};
  std::string path() const { return folder + "/" + name; }
};

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether the kernel's protection for links in shared folders
// (fs.protected_symlinks) would let the caller follow the link `link` in
// `folder`: not when the folder is sticky and world-writable and the link
// belongs neither to the caller nor to the folder's owner. Applied whatever
// the system's setting: a link planted in /tmp must not lead the output
// onto another user's file.
bool MayFollow(const std::string& folder, const struct stat& link) {
  struct stat info;
  if (stat(folder.c_str(), &info) != 0) return false;
  const bool shared = (info.st_mode & S_ISVTX) != 0 && (info.st_mode & S_IWOTH) != 0;
  return !shared || link.st_uid == geteuid() || link.st_uid == info.st_uid;
}

// Follows `path` through its symbolic links to the file that gets the
// content, and opens its folder.
Way Resolve(const char* path, Target& target) {
  std::string current = path;
  for (int links = 0;; ++links) {
    if (!SplitPath(current, target.folder, target.name)) return Way::kRefuse;
    struct stat info;
    if (lstat(current.c_str(), &info) != 0) {
      if (errno != ENOENT) return Way::kRefuse;
      target.exists = false;
      break;
    }
    if (!S_ISLNK(info.st_mode)) {
      target.exists = true;
      target.examined = info;
      break;
    }
    if (links == kMostLinks || !MayFollow(target.folder, info)) return Way::kRefuse;
    std::string destination(static_cast<std::size_t>(PATH_MAX), '\0');
    const ssize_t size = readlink(current.c_str(), &destination[0], destination.size());
    if (size <= 0 || static_cast<std::size_t>(size) >= destination.size())
      return Way::kRefuse;
    destination.resize(static_cast<std::size_t>(size));
    current = destination[0] == '/' ? destination : target.folder + "/" + destination;
  }
  target.folder_fd = Descriptor(open(target.folder.c_str(), kFolderOpenFlags));
  if (target.folder_fd.get() < 0) return Way::kRefuse;
  // The name must still be what was examined, now that the folder is held.
  struct stat now;
  const bool found = fstatat(target.folder_fd.get(), target.name.c_str(), &now,
                             AT_SYMLINK_NOFOLLOW) == 0;
  if (found != target.exists || (found && !SameFile(now, target.examined)))
    return Way::kRefuse;
  return Way::kReplace;
}

Way Plan(const char* path, Target& target) {
  if (path == nullptr) return Way::kRefuse;
  if (Resolve(path, target) == Way::kRefuse) return Way::kRefuse;
  if (!target.exists) return Way::kReplace;
  const struct stat& info = target.examined;
  if (S_ISDIR(info.st_mode)) return Way::kRefuse;
  // Replacing would turn a device or FIFO into a file, split a hard link
  // from its other names, or hand someone else's file to us.
  if (!S_ISREG(info.st_mode) || info.st_nlink > 1 || info.st_uid != geteuid())
    return Way::kInPlace;
  // An existing output that cannot be opened for writing (read-only) is
  // refused, as writing it in place would be.
  const Descriptor probe(openat(target.folder_fd.get(), target.name.c_str(),
                                O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  return probe.get() < 0 ? Way::kRefuse : Way::kReplace;
}

int OpenInPlace(const Target& target) {
  return openat(target.folder_fd.get(), target.name.c_str(),
                O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
}

// The extended attribute names of a file, one NUL-terminated name after
// another; false when they cannot be listed (none, where the file system
// keeps none).
#if defined(__APPLE__)
ssize_t ListAttributes(const char* path, char* names, std::size_t size) {
  return listxattr(path, names, size, XATTR_NOFOLLOW);
}
ssize_t ListAttributes(int fd, char* names, std::size_t size) {
  return flistxattr(fd, names, size, 0);
}
ssize_t GetAttribute(const char* path, const char* name, void* value, std::size_t size) {
  return getxattr(path, name, value, size, 0, XATTR_NOFOLLOW);
}
ssize_t GetAttribute(int fd, const char* name, void* value, std::size_t size) {
  return fgetxattr(fd, name, value, size, 0, 0);
}
int SetAttribute(int fd, const char* name, const void* value, std::size_t size) {
  return fsetxattr(fd, name, value, size, 0, 0);
}
int RemoveAttribute(int fd, const char* name) { return fremovexattr(fd, name, 0); }
#else
ssize_t ListAttributes(const char* path, char* names, std::size_t size) {
  return llistxattr(path, names, size);
}
ssize_t ListAttributes(int fd, char* names, std::size_t size) {
  return flistxattr(fd, names, size);
}
ssize_t GetAttribute(const char* path, const char* name, void* value, std::size_t size) {
  return lgetxattr(path, name, value, size);
}
ssize_t GetAttribute(int fd, const char* name, void* value, std::size_t size) {
  return fgetxattr(fd, name, value, size);
}
int SetAttribute(int fd, const char* name, const void* value, std::size_t size) {
  return fsetxattr(fd, name, value, size, 0);
}
int RemoveAttribute(int fd, const char* name) { return fremovexattr(fd, name); }
#endif

bool NotSupported(int error) { return error == ENOTSUP || error == EOPNOTSUPP; }

// Every attribute name of `file` (a path or a descriptor).
template <class File>
bool AttributeNames(File file, std::string& names) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    const ssize_t size = ListAttributes(file, nullptr, 0);
    if (size < 0) {
      names.clear();
      return NotSupported(errno);
    }
    names.resize(static_cast<std::size_t>(size));
    if (size == 0) return true;
    const ssize_t got = ListAttributes(file, &names[0], names.size());
    if (got >= 0) {
      names.resize(static_cast<std::size_t>(got));
      return true;
    }
    if (errno != ERANGE) return false;  // grown meanwhile: ask again
  }
  return false;
}

template <class File>
bool AttributeValue(File file, const char* name, std::string& value) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    const ssize_t size = GetAttribute(file, name, nullptr, 0);
    if (size < 0) return false;
    value.resize(static_cast<std::size_t>(size));
    if (size == 0) return true;
    const ssize_t got = GetAttribute(file, name, &value[0], value.size());
    if (got >= 0) {
      value.resize(static_cast<std::size_t>(got));
      return true;
    }
    if (errno != ERANGE) return false;
  }
  return false;
}

bool Listed(const std::string& names, const char* name) {
  for (std::size_t at = 0; at < names.size(); at += std::strlen(names.c_str() + at) + 1)
    if (std::strcmp(names.c_str() + at, name) == 0) return true;
  return false;
}

// Gives the new file `fd` exactly the extended attributes of the file at
// `old_path` (its ACL among them); false when one cannot be given or taken.
bool CarryAttributes(const std::string& old_path, int fd) {
  std::string old_names, new_names, value, present;
  if (!AttributeNames(old_path.c_str(), old_names) || !AttributeNames(fd, new_names))
    return false;
  for (std::size_t at = 0; at < new_names.size(); at += std::strlen(new_names.c_str() + at) + 1) {
    const char* const name = new_names.c_str() + at;
    if (!Listed(old_names, name) && RemoveAttribute(fd, name) != 0) return false;
  }
  for (std::size_t at = 0; at < old_names.size(); at += std::strlen(old_names.c_str() + at) + 1) {
    const char* const name = old_names.c_str() + at;
    if (!AttributeValue(old_path.c_str(), name, value)) return false;
    if (AttributeValue(fd, name, present) && present == value) continue;
    if (SetAttribute(fd, name, value.data(), value.size()) != 0) return false;
  }
  return true;
}

// The new file beside the target.
class NewFile {
 public:
  enum class Created { kYes, kInPlaceInstead, kNo };

  explicit NewFile(const Target& target) : target_(target) {}
  ~NewFile() { Discard(); }

  Created Create() {
    const int folder = target_.folder_fd.get();
    long longest = fpathconf(folder, _PC_NAME_MAX);
    if (longest <= 0 || longest > 4096) longest = 255;
    for (int attempt = 0; attempt < kNewFileTries; ++attempt) {
      std::string name = NewFileName(target_.name, static_cast<std::size_t>(longest));
      if (name.empty()) return Created::kNo;
      // Only the caller may open it until it has the old file's group,
      // attributes and mode. A brand-new output is created as
      // open-and-create would create it.
      Descriptor fd(openat(folder, name.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                           target_.exists ? 0600 : 0666));
      if (fd.get() < 0) {
        if (errno == EEXIST) continue;  // taken: another name
        if (errno == ENAMETOOLONG && longest > 32) {
          longest /= 2;
          continue;
        }
        // No file may be created here: the output itself may still be
        // writable. Any other error (full, no inodes or quota, read-only,
        // failing) refuses the output: in place it would lose it.
        if (errno == EACCES || errno == EPERM) return InPlaceOrNot();
        return Created::kNo;
      }
      name_ = std::move(name);
      if (target_.exists && !TakeOver(fd.get())) {
        Discard();
        return Created::kInPlaceInstead;
      }
      if (!file_.Adopt(fd.release())) {
        Discard();
        return Created::kNo;
      }
      return Created::kYes;
    }
    return Created::kNo;
  }

  ByteSink& sink() { return file_; }

  bool Commit() {
    if (!file_.Close()) return false;
    const int folder = target_.folder_fd.get();
    // What is replaced must be what was examined: not a file swapped in
    // meanwhile.
    if (target_.exists) {
      struct stat now;
      if (fstatat(folder, target_.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
          !SameFile(now, target_.examined))
        return false;
    }
    if (renameat(folder, name_.c_str(), folder, target_.name.c_str()) == 0) {
      name_.clear();
      return true;
    }
    // A file mounted over the output (common in containers) cannot be
    // renamed over, but can be written into, as open-and-truncate would.
    if (errno != EBUSY) return false;
    return CopyIntoTarget();
  }

 private:
  Created InPlaceOrNot() const {
    return target_.exists ? Created::kInPlaceInstead : Created::kNo;
  }

  // The old file's group, attributes and mode, in that order: the mode
  // last, so that no one gains access before the rest is in place.
  bool TakeOver(int fd) const {
    const struct stat& old = target_.examined;
    struct stat info;
    if (fstat(fd, &info) != 0) return false;
    if (info.st_gid != old.st_gid &&
        fchown(fd, static_cast<uid_t>(-1), old.st_gid) != 0)
      return false;
    if (!CarryAttributes(target_.path(), fd)) return false;
    return fchmod(fd, old.st_mode & 07777) == 0;
  }

  bool CopyIntoTarget() {
    FilePtr source;
    {
      const int from = openat(target_.folder_fd.get(), name_.c_str(),
                              O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (from < 0) return false;
      source.reset(fdopen(from, "rb"));
      if (!source) {
        close(from);
        return false;
      }
    }
    OutputFile output;
    const bool copied = output.Adopt(OpenInPlace(target_)) &&
                        CopyInto(source.get(), output);
    return output.Close() && copied;
  }

  void Discard() {
    if (name_.empty()) return;
    if (file_.is_open()) file_.Close();
    unlinkat(target_.folder_fd.get(), name_.c_str(), 0);
    name_.clear();
  }

  const Target& target_;
  OutputFile file_;
  std::string name_;
};

#endif

OutputResult Fail(SourceResult result) {
  return result == SourceResult::kSourceFailed ? OutputResult::kSourceFailed
                                               : OutputResult::kFailed;
}

OutputResult WriteInPlace(const Target& target, OutputSource& source,
                          const OutputOptions& options) {
  OutputFile file;
  if (options.whole_before_in_place) {
    BlockChain chain;
    const SourceResult made = source.WriteTo(chain);
    if (made != SourceResult::kDone) return Fail(made);
    const bool sent = file.Adopt(OpenInPlace(target)) && chain.WriteTo(file);
    return file.Close() && sent ? OutputResult::kWritten : OutputResult::kFailed;
  }
  if (!file.Adopt(OpenInPlace(target))) return OutputResult::kRefused;
  const SourceResult made = source.WriteTo(file);
  const bool closed = file.Close();
  if (made != SourceResult::kDone) return Fail(made);
  return closed ? OutputResult::kWritten : OutputResult::kFailed;
}

}  // namespace

OutputResult WriteOutput(const char* path, OutputSource& source,
                         const OutputOptions& options) {
  Target target;
  Way way = Plan(path, target);
  if (way == Way::kRefuse) return OutputResult::kRefused;
  if (way == Way::kReplace && !options.force_in_place) {
    NewFile file(target);
    switch (file.Create()) {
      case NewFile::Created::kNo:
        return OutputResult::kRefused;
      case NewFile::Created::kInPlaceInstead:
        break;
      case NewFile::Created::kYes: {
        const SourceResult made = source.WriteTo(file.sink());
        if (made != SourceResult::kDone) return Fail(made);
        return file.Commit() ? OutputResult::kWritten : OutputResult::kFailed;
      }
    }
  }
  return WriteInPlace(target, source, options);
}

}  // namespace leanobj
