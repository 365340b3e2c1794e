// The output on Windows: how a path is examined (full paths, links,
// devices, paths beyond the longest the ANSI calls reach), how the output is
// opened in place, and the new file beside it, put in place by ReplaceFileA
// or MoveFileExA.
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "OutputPlatform.h"
#include "WindowsErrors.h"

namespace leanobj {
namespace output {

int ProcessId() { return _getpid(); }

FileIdentity Identity(const Target& target) { return target.identity; }

namespace {

// The code page the ANSI file calls take names in.
UINT FileCodePage() { return AreFileApisANSI() ? GetACP() : GetOEMCP(); }

// Whether `code_page` has double-byte characters (932, 936, 949, 950), whose
// second byte may be that of "\" or "/".
bool DoubleByte(UINT code_page) {
  CPINFO info;
  return GetCPInfo(code_page, &info) != 0 && info.MaxCharSize == 2;
}

// The bytes of the character at `at` in `text`: a lead byte and its trail,
// or one.
std::size_t CharacterLength(UINT code_page, const std::string& text,
                            std::size_t at) {
  return at + 1 < text.size() &&
                 IsDBCSLeadByteEx(code_page,
                                  static_cast<BYTE>(text[at])) != 0
             ? 2
             : 1;
}

// The last folder separator in `path` (a backslash or "/", not a
// double-byte character's second byte); npos where there is none.
std::size_t LastSeparator(const std::string& path) {
  const UINT code_page = FileCodePage();
  if (!DoubleByte(code_page)) return path.find_last_of("\\/");
  std::size_t last = std::string::npos;
  for (std::size_t at = 0; at < path.size();
       at += CharacterLength(code_page, path, at))
    if (path[at] == '\\' || path[at] == '/') last = at;
  return last;
}

bool EndsInSeparator(const std::string& path) {
  return !path.empty() &&
         (path.back() == ':' || LastSeparator(path) == path.size() - 1);
}

}  // namespace

bool SplitPath(const std::string& path, std::string& folder,
               std::string& name) {
  if (path.empty()) return false;
  const std::size_t cut = LastSeparator(path);
  if (cut == std::string::npos && path.size() >= 2 && path[1] == ':') {
    folder = path.substr(0, 2);  // "D:model.obj": the drive's current folder
    name = path.substr(2);
  } else if (cut == std::string::npos) {
    folder = ".";
    name = path;
  } else {
    folder = cut == 0 ? path.substr(0, 1) : path.substr(0, cut);
    if (folder.size() == 2 && folder[1] == ':') folder += '\\';  // "C:" + root
    name = path.substr(cut + 1);
  }
  return !name.empty() && name != "." && name != "..";
}

// Under a double-byte code page whole characters are counted from the
// start; otherwise the name is taken as UTF-8 (code page 65001), which in a
// single-byte code page only keeps a byte or two less.
std::size_t CharacterStart(const std::string& text, std::size_t at) {
  if (at >= text.size()) return at;
  const UINT code_page = FileCodePage();
  if (!DoubleByte(code_page)) return Utf8CharacterStart(text, at);
  std::size_t start = 0;
  for (;;) {
    const std::size_t next = start + CharacterLength(code_page, text, start);
    if (next > at) return start;
    start = next;
  }
}

namespace {

FileIdentity IdentityOf(const BY_HANDLE_FILE_INFORMATION& info) {
  FileIdentity identity;
  identity.device = info.dwVolumeSerialNumber;
  identity.inode =
      (static_cast<unsigned long long>(info.nFileIndexHigh) << 32) |
      info.nFileIndexLow;
  identity.regular = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  identity.size = (static_cast<unsigned long long>(info.nFileSizeHigh) << 32) |
                  info.nFileSizeLow;
  return identity;
}

// Which file (or folder) is at `path` now; false when nothing can be opened
// there.
bool IdentityAt(const std::string& path, FileIdentity& identity) {
  const HANDLE handle = CreateFileA(
      path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info;
  const bool known = GetFileInformationByHandle(handle, &info) != 0;
  CloseHandle(handle);
  if (known) identity = IdentityOf(info);
  return known;
}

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

// What one open of a path for no access (which reads and writes nothing)
// tells: whether it is something other than a file on disk, a device (NUL,
// COM1, in any folder and any case, and with an extension where the system
// takes the name as a device's) or a pipe, as what the system opens
// decides, not the name; and where it leads through symbolic links and
// junctions (Wine's view of a Unix link included), as a path the ANSI
// calls take, "" when it leads nowhere or to nothing the calls can name.
struct Probed {
  bool device = false;
  std::string final_path;
};

Probed Probe(const std::string& path) {
  Probed probed;
  const HANDLE handle = CreateFileA(
      path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return probed;
  const DWORD type = GetFileType(handle);
  probed.device = type == FILE_TYPE_CHAR || type == FILE_TYPE_PIPE;
  char buffer[MAX_PATH + 8];
  const DWORD size =
      probed.device
          ? 0
          : GetFinalPathNameByHandleA(handle, buffer, sizeof buffer,
                                      FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  CloseHandle(handle);
  if (size == 0 || size >= sizeof buffer) return probed;
  std::string& final_path = probed.final_path;
  final_path.assign(buffer, size);
  if (final_path.rfind("\\\\?\\UNC\\", 0) == 0)
    final_path = "\\\\" + final_path.substr(8);
  else if (final_path.rfind("\\\\?\\", 0) == 0)
    final_path = final_path.substr(4);
  return probed;
}

// Whether two absolute paths name the same place (names are compared
// without regard to case, as the file system does).
bool SamePath(const std::string& a, const std::string& b) {
  return a.size() == b.size() &&
         CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, a.data(),
                        static_cast<int>(a.size()), b.data(),
                        static_cast<int>(b.size())) == CSTR_EQUAL;
}

// An output beyond what MoveFileExA and ReplaceFileA can reach is written
// in place, through the C runtime's open (which reaches it where the ANSI
// calls do not, as Wine's does), and is examined through that open like any
// other in-place output: a file on disk is truncated only once the whole
// model is made. Opened without creating or truncating anything.
bool ExamineBeyondTheLongestPath(Target& target) {
  target.beyond_reach = true;
  const int fd =
      _open(target.path.c_str(), _O_WRONLY | _O_BINARY | _O_NOINHERIT);
  if (fd < 0) return errno == ENOENT;
  target.exists = true;
  target.disk_file =
      GetFileType(reinterpret_cast<HANDLE>(_get_osfhandle(fd))) ==
      FILE_TYPE_DISK;
  _close(fd);
  return true;
}

// Whether the existing file at the target can be opened for writing (one
// that cannot, locked, is refused, as writing it in place would be), and
// what it is.
bool ExamineFile(Target& target) {
  const HANDLE handle =
      CreateFileA(target.path.c_str(), GENERIC_WRITE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return FailsWithSystemError();
  BY_HANDLE_FILE_INFORMATION info;
  target.disk_file = GetFileType(handle) == FILE_TYPE_DISK;
  const bool known = GetFileInformationByHandle(handle, &info) != 0;
  target.links = known ? info.nNumberOfLinks : 0;
  if (known && target.disk_file) target.identity = IdentityOf(info);
  CloseHandle(handle);
  return true;
}

}  // namespace

bool Examine(const char* path, Target& target) {
  if (path == nullptr) return Refuses(EINVAL);
  target.path = path;
  // No name: "" (as open() has it) or a folder's, ending in a separator.
  if (!SplitPath(target.path, target.folder, target.name))
    return Refuses(target.path.empty() ? ENOENT : EISDIR);
  bool too_long = false;
  const std::string full = FullPath(target.path, too_long);
  if (too_long) return ExamineBeyondTheLongestPath(target);
  if (full.empty()) return FailsWithSystemError();
  // One open of the path tells both whether it is a device and where its
  // links lead.
  const Probed probed = Probe(full);
  // A device is written by the name the caller gave.
  if (probed.device) {
    target.exists = target.device = true;
    return true;
  }
  target.path = full;
  if (!SplitPath(target.path, target.folder, target.name))
    return Refuses(EISDIR);
  DWORD attributes = GetFileAttributesA(target.path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    // Missing: a new file becomes it, if its folder is there.
    const DWORD error = GetLastError();
    const DWORD folder = GetFileAttributesA(target.folder.c_str());
    // A file where its folder would be: not a folder.
    if (folder != INVALID_FILE_ATTRIBUTES &&
        (folder & FILE_ATTRIBUTE_DIRECTORY) == 0)
      return Refuses(ENOTDIR);
    if (error != ERROR_FILE_NOT_FOUND || folder == INVALID_FILE_ATTRIBUTES)
      return Refuses(ErrnoOfSystemError(error));
    return true;
  }
  // The link stays a link: its destination gets the content. Asked of
  // every output, as a link need not say it is one (Wine's view of a Unix
  // link does not).
  const std::string& final_path = probed.final_path;
  if (final_path.empty()) {
    target.dangling = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    if (target.dangling) return true;
  } else if (!SamePath(target.path, final_path)) {
    target.path = final_path;
    if (!SplitPath(target.path, target.folder, target.name))
      return Refuses(EISDIR);
    attributes = GetFileAttributesA(target.path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return FailsWithSystemError();
  }
  target.exists = true;
  target.attributes = attributes;
  // A folder or read-only file is not opened for writing: WayFor refuses it
  // (Wine lets a privileged user open and replace a read-only file).
  constexpr DWORD kNotWritable =
      FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY;
  return (attributes & kNotWritable) != 0 || ExamineFile(target);
}

Way WayFor(const Target& target, Hindrance hindrance) {
  // A device or pipe (NUL, COM1, in any folder) gets the bytes as
  // open-and-truncate gives them.
  if (target.device) return Way::kAsMade;
  if (!target.exists) {
    // Written through a link to nothing, which creates its destination; and
    // created itself, exclusively (and removed again if the rescale fails)
    // where no new file beside it can be renamed or named.
    if (target.dangling || target.beyond_reach ||
        hindrance == Hindrance::kNoNameFits)
      return Way::kWholeInPlace;
    // Where no file may be created, the output cannot be either.
    return hindrance == Hindrance::kNone ? Way::kReplace : Way::kRefuse;
  }
  if ((target.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    return RefusedFor(EISDIR);
  if ((target.attributes & FILE_ATTRIBUTE_READONLY) != 0)
    return RefusedFor(EACCES);
  if (!target.disk_file) return Way::kAsMade;
  // Beyond the reach of the renames; a second name that a replacement
  // would split off; a folder that takes no new file while the file itself
  // may be written, or no new file's name beside it.
  if (target.beyond_reach || target.links != 1 ||
      hindrance != Hindrance::kNone)
    return Way::kWholeInPlace;
  return Way::kReplace;
}

// A new output is created exclusively, so that the file a failed write
// removes is this call's own; an existing file on disk is opened only
// while it is the one examined (EEXIST where another was put in its place).
int OpenInPlace(const Target& target) {
  const bool known = target.identity.regular;
  const int fd = _open(target.path.c_str(),
                       _O_WRONLY | (known ? 0 : _O_CREAT) |
                           (target.exists ? 0 : _O_EXCL) | _O_BINARY |
                           _O_NOINHERIT,
                       _S_IREAD | _S_IWRITE);
  if (!known) return fd;
  if (fd < 0) {
    // What could not be opened there may be another program's (a folder,
    // a file it holds): EEXIST, not why that one cannot be opened.
    FileIdentity now;
    if (IdentityAt(target.path, now) && !(now == target.identity))
      errno = EEXIST;
    return fd;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileInformationByHandle(
          reinterpret_cast<HANDLE>(_get_osfhandle(fd)), &info) != 0 &&
      IdentityOf(info) == target.identity)
    return fd;
  _close(fd);
  errno = EEXIST;
  return -1;
}

// By the wide call with the "\\?\" prefix, which reaches beyond MAX_PATH as the
// C runtime's open may (Wine's does) and the ANSI calls do not.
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

void RemoveNewFile(const Target&, const std::string& name) {
  _unlink(name.c_str());
}

namespace {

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
class PlatformNewFile final : public NewFileBase {
 public:
  using NewFileBase::NewFileBase;
  ~PlatformNewFile() override {
    Discard();
    RemoveBackup();
  }

  // A failure gives the system's reason, by the one table of them.
  Created Create() override {
    errno = 0;
    const std::size_t room = Room();
    if (room == 0)
      return room_known_ ? Hindered(Hindrance::kNoNameFits) : Created::kNo;
    for (int attempt = 0; attempt < kNewFileTries; ++attempt) {
      const std::string name = NextNewFileName(names_, target_.name, room);
      if (name.empty()) return Hindered(Hindrance::kNoNameFits);
      std::string path = Prefix() + name;
      const HANDLE handle = CreateExclusively(path);
      if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS)
          continue;
        // No file may be created here: the output itself may still be
        // writable. Any other error refuses the output.
        if (error == ERROR_ACCESS_DENIED)
          return Hindered(Hindrance::kFolderTakesNoFile);
        errno = ErrnoOfSystemError(error);
        return Created::kNo;
      }
      return Adopt(handle, std::move(path));
    }
    return Created::kNo;
  }

  bool Commit() override {
    errno = 0;
    if (!file_.Close()) return false;
    if (!target_.exists) {
      // Not over a file that another program put there meanwhile: that one
      // is theirs (ERROR_ALREADY_EXISTS fails the call).
      if (!Patiently([&] {
            return MoveFileExA(name_.c_str(), target_.path.c_str(), 0) != 0;
          }))
        return FailsWithSystemError();
      name_.clear();
      return true;
    }
    return Replace();
  }

 private:
  std::string Prefix() const {
    return target_.folder + (EndsInSeparator(target_.folder) ? "" : "\\");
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
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileInformationByHandle(handle, &info) != 0)
      identity_ = IdentityOf(info);
    name_ = std::move(path);
    if (!file_.Adopt(fd)) {
      Discard();
      return Created::kNo;
    }
    return Created::kYes;
  }

  // A name of this call's own beside the output, taken by an empty file, for
  // ReplaceFileA to keep the replaced file under until the replacement is in
  // place: if the replacement then fails half way, the old file is there to
  // put back. False when no such name can be had, errno saying why where
  // the system does.
  bool TakeBackupName() {
    errno = 0;
    const std::size_t room = Room();
    for (int attempt = 0; room != 0 && attempt < kNewFileTries; ++attempt) {
      const std::string name = NextNewFileName(names_, target_.name, room);
      if (name.empty()) return false;
      const std::string path = Prefix() + name;
      const HANDLE handle = CreateExclusively(path);
      if (handle != INVALID_HANDLE_VALUE) {
        BY_HANDLE_FILE_INFORMATION info;
        if (GetFileInformationByHandle(handle, &info) != 0)
          backup_identity_ = IdentityOf(info);
        CloseHandle(handle);
        backup_ = path;
        return true;
      }
      const DWORD error = GetLastError();
      if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS)
        return FailsWithSystemError();
    }
    return false;
  }

  // Whether the file at `path` is still the output as examined; false with
  // errno EEXIST where another (a file, a folder) was put at that name. One
  // that cannot be opened there is left to the replacement to meet.
  bool StillTheOutput(const std::string& path) const {
    FileIdentity now;
    if (!target_.identity.regular || !IdentityAt(path, now) ||
        now == target_.identity)
      return true;
    return Refuses(EEXIST);
  }

  // Whether the file at the new file's name is still this call's own, now
  // that it is closed and others may open it; false with errno EEXIST
  // where another was put there, which is then left alone (never made the
  // output, never removed).
  bool StillOurs() {
    FileIdentity now;
    if (!identity_.regular || !IdentityAt(name_, now) || now == identity_)
      return true;
    name_.clear();
    return Refuses(EEXIST);
  }

  // Whether the file at the backup's name is still the empty one this call
  // made there (or nothing): the replacement would put the old output over
  // another program's file put there since. False with EEXIST.
  bool BackupStillOurs() const {
    FileIdentity now;
    return !backup_identity_.regular || !IdentityAt(backup_, now) ||
           now == backup_identity_ || Refuses(EEXIST);
  }

  bool Replace() {
    // Another program's file at the output's name is left alone: checked
    // here, and on the backup once the replacement has moved the file it
    // found there.
    if (!StillTheOutput(target_.path) || !TakeBackupName() || !StillOurs())
      return false;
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
      if (!BackupStillOurs()) {
        SetLastError(ERROR_FILE_EXISTS);
        return false;
      }
      return ReplaceFileA(target_.path.c_str(), name_.c_str(), backup_.c_str(),
                          0, nullptr, nullptr) != 0;
    });
    const DWORD error = GetLastError();
    if (replaced) {
      FileIdentity replaced_file;
      if (target_.identity.regular && IdentityAt(backup_, replaced_file) &&
          !(replaced_file == target_.identity))
        return PutTheirsBack();
      name_.clear();
      GiveAttributesBack();
      return true;
    }
    errno = ErrnoOfSystemError(error);
    if (!Exists(target_.path)) return Recover(error);
    // Another program's file, one the replacement could not move (read-only,
    // say), is theirs: EEXIST, not why it could not move.
    if (!StillTheOutput(target_.path)) return false;
    // A holder that stays: writing into the file can pass where no rename
    // can, as open-and-truncate would.
    if (held || error == ERROR_SHARING_VIOLATION ||
        error == ERROR_UNABLE_TO_REMOVE_REPLACED)
      return CopyIntoTarget();
    return false;
  }

  // The replacement moved another program's file, put at the output's name
  // after the check, to the backup's name: the new file goes back to its
  // own name (and is removed with it), that file back to the output's.
  // Where the new file cannot move, nothing more is moved; the other file
  // is never removed. EEXIST.
  bool PutTheirsBack() {
    FileIdentity at_output;
    if (IdentityAt(target_.path, at_output) && at_output == identity_ &&
        MoveFileExA(target_.path.c_str(), name_.c_str(), 0) != 0)
      MoveFileExA(backup_.c_str(), target_.path.c_str(), 0);
    else
      name_.clear();  // whatever is at the output's name stays
    backup_.clear();
    return Refuses(EEXIST);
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
                 return MoveFileExA(name_.c_str(), target_.path.c_str(), 0) !=
                        0;
               })) {
      // ERROR_UNABLE_TO_MOVE_REPLACEMENT: "the replaced file no longer
      // exists and the replacement file exists under its original name".
      // The replacement is moved into place, as ReplaceFileA would have.
      name_.clear();
      GiveAttributesBack();
      return true;
    }
    // Neither went: both files stay where they are.
    name_.clear();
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
    return CopyInto(_open(name_.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT),
                    target_);
  }

  // The backup holds the old file once it is replaced (or nothing): a
  // brief holder of the old file is waited for.
  // Another program's file put at the backup's name is theirs: only this
  // call's empty file, or the old output it was replaced by, is removed.
  void RemoveBackup() {
    if (backup_.empty()) return;
    FileIdentity now;
    if (backup_identity_.regular && IdentityAt(backup_, now) &&
        !(now == backup_identity_) &&
        !(target_.identity.regular && now == target_.identity)) {
      backup_.clear();
      return;
    }
    Patiently([&] { return DeleteFileA(backup_.c_str()) != 0; });
    backup_.clear();
  }

  FileIdentity identity_;  // the new file's
  std::string backup_;  // the backup's name, while it is this call's
  FileIdentity backup_identity_;  // the empty file first made there
  bool room_known_ = false;
};

}  // namespace

std::unique_ptr<NewFile> MakeNewFile(const Target& target,
                                     const OutputOptions& options) {
  return std::make_unique<PlatformNewFile>(target, options.new_file_names);
}

}  // namespace output
}  // namespace leanobj
