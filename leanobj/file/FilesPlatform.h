// The contract each platform's half of the file handling keeps
// (FilesPosix.cpp, FilesWindows.cpp: one is compiled per build), declared
// once so that the compiler checks both against it: how a file is opened,
// told apart and turned into a stream, which signal a write may raise and
// how the host is kept from it, the unnamed temporary file, and how a file
// on disk is given room, cut and handed to the disk. Each also defines
// Files.h's SizeOf, TellFile, SeekFile and RemoveFile. Files.cpp holds what
// both share: opening the input, the sink's writes and the held output.
#pragma once

#include <cstdint>
#include <cstdio>

#include "Files.h"

#if !defined(_WIN32)
#include <signal.h>
#endif

namespace leanobj {
namespace files {

// --- Each platform's ---

// The file `path` opened for reading, untranslated and close-on-exec; a
// FIFO `without_waiting` opens without waiting for its writer. -1, errno
// set, when it cannot be (EISDIR for a folder where the system says no
// more than EACCES).
int OpenForReading(const char* path, bool without_waiting);

// Reads of `fd` wait for data again; false when they cannot be made to.
bool Block(int fd);

std::FILE* StreamOf(int fd, const char* mode);
void CloseDescriptor(int fd);

// False for a folder; otherwise fills `identity` as far as it can be told.
bool Identify(int fd, FileIdentity& identity);

// The signal a write to `fd` may raise whose default action ends the host,
// or 0 (always, where writes raise none).
int SignalOfWrites(int fd);

// The same for a regular file this call made, whose kind needs no asking.
int SignalOfFileWrites();

// An unnamed temporary file for the caller alone, gone when closed; -1 when
// none can be had.
int OpenSpillFile();

// Whether the file system of `file` writes a new file out at the rename
// that puts it over an existing one (OutputFile::StartWritebackAsWritten).
bool FlushesAtRenameOver(std::FILE* file);

// Asks the system to start writing `length` bytes of `file` from `offset`
// to disk, without waiting; only a request, which may do nothing.
void StartWriteback(std::FILE* file, std::uint64_t offset,
                    std::uint64_t length);

// Room for `size` bytes from the start of the file `fd`, its content kept
// (OutputFile::Reserve): false, with errno set, only when the room cannot
// be had.
bool ReserveRoom(int fd, std::uint64_t size);

// Ends the file `fd` after its first `size` bytes; false, errno set, when
// it cannot be.
bool CutAt(int fd, std::uint64_t size);

#if defined(_WIN32)

// No signal is raised by a write on Windows.
class WriteSignalGuard {
 public:
  explicit WriteSignalGuard(int) {}
};

#else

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
  explicit WriteSignalGuard(int signal);
  ~WriteSignalGuard();
  WriteSignalGuard(const WriteSignalGuard&) = delete;
  WriteSignalGuard& operator=(const WriteSignalGuard&) = delete;

 private:
  // Whether the failed write left a signal of its own pending here.
  bool RaisedByTheWrite() const;
  bool IsPending() const;
  int signal_;
  int caller_errno_ = 0;
  bool pending_before_ = false;
  int here_before_ = 0;  // PendingForThisThread before the write
  sigset_t set_{};
  sigset_t old_{};
};

// --- The POSIX builds': Linux's (FilesLinux.cpp) or, elsewhere, what
// stands in for it (FilesPortable.cpp) ---

// Whether `signal` is pending for this thread itself (1) or not (0), apart
// from what is pending for the whole process; -1 where it cannot be told.
int PendingForThisThread(int signal);

// Takes the signal of `set`, pending for this thread, without leaving it
// to wait for one another thread took meanwhile where the system can.
void TakePendingSignal(const sigset_t& set);

// Whether the pipe or socket `fd` was told not to raise SIGPIPE, where
// the system lets a descriptor be told.
bool KeepsPipeSignalAway(int fd);

// An unnamed file (0600) in `folder`, where the system makes them; -1
// otherwise.
int OpenUnnamedFile(const char* folder);

// How asking the system to allocate a file's blocks went.
enum class Allocated { kYes, kRefused, kUnsupported };

// Allocates the first `size` bytes of `fd` without changing its length,
// where the system can.
Allocated AllocateKeepingSize(int fd, std::uint64_t size);

// Whether the file may be cut from `old_size` bytes to `size`: a host's
// sealed file (memfd_create, F_SEAL_SHRINK) may not, and would keep its old
// tail behind the new content.
bool MayBeCutTo(int fd, std::uint64_t size, std::uint64_t old_size);

#endif

}  // namespace files
}  // namespace leanobj
