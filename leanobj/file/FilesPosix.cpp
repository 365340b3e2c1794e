// The file handling's POSIX half (FilesPlatform.h); what only Linux has is
// FilesLinux.cpp's, with FilesPortable.cpp standing in for it elsewhere.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include "FilesPlatform.h"

namespace leanobj {

namespace files {

namespace {

// Whether a file of `size` bytes stays within the process's file size
// limit. An allocation that keeps the length is not held to it, and a write
// beyond it raises SIGXFSZ: it is asked first.
bool WithinFileSizeLimit(std::uint64_t size) {
  struct rlimit limit;
  return getrlimit(RLIMIT_FSIZE, &limit) != 0 ||
         limit.rlim_cur == RLIM_INFINITY ||
         size <= static_cast<std::uint64_t>(limit.rlim_cur);
}

// Grows `fd` from `from` bytes to `to` by writing zeros past its end, as
// posix_fallocate's emulation does, each write checked: a full disk or
// quota refuses it here, not once the new content has begun to land. On
// failure the file is cut back to `from`, errno kept.
bool GrowByWriting(int fd, std::uint64_t from, std::uint64_t to) {
  const std::unique_ptr<char[]> zeros(
      new (std::nothrow) char[kFileBlockSize]());
  if (!zeros) {
    errno = ENOMEM;
    return false;
  }
  for (std::uint64_t at = from; at < to;) {
    const std::size_t part = to - at < kFileBlockSize
                                 ? static_cast<std::size_t>(to - at)
                                 : kFileBlockSize;
    const ssize_t put = pwrite(fd, zeros.get(), part, static_cast<off_t>(at));
    if (put > 0) {
      at += static_cast<std::uint64_t>(put);
      continue;
    }
    if (put < 0 && errno == EINTR) continue;
    // A write that takes nothing names no reason: none is guessed.
    const int error = put < 0 ? errno : 0;
    while (ftruncate(fd, static_cast<off_t>(from)) != 0 && errno == EINTR) {
    }
    errno = error;
    return false;
  }
  return true;
}

}  // namespace

int OpenForReading(const char* path, bool without_waiting) {
  // Opening a FIFO waits for its writer: a signal may cut that short.
  for (;;) {
    const int fd =
        open(path, O_RDONLY | O_CLOEXEC | (without_waiting ? O_NONBLOCK : 0));
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

// SIGPIPE when a reader leaves a pipe, FIFO or socket (unless the
// descriptor can be told not to, macOS), SIGXFSZ when a regular file would
// grow past the process's file size limit.
int SignalOfWrites(int fd) {
  struct stat info;
  if (fstat(fd, &info) != 0) return 0;
  if (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode))
    return KeepsPipeSignalAway(fd) ? 0 : SIGPIPE;
  return S_ISREG(info.st_mode) ? SignalOfFileWrites() : 0;
}

int SignalOfFileWrites() {
  struct rlimit limit;
  return getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
             ? SIGXFSZ
             : 0;
}

WriteSignalGuard::WriteSignalGuard(int signal) : signal_(signal) {
  if (signal_ == 0) return;
  caller_errno_ = errno;
  sigemptyset(&set_);
  sigaddset(&set_, signal_);
  pthread_sigmask(SIG_BLOCK, &set_, &old_);
  pending_before_ = IsPending();
  if (pending_before_) here_before_ = PendingForThisThread(signal_);
  // From here on errno is the covered write's: at its end the guard tells
  // by it whether the write failed with the signal's error.
  errno = 0;
}

WriteSignalGuard::~WriteSignalGuard() {
  if (signal_ == 0) return;
  const int error = errno;
  if (error == (signal_ == SIGPIPE ? EPIPE : EFBIG) && RaisedByTheWrite())
    TakePendingSignal(set_);
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  errno = error != 0 ? error : caller_errno_;
}

bool WriteSignalGuard::RaisedByTheWrite() const {
  if (!IsPending() || here_before_ != 0) return false;
  const int here = PendingForThisThread(signal_);
  return here == 1 || (here == -1 && !pending_before_);
}

bool WriteSignalGuard::IsPending() const {
  sigset_t pending;
  return sigpending(&pending) == 0 && sigismember(&pending, signal_) == 1;
}

// In TMPDIR or /tmp.
int OpenSpillFile() {
  const char* folder = std::getenv("TMPDIR");
  if (folder == nullptr || folder[0] != '/') folder = "/tmp";
  const int unnamed = OpenUnnamedFile(folder);
  if (unnamed >= 0) return unnamed;
  // A file system without unnamed files: a named one, removed at once.
  std::string name = std::string(folder) + "/corvalen-XXXXXX";
  const int fd = mkostemp(&name[0], O_CLOEXEC);
  if (fd >= 0) unlink(name.c_str());
  return fd;
}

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

bool ReserveRoom(int fd, std::uint64_t size) {
  struct stat info;
  if (fstat(fd, &info) != 0) return false;
  const auto old_size = static_cast<std::uint64_t>(info.st_size);
  if (!S_ISREG(info.st_mode)) return true;
  // Checked even where the file is long enough: its old length may be
  // beyond the limit already.
  if (!WithinFileSizeLimit(size)) {
    errno = EFBIG;
    return false;
  }
  if (!MayBeCutTo(fd, size, old_size)) {
    errno = EPERM;
    return false;
  }
  // Asked even where the file is long enough: holes in it (a file made by
  // truncate, a sparse copy) take blocks only as they are written over.
  switch (AllocateKeepingSize(fd, size)) {
    case Allocated::kYes:
      return true;
    case Allocated::kRefused: {
      // What the disk allocated before it ran out stays past the file's
      // end (ext4): cut to its own length, the file gives it back.
      const int error = errno;
      while (ftruncate(fd, static_cast<off_t>(old_size)) != 0 &&
             errno == EINTR) {
      }
      errno = error;
      return false;
    }
    case Allocated::kUnsupported:
      break;
  }
  return size <= old_size || GrowByWriting(fd, old_size, size);
}

bool CutAt(int fd, std::uint64_t size) {
  int result;
  do {
    result = ftruncate(fd, static_cast<off_t>(size));
  } while (result != 0 && errno == EINTR);
  return result == 0;
}

}  // namespace files

std::uint64_t SizeOf(std::FILE* file) {
  struct stat info;
  return fstat(fileno(file), &info) == 0 && info.st_size > 0
             ? static_cast<std::uint64_t>(info.st_size)
             : 0;
}

bool RemoveFile(const char* path) { return unlink(path) == 0; }

bool TellFile(std::FILE* input, std::int64_t& offset) {
  offset = static_cast<std::int64_t>(ftello(input));
  return offset >= 0;
}

bool SeekFile(std::FILE* input, std::int64_t offset) {
  return fseeko(input, static_cast<off_t>(offset), SEEK_SET) == 0;
}

}  // namespace leanobj
