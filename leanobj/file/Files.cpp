#include "Files.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace leanobj {

namespace {

// A new file's name: the target's, then this, the process and a try count.
constexpr const char* kNewFileTag = ".corvalen-";
constexpr int kNewFileTries = 100;

#if defined(_WIN32)
int ProcessId() { return _getpid(); }

// Opened for writing only if it did not exist; -1 otherwise.
int CreateExclusively(const std::string& path) {
  return _open(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY,
               _S_IREAD | _S_IWRITE);
}

std::FILE* StreamOf(int fd) { return _fdopen(fd, "wb"); }
void CloseDescriptor(int fd) { _close(fd); }

bool RenameOver(const std::string& from, const std::string& to) {
  return MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}
#else
int ProcessId() { return static_cast<int>(getpid()); }

int CreateExclusively(const std::string& path) {
  return open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
}

std::FILE* StreamOf(int fd) { return fdopen(fd, "wb"); }
void CloseDescriptor(int fd) { close(fd); }

bool RenameOver(const std::string& from, const std::string& to) {
  return std::rename(from.c_str(), to.c_str()) == 0;
}
#endif

// Gives a new file what it takes over from the file it is to replace: the
// permission bits, and the group where the owner may give it.
bool TakeOver(int fd, const OutputPlan& plan) {
#if defined(_WIN32)
  (void)fd;
  (void)plan;
  return true;
#else
  if (!plan.keep_mode) return true;
  const bool group_given =
      fchown(fd, static_cast<uid_t>(-1), static_cast<gid_t>(plan.group)) == 0;
  (void)group_given;  // best effort: only the owner's own groups can be given
  return fchmod(fd, static_cast<mode_t>(plan.mode)) == 0;
#endif
}

}  // namespace

FilePtr OpenInput(const char* path) {
  FilePtr file(std::fopen(path, "rb"));
  // Reads go in large blocks straight into the caller's buffer.
  if (file) std::setvbuf(file.get(), nullptr, _IONBF, 0);
  return file;
}

bool ReadToEnd(std::FILE* file) {
  char block[1 << 16];
  while (std::fread(block, 1, sizeof block, file) == sizeof block) {
  }
  return std::ferror(file) == 0;
}

namespace {

// How the existing (or missing) output at plan.target gets its content;
// fills in what a new file must take over from it.
#if defined(_WIN32)
OutputWay Examine(OutputPlan& plan) {
  const char* const path = plan.target.c_str();
  const DWORD attributes = GetFileAttributesA(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    // Missing: a new file becomes it. Anything else: let the open decide.
    return GetLastError() == ERROR_FILE_NOT_FOUND ? OutputWay::kReplace
                                                  : OutputWay::kInPlace;
  }
  // A folder is refused, and so is a read-only file: opening it for
  // writing fails, though Wine lets a privileged user open and replace it.
  if ((attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) != 0)
    return OutputWay::kRefuse;
  // An existing output that cannot be opened for writing (locked) is
  // refused, as writing it in place would be.
  const HANDLE handle =
      CreateFileA(path, GENERIC_WRITE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return OutputWay::kRefuse;
  BY_HANDLE_FILE_INFORMATION info;
  const bool disk_file = GetFileType(handle) == FILE_TYPE_DISK;
  const bool one_link = GetFileInformationByHandle(handle, &info) != 0 &&
                        info.nNumberOfLinks == 1;
  CloseHandle(handle);
  return disk_file && one_link ? OutputWay::kReplace : OutputWay::kInPlace;
}
#else
OutputWay Examine(OutputPlan& plan) {
  struct stat info;
  if (lstat(plan.target.c_str(), &info) != 0)
    return errno == ENOENT ? OutputWay::kReplace : OutputWay::kInPlace;
  if (S_ISLNK(info.st_mode)) {
    // The link stays a link: its destination is what gets replaced. A link
    // to nothing is written through, which creates its destination.
    char* const resolved = realpath(plan.target.c_str(), nullptr);
    if (resolved == nullptr) return OutputWay::kInPlace;
    plan.target = resolved;
    std::free(resolved);
    if (stat(plan.target.c_str(), &info) != 0) return OutputWay::kInPlace;
  }
  if (S_ISDIR(info.st_mode)) return OutputWay::kRefuse;
  // Replacing would turn a device or FIFO into a file, split a hard link
  // from its other names, or hand someone else's file to us.
  if (!S_ISREG(info.st_mode) || info.st_nlink > 1 ||
      info.st_uid != geteuid())
    return OutputWay::kInPlace;
  // An existing output that cannot be opened for writing (read-only) is
  // refused, as writing it in place would be.
  const int fd = open(plan.target.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return OutputWay::kRefuse;
  close(fd);
  plan.keep_mode = true;
  plan.mode = static_cast<unsigned>(info.st_mode & 07777);
  plan.group = static_cast<unsigned>(info.st_gid);
  return OutputWay::kReplace;
}
#endif

}  // namespace

OutputPlan PlanOutput(const char* path) {
  OutputPlan plan;
  if (path == nullptr) {
    plan.way = OutputWay::kRefuse;
    return plan;
  }
  plan.target = path;
  plan.way = Examine(plan);
  return plan;
}

bool OutputFile::Open(const char* path) {
  return Adopt(std::fopen(path, "wb"));
}

bool OutputFile::Adopt(std::FILE* file) {
  file_.reset(file);
  ok_ = file != nullptr;
  // The caller hands over large blocks; the stream needs no buffer.
  if (ok_) std::setvbuf(file, nullptr, _IONBF, 0);
  return ok_;
}

bool OutputFile::Write(const char* bytes, std::size_t count) {
  if (ok_ && count != 0 && std::fwrite(bytes, 1, count, file_.get()) != count)
    ok_ = false;
  return ok_;
}

bool OutputFile::Close() {
  if (!file_) return false;
  // Closing can report what an earlier write left pending (a full disk).
  if (std::fclose(file_.release()) != 0) ok_ = false;
  return ok_;
}

ReplacingFile::~ReplacingFile() { Discard(); }

bool ReplacingFile::Create(const OutputPlan& plan) {
  target_ = plan.target;
  const std::string stem = target_ + kNewFileTag + std::to_string(ProcessId());
  for (int attempt = 0; attempt < kNewFileTries; ++attempt) {
    std::string path = stem + "-" + std::to_string(attempt);
    const int fd = CreateExclusively(path);
    if (fd < 0) {
      if (errno == EEXIST) continue;  // a leftover of an earlier run
      return false;
    }
    std::FILE* const stream = TakeOver(fd, plan) ? StreamOf(fd) : nullptr;
    if (stream == nullptr) {
      CloseDescriptor(fd);
      std::remove(path.c_str());
      return false;
    }
    path_ = std::move(path);
    file_.Adopt(stream);
    return true;
  }
  return false;
}

bool ReplacingFile::Write(const char* bytes, std::size_t count) {
  return file_.Write(bytes, count);
}

bool ReplacingFile::Commit() {
  if (path_.empty()) return false;
  if (!file_.Close() || !RenameOver(path_, target_)) {
    Discard();
    return false;
  }
  path_.clear();
  return true;
}

void ReplacingFile::Discard() {
  if (path_.empty()) return;
  if (file_.is_open()) file_.Close();
  std::remove(path_.c_str());
  path_.clear();
}

bool BlockChain::Write(const char* bytes, std::size_t count) {
  while (count != 0) {
    if (used_in_last_ == kBlockSize) {
      std::unique_ptr<char[]> block(new char[kBlockSize]);
      blocks_.push_back(std::move(block));
      used_in_last_ = 0;
    }
    std::size_t part = kBlockSize - used_in_last_;
    if (part > count) part = count;
    std::memcpy(blocks_.back().get() + used_in_last_, bytes, part);
    used_in_last_ += part;
    bytes += part;
    count -= part;
  }
  return true;
}

bool BlockChain::WriteTo(ByteSink& sink) const {
  for (std::size_t i = 0; i < blocks_.size(); ++i) {
    const std::size_t size = i + 1 == blocks_.size() ? used_in_last_ : kBlockSize;
    if (!sink.Write(blocks_[i].get(), size)) return false;
  }
  return true;
}

}  // namespace leanobj
