// What stands in for the Linux-only part of the POSIX file handling
// (FilesLinux.cpp) elsewhere, macOS first (FilesPlatform.h).
#include <fcntl.h>
#include <signal.h>

#include <cstdint>
#include <cstdio>

#include "FilesPlatform.h"

namespace leanobj {
namespace files {

// A thread's own pending signals cannot be told apart from the process's.
int PendingForThisThread(int) { return -1; }

// Without sigtimedwait (macOS); taken only once pending, and the signal of
// a write is the writing thread's own, which no other thread takes.
void TakePendingSignal(const sigset_t& set) {
  int taken;
  sigwait(&set, &taken);
}

#if defined(F_SETNOSIGPIPE)
bool KeepsPipeSignalAway(int fd) { return fcntl(fd, F_SETNOSIGPIPE, 1) == 0; }
#else
bool KeepsPipeSignalAway(int) { return false; }
#endif

int OpenUnnamedFile(const char*) { return -1; }

bool FlushesAtRenameOver(std::FILE*) { return false; }
void StartWriteback(std::FILE*, std::uint64_t, std::uint64_t) {}

Allocated AllocateKeepingSize(int, std::uint64_t) {
  return Allocated::kUnsupported;
}

bool MayBeCutTo(int, std::uint64_t, std::uint64_t) { return true; }

}  // namespace files
}  // namespace leanobj
