#include "Files.h"

#include <cstring>
#include <new>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif
#if defined(__linux__)
#include <sys/vfs.h>
#endif

namespace leanobj {

namespace {

#if defined(_WIN32)
int OpenForReading(const char* path, bool) {
  return _open(path, _O_RDONLY | _O_BINARY | _O_NOINHERIT);
}
bool Block(int) { return true; }

std::FILE* StreamOf(int fd, const char* mode) { return _fdopen(fd, mode); }
void CloseDescriptor(int fd) { _close(fd); }

// False for a folder; otherwise fills `identity` as far as it can be told.
bool Identify(int fd, FileIdentity& identity) {
  const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileType(handle) != FILE_TYPE_DISK ||
      GetFileInformationByHandle(handle, &info) == 0)
    return true;
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return false;
  identity.device = info.dwVolumeSerialNumber;
  identity.inode =
      (static_cast<unsigned long long>(info.nFileIndexHigh) << 32) |
      info.nFileIndexLow;
  identity.regular = true;
  identity.size = (static_cast<unsigned long long>(info.nFileSizeHigh) << 32) |
                  info.nFileSizeLow;
  return true;
}
#else
int OpenForReading(const char* path, bool without_waiting) {
  return open(path, O_RDONLY | O_CLOEXEC | (without_waiting ? O_NONBLOCK : 0));
}

// Reads wait for data again.
bool Block(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags != -1 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

std::FILE* StreamOf(int fd, const char* mode) { return fdopen(fd, mode); }
void CloseDescriptor(int fd) { close(fd); }

bool Identify(int fd, FileIdentity& identity) {
  struct stat info;
  if (fstat(fd, &info) != 0) return true;
  if (S_ISDIR(info.st_mode)) return false;
  identity.device = static_cast<unsigned long long>(info.st_dev);
  identity.inode = static_cast<unsigned long long>(info.st_ino);
  identity.regular = S_ISREG(info.st_mode);
  if (identity.regular)
    identity.size = static_cast<unsigned long long>(info.st_size);
  return true;
}
#endif

#if defined(__linux__)
// Whether the file system of `file` writes a new file out at the rename that
// puts it over an existing one (ext2/3/4's auto_da_alloc; btrfs likewise).
// Where it does not (XFS, tmpfs, NFS), starting the writeback early would
// only bring the disk's work into the rescale.
bool FlushesAtRenameOver(std::FILE* file) {
  constexpr std::uint32_t kExtMagic = 0xEF53;
  constexpr std::uint32_t kBtrfsMagic = 0x9123683E;
  struct statfs info;
  if (fstatfs(fileno(file), &info) != 0) return false;
  // f_type is a signed word of the platform's size: compared as 32 bits.
  const auto type = static_cast<std::uint32_t>(info.f_type);
  return type == kExtMagic || type == kBtrfsMagic;
}

// Asks the system to start writing `length` bytes of `file` from `offset`
// to disk, without waiting. Only a request: what it cannot do leaves the
// writes as they are, and their errors are still reported by the writes and
// the close.
void StartWriteback(std::FILE* file, std::uint64_t offset,
                    std::uint64_t length) {
  sync_file_range(fileno(file), static_cast<off64_t>(offset),
                  static_cast<off64_t>(length), SYNC_FILE_RANGE_WRITE);
}
#else
bool FlushesAtRenameOver(std::FILE*) { return false; }
void StartWriteback(std::FILE*, std::uint64_t, std::uint64_t) {}
#endif

}  // namespace

FilePtr StreamOver(int fd, const char* mode) {
  if (fd < 0) return nullptr;
  FilePtr file(StreamOf(fd, mode));
  if (!file) CloseDescriptor(fd);
  return file;
}

FilePtr OpenInput(const char* path, FileIdentity* identity,
                  const FileIdentity* expected) {
  if (path == nullptr) return nullptr;
  const int fd = OpenForReading(path, expected != nullptr);
  if (fd < 0) return nullptr;
  FileIdentity found;
  if (!Identify(fd, found) ||
      (expected != nullptr && (!(found == *expected) || !Block(fd)))) {
    CloseDescriptor(fd);
    return nullptr;
  }
  FilePtr file = StreamOver(fd, "rb");
  if (!file) return nullptr;
  std::setvbuf(file.get(), nullptr, _IONBF, 0);
  if (identity != nullptr) *identity = found;
  return file;
}

bool ReadToEnd(std::FILE* file) {
  std::unique_ptr<char[]> block(new (std::nothrow) char[kFileBlockSize]);
  if (!block) return false;
  while (std::fread(block.get(), 1, kFileBlockSize, file) == kFileBlockSize) {
  }
  return std::ferror(file) == 0;
}

bool OutputFile::Adopt(int descriptor) {
  return Take(StreamOver(descriptor, "wb").release());
}

bool OutputFile::Take(std::FILE* file) {
  file_.reset(file);
  ok_ = file != nullptr;
  // The caller hands over large blocks; the stream needs no buffer.
  if (ok_) std::setvbuf(file, nullptr, _IONBF, 0);
  return ok_;
}

void OutputFile::StartWritebackAsWritten() {
  if (file_ != nullptr) writeback_ = Writeback::kAsked;
}

bool OutputFile::Write(const char* bytes, std::size_t count) {
  if (ok_ && count != 0 && std::fwrite(bytes, 1, count, file_.get()) != count)
    ok_ = false;
  written_ += count;
  if (writeback_ != Writeback::kNone && ok_ &&
      written_ - writeback_started_ >= kWritebackStep) {
    // The file system is looked at only now: an output shorter than a step
    // (the usual small model) costs no call for it.
    if (writeback_ == Writeback::kAsked)
      writeback_ = FlushesAtRenameOver(file_.get()) ? Writeback::kStarted
                                                    : Writeback::kNone;
    if (writeback_ == Writeback::kStarted) {
      StartWriteback(file_.get(), writeback_started_,
                     written_ - writeback_started_);
      writeback_started_ = written_;
    }
  }
  return ok_;
}

bool OutputFile::Close() {
  if (!file_) return false;
  // Closing can report what an earlier write left pending (a full disk).
  if (std::fclose(file_.release()) != 0) ok_ = false;
  return ok_;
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
    const std::size_t size =
        i + 1 == blocks_.size() ? used_in_last_ : kBlockSize;
    if (!sink.Write(blocks_[i].get(), size)) return false;
  }
  return true;
}

}  // namespace leanobj
