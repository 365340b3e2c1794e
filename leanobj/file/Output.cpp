#include "Output.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>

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
#if defined(__linux__)
#include <linux/fs.h>
#include <linux/openat2.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#endif
#if __has_include(<sys/xattr.h>)
#include <sys/xattr.h>
#elif defined(__APPLE__)
// The system library's extended attribute calls, for a set of macOS
// headers that leaves out their header.
extern "C" {
ssize_t flistxattr(int, char*, size_t, int);
ssize_t fgetxattr(int, const char*, void*, size_t, uint32_t, int);
int fsetxattr(int, const char*, const void*, size_t, uint32_t, int);
int fremovexattr(int, const char*, int);
}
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
  static std::atomic<unsigned long long> counter{0};
  unsigned long long x =
      static_cast<unsigned long long>(std::chrono::high_resolution_clock::now()
                                          .time_since_epoch()
                                          .count()) ^
      (static_cast<unsigned long long>(ProcessId()) << 32) ^
      (counter.fetch_add(1, std::memory_order_relaxed) *
       0x9E3779B97F4A7C15ull) ^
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
bool SplitPath(const std::string& path, std::string& folder,
               std::string& name) {
  if (path.empty()) return false;
  const std::size_t cut = path.find_last_of(kFolderSeparators);
#if defined(_WIN32)
  if (cut == std::string::npos && path.size() >= 2 && path[1] == ':') {
    folder = path.substr(0, 2);  // "D:model.obj": the drive's current folder
    name = path.substr(2);
  } else
#endif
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

// Copies the file open for reading at `from` (which it then owns), from its
// start, into `target` written in place (OpenInPlace, one per platform),
// room for all of it made first.
template <class Target>
bool CopyInto(int from, const Target& target) {
  const FilePtr source = StreamOver(from, "rb");
  std::unique_ptr<char[]> block(new (std::nothrow) char[kFileBlockSize]);
  OutputFile output;
  if (!source || !block || !output.Adopt(OpenInPlace(target)) ||
      !output.Reserve(SizeOf(source.get())))
    return false;
  for (;;) {
    const std::size_t got =
        ReadBlock(source.get(), block.get(), kFileBlockSize);
    if (got != 0 && !output.Write(block.get(), got)) break;
    if (got < kFileBlockSize) {
      if (std::ferror(source.get()) != 0 || !output.CutHere()) break;
      return output.Close();
    }
  }
  output.Close();
  return false;
}

// How an output is written. Each platform's FindTargetAndWay(path, target)
// examines the output at `path`, fills `target` with what it found (the
// file's folder and name, whether it exists, what a replacement must carry
// over) and returns the way.
enum class Way { kReplace, kInPlace, kRefuse };

#if defined(_WIN32)

// The output as planned: the file that gets the content (a symbolic link's
// destination), and what it is.
struct Target {
  // A full path wherever one fits the ANSI calls: ReplaceFileA refuses
  // (Wine's with ERROR_DIRECTORY) a relative path, or one with "/" in it.
  std::string path;
  std::string folder;
  std::string name;
  bool exists = false;
  bool disk_file = false;
  DWORD attributes = 0;
  bool regular() const { return exists && disk_file; }
};

FileIdentity Identity(const Target&) { return FileIdentity(); }

// `path` made absolute, every "/" turned into "\"; "" when it cannot be, or
// when it is longer than the ANSI file calls reach (then `too_long`).
std::string FullPath(const std::string& path, bool& too_long) {
  char full[MAX_PATH + 1];
  const DWORD size = GetFullPathNameA(path.c_str(), sizeof full, full, nullptr);
  too_long = (size == 0 && GetLastError() == ERROR_FILENAME_EXCED_RANGE) ||
             size > kLongestPath;
  return size == 0 || too_long ? "" : std::string(full, size);
}

// The length of `path` made absolute (the limit of the ANSI file calls
// holds for that), or 0 when it cannot be told.
std::size_t FullLength(const std::string& path) {
  bool too_long = false;
  const std::string full = FullPath(path, too_long);
  return too_long ? kLongestPath + 1 : full.size();
}

// Where `path` leads through symbolic links and junctions (Wine's view of a
// Unix link included), as a path the ANSI calls take; "" when it leads
// nowhere or to nothing the calls can name.
std::string FinalPath(const std::string& path) {
  const HANDLE handle = CreateFileA(
      path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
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

// Whether two absolute paths name the same place (names are compared
// without regard to case, as the file system does).
bool SamePath(const std::string& a, const std::string& b) {
  return a.size() == b.size() &&
         CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, a.data(),
                        static_cast<int>(a.size()), b.data(),
                        static_cast<int>(b.size())) == CSTR_EQUAL;
}

// Whether `path` opens as something other than a file on disk: a device
// (NUL, COM1, in any folder and any case, and with an extension where the
// system takes the name as a device's) or a pipe. What the system opens
// decides, not the name. Opened for no access, which reads and writes
// nothing.
bool IsDevice(const std::string& path) {
  const HANDLE handle = CreateFileA(
      path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  const DWORD type = GetFileType(handle);
  CloseHandle(handle);
  return type == FILE_TYPE_CHAR || type == FILE_TYPE_PIPE;
}

// An output beyond what MoveFileExA and ReplaceFileA can reach is written
// in place, through the C runtime's open (which reaches it where the ANSI
// calls do not, as Wine's does), and is examined through that open like any
// other in-place output: a file on disk is truncated only once the whole
// model is made. Opened without creating or truncating anything.
Way ExamineBeyondTheLongestPath(Target& target) {
  const int fd =
      _open(target.path.c_str(), _O_WRONLY | _O_BINARY | _O_NOINHERIT);
  if (fd < 0) return errno == ENOENT ? Way::kInPlace : Way::kRefuse;
  target.exists = true;
  target.disk_file =
      GetFileType(reinterpret_cast<HANDLE>(_get_osfhandle(fd))) ==
      FILE_TYPE_DISK;
  _close(fd);
  return Way::kInPlace;
}

Way FindTargetAndWay(const char* path, Target& target) {
  if (path == nullptr) return Way::kRefuse;
  target.path = path;
  if (!SplitPath(target.path, target.folder, target.name)) return Way::kRefuse;
  bool too_long = false;
  const std::string full = FullPath(target.path, too_long);
  if (too_long) return ExamineBeyondTheLongestPath(target);
  if (full.empty()) return Way::kRefuse;
  // A device gets the bytes as open-and-truncate gives them, by the name
  // the caller gave.
  if (IsDevice(full)) {
    target.exists = true;
    return Way::kInPlace;
  }
  target.path = full;
  if (!SplitPath(target.path, target.folder, target.name)) return Way::kRefuse;
  DWORD attributes = GetFileAttributesA(target.path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    // Missing: a new file becomes it, if its folder is there.
    if (GetLastError() != ERROR_FILE_NOT_FOUND) return Way::kRefuse;
    const DWORD folder = GetFileAttributesA(target.folder.c_str());
    return folder != INVALID_FILE_ATTRIBUTES &&
                   (folder & FILE_ATTRIBUTE_DIRECTORY) != 0
               ? Way::kReplace
               : Way::kRefuse;
  }
  // The link stays a link: its destination gets the content. Asked of
  // every output, as a link need not say it is one (Wine's view of a Unix
  // link does not).
  const std::string final_path = FinalPath(target.path);
  if (final_path.empty()) {
    // A link to nothing: written through, which creates its destination.
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return Way::kInPlace;
  } else if (!SamePath(target.path, final_path)) {
    target.path = final_path;
    if (!SplitPath(target.path, target.folder, target.name))
      return Way::kRefuse;
    attributes = GetFileAttributesA(target.path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return Way::kRefuse;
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
  target.disk_file = GetFileType(handle) == FILE_TYPE_DISK;
  const bool one_link = GetFileInformationByHandle(handle, &info) != 0 &&
                        info.nNumberOfLinks == 1;
  CloseHandle(handle);
  return target.disk_file && one_link ? Way::kReplace : Way::kInPlace;
}

// Not truncated: a file on disk is cut to its new length once written. A
// new output is created exclusively, so that the file a failed write
// removes is this call's own.
int OpenInPlace(const Target& target) {
  return _open(target.path.c_str(),
               _O_WRONLY | _O_CREAT | (target.exists ? 0 : _O_EXCL) |
                   _O_BINARY | _O_NOINHERIT,
               _S_IREAD | _S_IWRITE);
}

// Removes the output that a failed write in place created. By the wide
// call with the "\\?\" prefix, which reaches beyond MAX_PATH as the C
// runtime's open may (Wine's does) and the ANSI calls do not.
void RemoveCreated(const Target& target) {
  const UINT code_page = AreFileApisANSI() ? CP_ACP : CP_OEMCP;
  const int length =
      MultiByteToWideChar(code_page, 0, target.path.c_str(), -1, nullptr, 0);
  if (length <= 0) return;
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  if (MultiByteToWideChar(code_page, 0, target.path.c_str(), -1, &wide[0],
                          length) != length)
    return;
  wide.resize(wide.size() - 1);  // the NUL
  const DWORD size = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (size == 0) return;
  std::wstring full(size, L'\0');
  const DWORD written = GetFullPathNameW(wide.c_str(), size, &full[0], nullptr);
  if (written == 0 || written >= size) return;
  full.resize(written);
  if (full.rfind(L"\\\\?\\", 0) != 0 && full.rfind(L"\\\\.\\", 0) != 0)
    full = full.rfind(L"\\\\", 0) == 0
               ? L"\\\\?\\UNC" + full.substr(1)  // \\server
               : L"\\\\?\\" + full;
  DeleteFileW(full.c_str());
}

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

bool Exists(const std::string& path) {
  return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES ||
         GetLastError() != ERROR_FILE_NOT_FOUND;
}

// A virus scanner or the indexer opens a file just after it is written and
// closed, and holds it a moment: renames fail meanwhile with
// ERROR_ACCESS_DENIED or ERROR_SHARING_VIOLATION (ReplaceFileA's
// ERROR_UNABLE_TO_REMOVE_REPLACED). `call` is tried again in short, growing
// sleeps for about a second in all; any other failure ends it at once.
// GetLastError then says why it failed last.
constexpr ULONGLONG kPatienceMs = 1000;

template <class Call>
bool Patiently(Call&& call) {
  const ULONGLONG start = GetTickCount64();
  DWORD pause = 10;
  for (;;) {
    if (call()) return true;
    const DWORD error = GetLastError();
    const bool brief = error == ERROR_ACCESS_DENIED ||
                       error == ERROR_SHARING_VIOLATION ||
                       error == ERROR_UNABLE_TO_REMOVE_REPLACED;
    if (!brief || GetTickCount64() - start >= kPatienceMs) {
      SetLastError(error);
      return false;
    }
    Sleep(pause);
    if (pause < 100) pause *= 2;
  }
}

// The new file beside the target.
class NewFile {
 public:
  enum class Created { kYes, kInPlaceInstead, kNo };

  explicit NewFile(const Target& target) : target_(target) {}
  ~NewFile() {
    Discard();
    RemoveBackup();
  }

  Created Create() {
    const std::size_t room = Room();
    if (room == 0) return room_known_ ? NoNameFits() : Created::kNo;
    for (int attempt = 0; attempt < kNewFileTries; ++attempt) {
      const std::string name = NewFileName(target_.name, room);
      if (name.empty()) return NoNameFits();
      std::string path = Prefix() + name;
      const HANDLE handle = CreateExclusively(path);
      if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS)
          continue;
        // No file may be created here: the output itself may still be
        // writable. Any other error refuses the output.
        if (error == ERROR_ACCESS_DENIED) return InPlaceOrNot();
        return Created::kNo;
      }
      return Adopt(handle, std::move(path));
    }
    return Created::kNo;
  }

  ByteSink& sink() { return file_; }

  bool Commit() {
    if (!file_.Close()) return false;
    if (is_target_) {
      path_.clear();
      return true;
    }
    if (!target_.exists) {
      // Not over a file that another program put there meanwhile: that one
      // is theirs (ERROR_ALREADY_EXISTS fails the call).
      if (!Patiently([&] {
            return MoveFileExA(path_.c_str(), target_.path.c_str(), 0) != 0;
          }))
        return false;
      path_.clear();
      return true;
    }
    return Replace();
  }

 private:
  Created InPlaceOrNot() const {
    return target_.exists ? Created::kInPlaceInstead : Created::kNo;
  }

  std::string Prefix() const {
    const char last = target_.folder.back();
    return target_.folder +
           (last == '\\' || last == '/' || last == ':' ? "" : "\\");
  }

  // The longest name a file of this call's own may have beside the output
  // (its full path must stay within the limit); 0 when none fits, or the
  // folder's length cannot be told (then room_known_ is false).
  std::size_t Room() {
    const std::size_t folder_size = FullLength(Prefix() + "x");
    room_known_ = folder_size != 0;
    // Less the "x" measured with the folder.
    if (folder_size == 0 || folder_size - 1 >= kLongestPath) return 0;
    return kLongestPath - (folder_size - 1);
  }

  // Nobody else may open it while this call holds it (share mode 0), so no
  // one reads a model part way. Not inherited by a process the host starts
  // (no security attributes); its security is the folder's inheritable
  // one until ReplaceFileA gives it the old output's. The system's own
  // reason when it fails.
  static HANDLE CreateExclusively(const std::string& path) {
    return CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
  }

  Created Adopt(HANDLE handle, std::string path) {
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle),
                                   _O_WRONLY | _O_BINARY);
    if (fd < 0) {
      CloseHandle(handle);
      DeleteFileA(path.c_str());
      return Created::kNo;
    }
    path_ = std::move(path);
    if (!file_.Adopt(fd)) {
      Discard();
      return Created::kNo;
    }
    return Created::kYes;
  }

  // No new file's name fits beside an output this close to the longest
  // path. One that exists is written as open-and-truncate would write it;
  // one that does not is created itself, exclusively, and removed again if
  // the rescale fails, so that the path is left as it was.
  Created NoNameFits() {
    if (target_.exists) return Created::kInPlaceInstead;
    const HANDLE handle = CreateExclusively(target_.path);
    if (handle == INVALID_HANDLE_VALUE) return Created::kNo;
    is_target_ = true;
    return Adopt(handle, target_.path);
  }

  // A name of this call's own beside the output, taken by an empty file, for
  // ReplaceFileA to keep the replaced file under until the replacement is in
  // place: if the replacement then fails half way, the old file is there to
  // put back. False when no such name can be had.
  bool TakeBackupName() {
    const std::size_t room = Room();
    for (int attempt = 0; room != 0 && attempt < kNewFileTries; ++attempt) {
      const std::string name = NewFileName(target_.name, room);
      if (name.empty()) return false;
      const std::string path = Prefix() + name;
      const HANDLE handle = CreateExclusively(path);
      if (handle != INVALID_HANDLE_VALUE) {
        CloseHandle(handle);
        backup_ = path;
        return true;
      }
      const DWORD error = GetLastError();
      if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS)
        return false;
    }
    return false;
  }

  bool Replace() {
    if (!TakeBackupName()) return false;
    bool held = false;
    // Keeps the replaced file's security, attributes and streams. A holder
    // of the output that does not share its deletion (a host keeping its
    // own handle on the model) blocks any rename: asked first, as a failed
    // ReplaceFileA may leave a file of its own behind.
    const bool replaced = Patiently([&] {
      held = HeldAgainstRenaming(target_.path);
      if (held) {
        SetLastError(ERROR_SHARING_VIOLATION);
        return false;
      }
      return ReplaceFileA(target_.path.c_str(), path_.c_str(), backup_.c_str(),
                          0, nullptr, nullptr) != 0;
    });
    const DWORD error = GetLastError();
    if (replaced) {
      path_.clear();
      GiveAttributesBack();
      return true;
    }
    if (!Exists(target_.path)) return Recover(error);
    // A holder that stays: writing into the file can pass where no rename
    // can, as open-and-truncate would.
    if (held || error == ERROR_SHARING_VIOLATION ||
        error == ERROR_UNABLE_TO_REMOVE_REPLACED)
      return CopyIntoTarget();
    return false;
  }

  // ReplaceFileA failed half way and the output's path holds nothing. The
  // replacement is never removed while it does.
  bool Recover(DWORD error) {
    if (error == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2) {
      // "The replacement file still exists under its original name ... The
      // file to be replaced still exists with a different name. If
      // lpBackupFileName is specified, it will be the name of the replaced
      // file." The old file goes back; the call fails.
      if (Patiently([&] {
            return MoveFileExA(backup_.c_str(), target_.path.c_str(), 0) != 0;
          })) {
        backup_.clear();
        return false;
      }
    } else if (Patiently([&] {
                 return MoveFileExA(path_.c_str(), target_.path.c_str(), 0) !=
                        0;
               })) {
      // ERROR_UNABLE_TO_MOVE_REPLACEMENT: "the replaced file no longer
      // exists and the replacement file exists under its original name".
      // The replacement is moved into place, as ReplaceFileA would have.
      path_.clear();
      GiveAttributesBack();
      return true;
    }
    // Neither went: both files stay where they are.
    path_.clear();
    backup_.clear();
    return false;
  }

  // Where the system's replacement drops attributes (Wine's does), they
  // are given back.
  void GiveAttributesBack() const {
    const DWORD now = GetFileAttributesA(target_.path.c_str());
    if (now != INVALID_FILE_ATTRIBUTES && now != target_.attributes)
      SetFileAttributesA(target_.path.c_str(), target_.attributes);
  }

  bool CopyIntoTarget() {
    return CopyInto(_open(path_.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT),
                    target_);
  }

  void Discard() {
    if (path_.empty()) return;
    if (file_.is_open()) file_.Close();
    _unlink(path_.c_str());
    path_.clear();
  }

  // The backup holds the old file once it is replaced (or nothing): a
  // brief holder of the old file is waited for.
  void RemoveBackup() {
    if (backup_.empty()) return;
    Patiently([&] { return DeleteFileA(backup_.c_str()) != 0; });
    backup_.clear();
  }

  const Target& target_;
  OutputFile file_;
  std::string path_;
  std::string backup_;      // the backup's name, while it is this call's
  bool is_target_ = false;  // path_ is the output itself, made by this call
  bool room_known_ = false;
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
  // Reached through a link of the system's own (/proc/self/fd/1, what
  // /dev/stdout leads to): its text need not name the file (a pipe, a
  // deleted file) and the host holds the file open, so it is written
  // through the link itself, as open() writes it.
  bool through_link = false;
  struct stat examined {};
  // An existing regular file, opened for reading while it was examined:
  // its attributes and flags are read from it.
  Descriptor file_fd;
  bool regular() const { return exists && S_ISREG(examined.st_mode); }
};

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

FileIdentity Identity(const Target& target) {
  FileIdentity identity;
  identity.device = static_cast<unsigned long long>(target.examined.st_dev);
  identity.inode = static_cast<unsigned long long>(target.examined.st_ino);
  identity.regular = target.regular();
  return identity;
}

// Whether the kernel's protection for shared folders (fs.protected_symlinks,
// protected_regular, protected_fifos) would let the caller use `entry`, a
// link, file or FIFO in `folder`: not when the folder is sticky and
// world-writable and the entry belongs neither to the caller nor to the
// folder's owner. Applied whatever the system's setting: a link or file
// planted in /tmp must not lead the output onto another user's file, nor
// hand the model to the one who planted it.
bool MayUse(int folder_fd, const struct stat& entry) {
  struct stat info;
  if (fstat(folder_fd, &info) != 0) return false;
  const bool shared =
      (info.st_mode & S_ISVTX) != 0 && (info.st_mode & S_IWOTH) != 0;
  return !shared || entry.st_uid == geteuid() || entry.st_uid == info.st_uid;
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

// Whether no name may be removed from the folder (chattr +a): a new file
// could then neither be renamed over the output nor removed again.
bool IsAppendOnly(int folder_fd) {
  struct statx info;
  return statx(folder_fd, "", AT_EMPTY_PATH, 0, &info) == 0 &&
         (info.stx_attributes_mask & STATX_ATTR_APPEND) != 0 &&
         (info.stx_attributes & STATX_ATTR_APPEND) != 0;
}
#else
bool IsSystemFolder(int) { return false; }
bool IsAppendOnly(int) { return false; }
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
  if (size <= 0 || static_cast<std::size_t>(size) >= text.size()) return false;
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
      if (here < 0 || ++links > kMostLinks || !MayUse(here, info) ||
          !ReadLink(at, lookup.c_str(), destination))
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

// Opens the folder `path`, its links followed as the kernel's protection
// for shared folders would follow them. A path without links, the usual
// case, takes one system call.
int OpenFolder(const std::string& path, int& links) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(kFolderOpenFlags);
  how.resolve = RESOLVE_NO_SYMLINKS;
  const long fd =
      syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
  if (fd >= 0) return static_cast<int>(fd);
  // A link on the way (ELOOP), or a kernel or sandbox without openat2.
  if (errno != ELOOP && errno != ENOSYS && errno != EPERM) return -1;
  return OpenFolderByNames(AT_FDCWD, path, links);
}
#else
// Elsewhere the system follows the folder's links, as any open would.
int OpenFolder(const std::string& path, int&) {
  return open(path.c_str(), kFolderOpenFlags);
}
#endif

// Follows `path` through its symbolic links to the file that gets the
// content. Each name is examined relative to its folder, held open from
// then on, so a folder swapped after the look cannot redirect later steps.
Way Resolve(const char* path, Target& target) {
  std::string current = path;
  for (int links = 0;; ++links) {
    if (!SplitPath(current, target.folder, target.name)) return Way::kRefuse;
    target.folder_fd = Descriptor(OpenFolder(target.folder, links));
    if (target.folder_fd.get() < 0) return Way::kRefuse;
    const int folder = target.folder_fd.get();
    struct stat info;
    if (fstatat(folder, target.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return Way::kRefuse;
      target.exists = false;
      return Way::kReplace;
    }
    if (!S_ISLNK(info.st_mode)) {
      target.exists = true;
      target.examined = info;
      return Way::kReplace;
    }
    if (IsSystemFolder(folder)) {
      target.exists = target.through_link = true;
      return fstatat(folder, target.name.c_str(), &target.examined, 0) == 0
                 ? Way::kInPlace
                 : Way::kRefuse;
    }
    std::string destination;
    if (links >= kMostLinks || !MayUse(folder, info) ||
        !ReadLink(folder, target.name.c_str(), destination))
      return Way::kRefuse;
    current =
        destination[0] == '/' ? destination : target.folder + "/" + destination;
  }
}

// Opens the regular file at the target for reading, which is enough for its
// attributes (opening it for writing would start breaking another
// process's read lease on it), and asks whether the caller may write it.
bool ExamineFile(Target& target) {
  const int folder = target.folder_fd.get();
  const char* name = target.name.c_str();
  constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int fd = openat(folder, name, O_RDONLY | kFlags);
  // A file its owner may write but not read.
  if (fd < 0 && errno == EACCES) fd = openat(folder, name, O_WRONLY | kFlags);
  target.file_fd = Descriptor(fd);
  struct stat opened;
  return fd >= 0 && fstat(fd, &opened) == 0 &&
         SameFile(opened, target.examined) &&
         faccessat(folder, name, W_OK, AT_EACCESS) == 0;
}

// Which way each kind of output goes.
Way FindTargetAndWay(const char* path, Target& target) {
  if (path == nullptr) return Way::kRefuse;
  const Way found = Resolve(path, target);
  const struct stat& info = target.examined;
  if (found == Way::kRefuse || (target.exists && S_ISDIR(info.st_mode)))
    return Way::kRefuse;
  if (target.through_link) return Way::kInPlace;
  const int folder = target.folder_fd.get();
  // A new output in a folder that keeps every name it gets is created
  // itself: a new file beside it could not be removed.
  if (!target.exists) return IsAppendOnly(folder) ? Way::kInPlace : found;
  if ((S_ISREG(info.st_mode) || S_ISFIFO(info.st_mode)) &&
      !MayUse(folder, info))
    return Way::kRefuse;
  // A read-only file is refused, as writing it in place would be.
  if (S_ISREG(info.st_mode) && !ExamineFile(target)) return Way::kRefuse;
  // Replacing would turn a device or FIFO into a file, split a hard link
  // from its other names, hand someone else's file to us, or leave a new
  // file behind in a folder that keeps every name.
  if (!S_ISREG(info.st_mode) || info.st_nlink > 1 || info.st_uid != geteuid() ||
      IsAppendOnly(folder))
    return Way::kInPlace;
  return Way::kReplace;
}

// The target opened to be written in place, from its start and not
// truncated (a file on disk is cut to its new length once written); a new
// output is created, exclusively. -1 when it cannot be, or is no longer
// the file that was examined.
int OpenInPlace(const Target& target) {
  const int folder = target.folder_fd.get();
  const char* name = target.name.c_str();
  if (!target.exists)
    return OpenAt(folder, name,
                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  // A FIFO waits for its reader here.
  const int fd =
      OpenAt(folder, name,
             O_WRONLY | O_CLOEXEC | (target.through_link ? 0 : O_NOFOLLOW));
  struct stat opened;
  if (fd >= 0 &&
      (fstat(fd, &opened) != 0 || !SameFile(opened, target.examined))) {
    close(fd);
    return -1;
  }
  return fd;
}

// Removes the output that a failed write in place created.
void RemoveCreated(const Target& target) {
  unlinkat(target.folder_fd.get(), target.name.c_str(), 0);
}

// A file's extended attributes, by descriptor.
#if defined(__APPLE__)
ssize_t ListAttributes(int fd, char* names, std::size_t size) {
  return flistxattr(fd, names, size, 0);
}
ssize_t GetAttribute(int fd, const char* name, void* value, std::size_t size) {
  return fgetxattr(fd, name, value, size, 0, 0);
}
int SetAttribute(int fd, const char* name, const void* value,
                 std::size_t size) {
  return fsetxattr(fd, name, value, size, 0, 0);
}
int RemoveAttribute(int fd, const char* name) {
  return fremovexattr(fd, name, 0);
}
#else
ssize_t ListAttributes(int fd, char* names, std::size_t size) {
  return flistxattr(fd, names, size);
}
ssize_t GetAttribute(int fd, const char* name, void* value, std::size_t size) {
  return fgetxattr(fd, name, value, size);
}
int SetAttribute(int fd, const char* name, const void* value,
                 std::size_t size) {
  return fsetxattr(fd, name, value, size, 0);
}
int RemoveAttribute(int fd, const char* name) { return fremovexattr(fd, name); }
#endif

// What giving a new file the old one's metadata came to.
enum class Carried {
  kYes,
  kCannot,  // not the caller's to give (a group, an attribute): in place
  kFailed,  // an error (no space, a failing disk): the output is refused
};

Carried Outcome(int error) {
  return error == EPERM || error == EACCES || error == ENOTSUP ||
                 error == EOPNOTSUPP || error == ENOTTY
             ? Carried::kCannot
             : Carried::kFailed;
}

#if defined(__linux__)
// The access list is carried with the mode, last: both decide who may read.
constexpr const char* kAccessList = "system.posix_acl_access";

// The inode flags a file's owner may set that a replacement keeps: no
// dump, no access times, synchronous writes, compression, no copy on write.
constexpr int kCarriedFlags = FS_NODUMP_FL | FS_NOATIME_FL | FS_SYNC_FL |
                              FS_COMPR_FL | FS_NOCOMP_FL | FS_NOCOW_FL;

// Gives the new file `to` (still empty: copy on write is set only then) the
// old file's carried flags.
Carried CarryFlags(int from, int to) {
  int old_flags = 0, new_flags = 0;
  // A file system that keeps no flags has none to carry.
  if (ioctl(from, FS_IOC_GETFLAGS, &old_flags) != 0) return Carried::kYes;
  if (ioctl(to, FS_IOC_GETFLAGS, &new_flags) != 0) return Outcome(errno);
  const int wanted = (new_flags & ~kCarriedFlags) | (old_flags & kCarriedFlags);
  if (wanted == new_flags) return Carried::kYes;
  return ioctl(to, FS_IOC_SETFLAGS, &wanted) == 0 ? Carried::kYes
                                                  : Outcome(errno);
}
#else
constexpr const char* kAccessList = "";
Carried CarryFlags(int, int) { return Carried::kYes; }
#endif

// Every attribute name of the file `fd`, one NUL-terminated name after
// another; none where the file system keeps none.
bool AttributeNames(int fd, std::string& names) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    const ssize_t size = ListAttributes(fd, nullptr, 0);
    if (size < 0) {
      names.clear();
      return errno == ENOTSUP || errno == EOPNOTSUPP;
    }
    names.resize(static_cast<std::size_t>(size));
    if (size == 0) return true;
    const ssize_t got = ListAttributes(fd, &names[0], names.size());
    if (got >= 0) {
      names.resize(static_cast<std::size_t>(got));
      return true;
    }
    if (errno != ERANGE) return false;  // grown meanwhile: ask again
  }
  return false;
}

bool AttributeValue(int fd, const char* name, std::string& value) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    const ssize_t size = GetAttribute(fd, name, nullptr, 0);
    if (size < 0) return false;
    value.resize(static_cast<std::size_t>(size));
    if (size == 0) return true;
    const ssize_t got = GetAttribute(fd, name, &value[0], value.size());
    if (got >= 0) {
      value.resize(static_cast<std::size_t>(got));
      return true;
    }
    if (errno != ERANGE) return false;
  }
  return false;
}

// Calls `each` with every name of a list of NUL-terminated names; stops at
// the first result other than kYes.
template <class Each>
Carried ForEachName(const std::string& names, Each&& each) {
  for (std::size_t at = 0; at < names.size();
       at += std::strlen(names.c_str() + at) + 1) {
    const Carried result = each(names.c_str() + at);
    if (result != Carried::kYes) return result;
  }
  return Carried::kYes;
}

// Gives the new file `to` exactly the extended attributes of the old file
// `from`: the access list alone when `access_list`, every other one when
// not.
Carried CarryAttributes(int from, int to, bool access_list) {
  std::string old_names, new_names, value, present;
  if (!AttributeNames(from, old_names) || !AttributeNames(to, new_names))
    return Carried::kFailed;
  const auto skipped = [access_list](const char* name) {
    return (std::strcmp(name, kAccessList) == 0) != access_list;
  };
  const Carried removed = ForEachName(new_names, [&](const char* name) {
    bool kept = skipped(name);
    ForEachName(old_names, [&](const char* old_name) {
      kept = kept || std::strcmp(name, old_name) == 0;
      return Carried::kYes;
    });
    return kept || RemoveAttribute(to, name) == 0 ? Carried::kYes
                                                  : Outcome(errno);
  });
  if (removed != Carried::kYes) return removed;
  return ForEachName(old_names, [&](const char* name) {
    if (skipped(name)) return Carried::kYes;
    if (!AttributeValue(from, name, value)) return Carried::kFailed;
    if (AttributeValue(to, name, present) && present == value)
      return Carried::kYes;
    return SetAttribute(to, name, value.data(), value.size()) == 0
               ? Carried::kYes
               : Outcome(errno);
  });
}

// The mode open-and-create gives a new file in `folder` (0666 less the
// umask, or what the folder's default access list gives): read off an
// unnamed file made there and closed at once, which no one else can open.
mode_t CreateMode(int folder) {
#if defined(O_TMPFILE)
  const Descriptor probe(
      openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
  struct stat info;
  if (probe.get() >= 0 && fstat(probe.get(), &info) == 0)
    return info.st_mode & 07777;
#else
  (void)folder;
#endif
  // A file system without unnamed files: the umask, which can only be read
  // by setting it. A file another thread creates meanwhile gets less
  // access, never more.
  const mode_t mask = umask(077);
  umask(mask);
  return 0666 & ~mask;
}

// Renames `from` to `to` in `folder` only if `to` does not exist; false
// (EEXIST) when it does.
bool RenameWithoutReplacing(int folder, const char* from, const char* to) {
#if defined(__linux__) && defined(SYS_renameat2)
  if (syscall(SYS_renameat2, folder, from, folder, to, RENAME_NOREPLACE) == 0)
    return true;
  // A kernel or file system without it says so; any other error stands.
  if (errno != ENOSYS && errno != EINVAL) return false;
#endif
  // A second name, then the first removed: a name taken meanwhile fails.
  if (linkat(folder, from, folder, to, 0) == 0) {
    unlinkat(folder, from, 0);
    return true;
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
class NewFile {
 public:
  enum class Created { kYes, kInPlaceInstead, kNo };

  explicit NewFile(const Target& target) : target_(target) {}
  ~NewFile() { Discard(); }

  Created Create() {
    const int folder = target_.folder_fd.get();
    // The longest name most file systems take; one that takes less says so
    // (ENAMETOOLONG) and gets a shorter name.
    std::size_t longest = 255;
    for (int attempt = 0; attempt < kNewFileTries; ++attempt) {
      std::string name = NewFileName(target_.name, longest);
      if (name.empty()) return Created::kNo;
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
        if (errno == EACCES || errno == EPERM) return InPlaceOrNot();
        return Created::kNo;
      }
      name_ = std::move(name);
      if (target_.exists) {
        const Carried carried = TakeOver(fd.get());
        if (carried != Carried::kYes) {
          fd.reset();
          Discard();
          return carried == Carried::kCannot ? Created::kInPlaceInstead
                                             : Created::kNo;
        }
      }
      own_ = Descriptor(fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
      if (own_.get() < 0 || !file_.Adopt(fd.release())) {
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

  ByteSink& sink() { return file_; }

  bool Commit() {
    if (!file_.Close()) return false;
    const int folder = target_.folder_fd.get();
    // What is put in place must be the file written, and what it replaces
    // the file examined: neither swapped meanwhile.
    struct stat written, now;
    if (fstat(own_.get(), &written) != 0 ||
        fstatat(folder, name_.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
        !SameFile(now, written))
      return false;
    const Carried access = GiveFinalAccess();
    if (access == Carried::kFailed) return false;
    if (!target_.exists) {
      if (!RenameWithoutReplacing(folder, name_.c_str(), target_.name.c_str()))
        return false;
      name_.clear();
      return true;
    }
    if (fstatat(folder, target_.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
        !SameFile(now, target_.examined))
      return false;
    if (access == Carried::kYes &&
        renameat(folder, name_.c_str(), folder, target_.name.c_str()) == 0) {
      name_.clear();
      return true;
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
  Created InPlaceOrNot() const {
    return target_.exists ? Created::kInPlaceInstead : Created::kNo;
  }

  // The old file's group, flags and attributes, given before a byte is
  // written; the mode stays the caller's alone.
  Carried TakeOver(int fd) const {
    const struct stat& old = target_.examined;
    struct stat info;
    if (fstat(fd, &info) != 0) return Carried::kFailed;
    if (info.st_gid != old.st_gid &&
        fchown(fd, static_cast<uid_t>(-1), old.st_gid) != 0)
      return Outcome(errno);
    const Carried flags = CarryFlags(target_.file_fd.get(), fd);
    if (flags != Carried::kYes) return flags;
    return CarryAttributes(target_.file_fd.get(), fd, false);
  }

  // The output's access: the old file's access list and mode, or for a
  // brand-new output what open-and-create would give it.
  Carried GiveFinalAccess() const {
    if (!target_.exists)
      return fchmod(own_.get(), CreateMode(target_.folder_fd.get())) == 0
                 ? Carried::kYes
                 : Outcome(errno);
    const Carried access_list =
        CarryAttributes(target_.file_fd.get(), own_.get(), true);
    if (access_list != Carried::kYes) return access_list;
    return fchmod(own_.get(), target_.examined.st_mode & 07777) == 0
               ? Carried::kYes
               : Outcome(errno);
  }

  bool CopyIntoTarget() {
    return CopyInto(openat(target_.folder_fd.get(), name_.c_str(),
                           O_RDONLY | O_NOFOLLOW | O_CLOEXEC),
                    target_);
  }

  void Discard() {
    if (name_.empty()) return;
    if (file_.is_open()) file_.Close();
    unlinkat(target_.folder_fd.get(), name_.c_str(), 0);
    name_.clear();
  }

  const Target& target_;
  OutputFile file_;
  Descriptor own_;  // the new file, for its mode and its identity
  std::string name_;
};

#endif

OutputResult Fail(SourceResult result) {
  return result == SourceResult::kSourceFailed ? OutputResult::kSourceFailed
                                               : OutputResult::kFailed;
}

void MarkWritten(const Target& target, OutputReport* report) {
  if (report == nullptr) return;
  report->in_place = true;
  report->target = Identity(target);
}

// A file on disk, or one to be made, gets the whole output once it is
// made: the source may be reading the very file, and a failed source
// leaves it as it was. Room for all of it is made before the first byte is
// written, so a full disk leaves the old content whole too.
OutputResult WriteWholeInPlace(const Target& target, OutputSource& source,
                               OutputReport* report) {
  HeldOutput held;
  const SourceResult made = source.WriteTo(held);
  if (made != SourceResult::kDone) return Fail(made);
  OutputFile file;
  if (!file.Adopt(OpenInPlace(target))) return OutputResult::kFailed;
  bool written = file.Reserve(held.size());
  if (written) {
    MarkWritten(target, report);
    written = held.WriteTo(file) && file.CutHere();
  }
  if (file.Close() && written) return OutputResult::kWritten;
  if (!target.exists) RemoveCreated(target);
  return OutputResult::kFailed;
}

// A device or FIFO has no content to keep, and is not the input: it gets
// the bytes as they are made.
OutputResult WriteInPlace(const Target& target, OutputSource& source,
                          OutputReport* report) {
  if (target.regular() || !target.exists)
    return WriteWholeInPlace(target, source, report);
  OutputFile file;
  if (!file.Adopt(OpenInPlace(target))) return OutputResult::kRefused;
  MarkWritten(target, report);
  const SourceResult made = source.WriteTo(file);
  const bool closed = file.Close();
  if (made != SourceResult::kDone) return Fail(made);
  return closed ? OutputResult::kWritten : OutputResult::kFailed;
}

}  // namespace

OutputResult WriteOutput(const char* path, OutputSource& source,
                         const OutputOptions& options, OutputReport* report) {
  Target target;
  const Way way = FindTargetAndWay(path, target);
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
  return WriteInPlace(target, source, report);
}

}  // namespace leanobj
