#include "Files.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include "WindowsErrors.h"
#else
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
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
  const int fd = _open(path, _O_RDONLY | _O_BINARY | _O_NOINHERIT);
  // The runtime refuses a folder as it refuses a file it may not read.
  if (fd < 0 && errno == EACCES) {
    const DWORD attributes = GetFileAttributesA(path);
    if (attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
      errno = EISDIR;
  }
  return fd;
}
bool Block(int) { return true; }

std::FILE* StreamOf(int fd, const char* mode) { return _fdopen(fd, mode); }
void CloseDescriptor(int fd) { _close(fd); }

int SignalOfWrites(int) { return 0; }

// No signal is raised by a write on Windows.
class WriteSignalGuard {
 public:
  explicit WriteSignalGuard(int) {}
};

// An unnamed temporary file for the caller alone: deleted when closed, never
// shared while open.
int OpenSpillFile() {
  char folder[MAX_PATH + 1];
  const DWORD size = GetTempPathA(sizeof folder, folder);
  char name[MAX_PATH + 1];
  if (size == 0 || size >= sizeof folder ||
      GetTempFileNameA(folder, "cvl", 0, name) == 0)
    return -1;
  const HANDLE handle = CreateFileA(
      name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, TRUNCATE_EXISTING,
      FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    DeleteFileA(name);
    return -1;
  }
  const int fd =
      _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDWR | _O_BINARY);
  if (fd < 0) CloseHandle(handle);
  return fd;
}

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
  // Opening a FIFO waits for its writer: a signal may cut that short.
  for (;;) {
    const int fd =
        open(path, O_RDONLY | O_CLOEXEC | (without_waiting ? O_NONBLOCK : 0));
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

// The signal a write to `fd` may raise whose default action ends the
// host, or 0: SIGPIPE when a reader leaves a pipe, FIFO or socket (unless
// the descriptor can be told not to, macOS), SIGXFSZ when a regular file
// would grow past the process's file size limit.
int SignalOfWrites(int fd) {
  struct stat info;
  if (fstat(fd, &info) != 0) return 0;
  if (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode)) {
#if defined(F_SETNOSIGPIPE)
    if (fcntl(fd, F_SETNOSIGPIPE, 1) == 0) return 0;
#endif
    return SIGPIPE;
  }
  struct rlimit limit;
  return S_ISREG(info.st_mode) && getrlimit(RLIMIT_FSIZE, &limit) == 0 &&
                 limit.rlim_cur != RLIM_INFINITY
             ? SIGXFSZ
             : 0;
}

#if defined(__linux__)
// Whether `signal` is pending for this thread itself (1) or not (0), apart
// from what is pending for the whole process: the kernel's SigPnd of the
// thread, beside its ShdPnd. -1 where it cannot be told (no /proc).
int PendingForThisThread(int signal) {
  const int fd = open("/proc/thread-self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char text[4096];
  std::size_t size = 0;
  while (size + 1 < sizeof text) {
    const ssize_t got = read(fd, text + size, sizeof text - 1 - size);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    size += static_cast<std::size_t>(got);
  }
  close(fd);
  text[size] = '\0';
  const char* line = std::strstr(text, "\nSigPnd:");
  if (line == nullptr) return -1;
  const unsigned long long mask =
      std::strtoull(line + std::strlen("\nSigPnd:"), nullptr, 16);
  return static_cast<int>((mask >> (signal - 1)) & 1u);
}
#else
int PendingForThisThread(int) { return -1; }
#endif

// Keeps the signal a write may raise (SignalOfWrites) from the host: blocked
// in this thread while the guard lives, around one write (or reservation),
// and taken back when that write failed with the signal's error (EPIPE,
// EFBIG) and raised it, so that the write only fails. The signal a failed
// write raises is this thread's own; one sent to the process meanwhile, by
// another program or thread, is the host's and stays pending, to reach the
// host's handler once the mask is restored. Linux takes a thread's own
// pending signals before the process's, so the one taken back is the
// write's even where the host's waits beside it. A signal already pending
// for this thread takes in the write's (pending twice is pending once):
// the host's one then stays, and nothing is taken. Where this thread's own
// pending signals cannot be told apart from the process's (macOS; Linux
// without /proc), one is taken only when none was pending before. The
// thread's mask and errno are as they were (a write's errno is left as it
// left it). Inactive for signal 0.
class WriteSignalGuard {
 public:
  explicit WriteSignalGuard(int signal) : signal_(signal) {
    if (signal_ == 0) return;
    caller_errno_ = errno;
    sigemptyset(&set_);
    sigaddset(&set_, signal_);
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
    pending_before_ = IsPending();
    if (pending_before_) here_before_ = PendingForThisThread(signal_);
    // From here on errno is the covered write's: at its end the guard
    // tells by it whether the write failed with the signal's error.
    errno = 0;
  }
  ~WriteSignalGuard() {
    if (signal_ == 0) return;
    const int error = errno;
    if (error == (signal_ == SIGPIPE ? EPIPE : EFBIG) && RaisedByTheWrite())
      Take();
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    errno = error != 0 ? error : caller_errno_;
  }
  WriteSignalGuard(const WriteSignalGuard&) = delete;
  WriteSignalGuard& operator=(const WriteSignalGuard&) = delete;

 private:
  // Whether the failed write left a signal of its own pending here.
  bool RaisedByTheWrite() const {
    if (!IsPending() || here_before_ != 0) return false;
    const int here = PendingForThisThread(signal_);
    return here == 1 || (here == -1 && !pending_before_);
  }
#if defined(__APPLE__)
  // Without sigtimedwait; taken only once pending, and the signal of a
  // write is the writing thread's own, which no other thread takes.
  void Take() {
    int taken;
    sigwait(&set_, &taken);
  }
#else
  // Without waiting: a signal another thread took meanwhile is not waited
  // for.
  void Take() {
    const timespec now{0, 0};
    while (sigtimedwait(&set_, nullptr, &now) == -1 && errno == EINTR) {
    }
  }
#endif
  bool IsPending() const {
    sigset_t pending;
    return sigpending(&pending) == 0 && sigismember(&pending, signal_) == 1;
  }
  int signal_;
  int caller_errno_ = 0;
  bool pending_before_ = false;
  int here_before_ = 0;  // PendingForThisThread before the write
  sigset_t set_{};
  sigset_t old_{};
};

// An unnamed temporary file for the caller alone (0600), in TMPDIR or
// /tmp; gone when closed.
int OpenSpillFile() {
  const char* folder = std::getenv("TMPDIR");
  if (folder == nullptr || folder[0] != '/') folder = "/tmp";
#if defined(O_TMPFILE)
  const int unnamed =
      open(folder, O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
  if (unnamed >= 0) return unnamed;
#endif
  // A file system without unnamed files: a named one, removed at once.
  std::string name = std::string(folder) + "/corvalen-XXXXXX";
  const int fd = mkostemp(&name[0], O_CLOEXEC);
  if (fd >= 0) unlink(name.c_str());
  return fd;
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

#if !defined(_WIN32)
// How asking the system to allocate a file's blocks went.
enum class Allocated { kYes, kRefused, kUnsupported };
#endif

#if defined(__linux__)
// Allocates the first `size` bytes of `fd` without changing its length, so
// that a host killed while they are written leaves the file as long as it
// was. A full disk or quota refuses; any other answer (EOPNOTSUPP, ENOSYS:
// ramfs, NFSv3, FUSE) leaves the room to be made by writing.
Allocated AllocateKeepingSize(int fd, std::uint64_t size) {
  for (;;) {
    if (fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)) == 0)
      return Allocated::kYes;
    if (errno != EINTR) break;
  }
  return errno == ENOSPC || errno == EDQUOT || errno == EFBIG
             ? Allocated::kRefused
             : Allocated::kUnsupported;
}

// Whether the file may be cut from `old_size` bytes to `size`: a host's
// sealed file (memfd_create, F_SEAL_SHRINK) may not, and would keep its old
// tail behind the new content.
bool MayBeCutTo(int fd, std::uint64_t size, std::uint64_t old_size) {
  if (size >= old_size) return true;
  const int seals = fcntl(fd, F_GET_SEALS);
  return seals == -1 || (seals & F_SEAL_SHRINK) == 0;
}
#elif !defined(_WIN32)
Allocated AllocateKeepingSize(int, std::uint64_t) {
  return Allocated::kUnsupported;
}
bool MayBeCutTo(int, std::uint64_t, std::uint64_t) { return true; }
#endif

#if !defined(_WIN32)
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

// Room for `size` bytes from the start of the file `fd`, its content kept:
// false, with errno set, only when the room cannot be had.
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
  const bool not_a_folder = Identify(fd, found);
  if (!not_a_folder ||
      (expected != nullptr && (!(found == *expected) || !Block(fd)))) {
    CloseDescriptor(fd);
    // A folder opens, but is no input.
    if (!not_a_folder) errno = EISDIR;
    return nullptr;
  }
  FilePtr file = StreamOver(fd, "rb");
  if (!file) return nullptr;
  std::setvbuf(file.get(), nullptr, _IONBF, 0);
  if (identity != nullptr) *identity = found;
  return file;
}

std::size_t ReadBlock(std::FILE* file, char* to, std::size_t size) {
  std::size_t got = 0;
  for (;;) {
    got += std::fread(to + got, 1, size - got, file);
    if (got == size || std::ferror(file) == 0 || errno != EINTR) return got;
    std::clearerr(file);
  }
}

std::uint64_t SizeOf(std::FILE* file) {
#if defined(_WIN32)
  const long long size = _filelengthi64(_fileno(file));
  return size > 0 ? static_cast<std::uint64_t>(size) : 0;
#else
  struct stat info;
  return fstat(fileno(file), &info) == 0 && info.st_size > 0
             ? static_cast<std::uint64_t>(info.st_size)
             : 0;
#endif
}

bool ReadToEnd(std::FILE* file) {
  std::unique_ptr<char[]> block(new (std::nothrow) char[kFileBlockSize]);
  if (!block) return false;
  while (ReadBlock(file, block.get(), kFileBlockSize) == kFileBlockSize) {
  }
  return std::ferror(file) == 0;
}

bool OutputFile::Adopt(int descriptor) {
  return Take(StreamOver(descriptor, "wb").release());
}

bool OutputFile::Fails(Step step) {
  failure_ = FailedAt(step);
  ok_ = false;
  return false;
}

bool OutputFile::Take(std::FILE* file) {
  file_.reset(file);
  ok_ = file != nullptr;
  failure_ = ok_ ? Outcome() : FailedAt(Step::kCreate);
  // The caller hands over large blocks; the stream needs no buffer.
  if (ok_) std::setvbuf(file, nullptr, _IONBF, 0);
  write_signal_ = ok_ ? SignalOfWrites(fileno(file)) : 0;
  return ok_;
}

void OutputFile::StartWritebackAsWritten() {
  if (file_ != nullptr) writeback_ = Writeback::kAsked;
}

bool OutputFile::WriteAll(const char* bytes, std::size_t count) {
  const WriteSignalGuard guard(write_signal_);
  for (;;) {
    const std::size_t put = std::fwrite(bytes, 1, count, file_.get());
    bytes += put;
    count -= put;
    if (count == 0) return true;
    // A signal cut the write short: the rest is written on.
    if (std::ferror(file_.get()) == 0 || errno != EINTR) return false;
    std::clearerr(file_.get());
  }
}

bool OutputFile::Write(const char* bytes, std::size_t count) {
  if (ok_ && count != 0 && !WriteAll(bytes, count)) Fails(Step::kWrite);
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

bool OutputFile::Reserve(std::uint64_t size) {
  if (!ok_) return false;
  const int fd = fileno(file_.get());
#if !defined(_WIN32)
  // Beyond the file size limit EFBIG, not the host's end.
  const WriteSignalGuard guard(write_signal_);
  return ReserveRoom(fd, size) || Fails(Step::kWrite);
#else
  const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  LARGE_INTEGER length;
  if (GetFileSizeEx(handle, &length) == 0) {
    errno = ErrnoOfSystemError(GetLastError());
    return Fails(Step::kWrite);
  }
  if (size <= static_cast<std::uint64_t>(length.QuadPart)) return true;
  // An allocation below the file's size would cut it: only ever grown.
  FILE_ALLOCATION_INFO allocation;
  allocation.AllocationSize.QuadPart = static_cast<LONGLONG>(size);
  if (SetFileInformationByHandle(handle, FileAllocationInfo, &allocation,
                                 sizeof allocation) != 0)
    return true;
  if (ErrnoOfSystemError(GetLastError()) == ENOSPC) {
    errno = ENOSPC;
    return Fails(Step::kWrite);
  }
  // Where the allocation is not to be had (Wine's answers
  // ERROR_CALL_NOT_IMPLEMENTED), the file is grown to its new size, the old
  // content kept, and the writing starts where it stood. SetEndOfFile "sets
  // the physical file size for the specified file to the current position
  // of the file pointer": a disk without the room fails it (under Wine, so
  // does a file size limit), as it may any other error that the writes
  // would meet.
  LARGE_INTEGER start, end, zero;
  zero.QuadPart = 0;
  end.QuadPart = static_cast<LONGLONG>(size);
  if (SetFilePointerEx(handle, zero, &start, FILE_CURRENT) == 0 ||
      SetFilePointerEx(handle, end, nullptr, FILE_BEGIN) == 0) {
    errno = ErrnoOfSystemError(GetLastError());
    return Fails(Step::kWrite);
  }
  const bool grown = SetEndOfFile(handle) != 0;
  // The disk's refusal, as the writes would have met it.
  if (!grown) errno = ErrnoOfSystemError(GetLastError());
  return (SetFilePointerEx(handle, start, nullptr, FILE_BEGIN) != 0 && grown) ||
         Fails(Step::kWrite);
#endif
}

bool OutputFile::CutHere() {
  if (!ok_) return false;
  if (std::fflush(file_.get()) != 0) return Fails(Step::kWrite);
  const int fd = fileno(file_.get());
#if defined(_WIN32)
  const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  LARGE_INTEGER end;
  end.QuadPart = static_cast<LONGLONG>(written_);
  if (SetFilePointerEx(handle, end, nullptr, FILE_BEGIN) == 0 ||
      SetEndOfFile(handle) == 0) {
    errno = ErrnoOfSystemError(GetLastError());
    return Fails(Step::kWrite);
  }
#else
  int result;
  do {
    result = ftruncate(fd, static_cast<off_t>(written_));
  } while (result != 0 && errno == EINTR);
  if (result != 0) return Fails(Step::kWrite);
#endif
  return true;
}

bool OutputFile::Close() {
  if (!file_) return false;
  // Closing can report what an earlier write left pending (a full disk).
  if (std::fclose(file_.release()) != 0 && ok_) Fails(Step::kClose);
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

bool HeldOutput::Write(const char* bytes, std::size_t count) {
  const std::uint64_t held = size_;
  size_ += count;
  if (held < kInMemory) {
    const std::size_t room = kInMemory - static_cast<std::size_t>(held);
    const std::size_t part = count < room ? count : room;
    head_.Write(bytes, part);
    bytes += part;
    count -= part;
  }
  if (count == 0) return true;
  if (!spill_tried_) {
    spill_tried_ = true;
    spill_ = StreamOver(OpenSpillFile(), "w+b");
    if (spill_) {
      // Unbuffered: a write that fails then says that none of its bytes
      // count, where a buffered one would not say which got in.
      spilling_ = std::setvbuf(spill_.get(), nullptr, _IONBF, 0) == 0;
      spill_signal_ = SignalOfWrites(fileno(spill_.get()));
    }
  }
  if (spilling_ && Spill(bytes, count)) {
    in_spill_ += count;
    return true;
  }
  // The temporary file holds what it took whole; these bytes, and every
  // later one, follow it in memory.
  spilling_ = false;
  return tail_.Write(bytes, count);
}

bool HeldOutput::Spill(const char* bytes, std::size_t count) {
  const WriteSignalGuard guard(spill_signal_);
  std::FILE* file = spill_.get();
  for (std::size_t put = 0;;) {
    put += std::fwrite(bytes + put, 1, count - put, file);
    if (put == count) return true;
    // A signal cut the write short: the rest is written on.
    if (std::ferror(file) == 0 || errno != EINTR) return false;
    std::clearerr(file);
  }
}

bool HeldOutput::ReadSpill(ByteSink* sink) {
  if (std::fseek(spill_.get(), 0, SEEK_SET) != 0) {
    error_ = errno;
    return false;
  }
  for (std::uint64_t left = in_spill_; left != 0;) {
    const std::size_t want =
        left < kFileBlockSize ? static_cast<std::size_t>(left) : kFileBlockSize;
    const std::size_t got = ReadBlock(spill_.get(), block_.get(), want);
    if (got != want) {
      // Short without an error: no reason the system names.
      error_ = std::ferror(spill_.get()) != 0 ? errno : 0;
      return false;
    }
    if (sink != nullptr && !sink->Write(block_.get(), got)) return false;
    left -= got;
  }
  return true;
}

bool HeldOutput::Finish() {
  if (finished_) return true;
  if (in_spill_ != 0) {
    block_.reset(new (std::nothrow) char[kFileBlockSize]);
    if (!block_) {
      error_ = ENOMEM;
      return false;
    }
    // Read back once before the output is touched: a temporary file that
    // cannot be read fails here, not after the first bytes have landed.
    if (!ReadSpill(nullptr)) return false;
  }
  return finished_ = true;
}

bool HeldOutput::WriteTo(ByteSink& sink) {
  return Finish() && head_.WriteTo(sink) &&
         (in_spill_ == 0 || ReadSpill(&sink)) && tail_.WriteTo(sink);
}

}  // namespace leanobj
