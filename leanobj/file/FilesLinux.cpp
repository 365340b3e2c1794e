// What the POSIX file handling (FilesPosix.cpp) has only on Linux
// (FilesPlatform.h); FilesPortable.cpp stands in for it elsewhere.
#include <fcntl.h>
#include <signal.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "FilesPlatform.h"

namespace leanobj {
namespace files {

// The kernel's SigPnd of the thread, beside its ShdPnd; -1 without /proc.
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

// Without waiting: a signal another thread took meanwhile is not waited
// for.
void TakePendingSignal(const sigset_t& set) {
  const timespec now{0, 0};
  while (sigtimedwait(&set, nullptr, &now) == -1 && errno == EINTR) {
  }
}

// Linux has no such flag for a descriptor.
bool KeepsPipeSignalAway(int) { return false; }

int OpenUnnamedFile(const char* folder) {
  return open(folder, O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
}

// ext2/3/4's auto_da_alloc; btrfs likewise. Where it does not (XFS, tmpfs,
// NFS), starting the writeback early would only bring the disk's work into
// the rescale.
bool FlushesAtRenameOver(std::FILE* file) {
  constexpr std::uint32_t kExtMagic = 0xEF53;
  constexpr std::uint32_t kBtrfsMagic = 0x9123683E;
  struct statfs info;
  if (fstatfs(fileno(file), &info) != 0) return false;
  // f_type is a signed word of the platform's size: compared as 32 bits.
  const auto type = static_cast<std::uint32_t>(info.f_type);
  return type == kExtMagic || type == kBtrfsMagic;
}

// What it cannot do leaves the writes as they are, and their errors are
// still reported by the writes and the close.
void StartWriteback(std::FILE* file, std::uint64_t offset,
                    std::uint64_t length) {
  sync_file_range(fileno(file), static_cast<off64_t>(offset),
                  static_cast<off64_t>(length), SYNC_FILE_RANGE_WRITE);
}

// So that a host killed while they are written leaves the file as long as
// it was. A full disk or quota refuses; any other answer (EOPNOTSUPP,
// ENOSYS: ramfs, NFSv3, FUSE) leaves the room to be made by writing.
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

bool MayBeCutTo(int fd, std::uint64_t size, std::uint64_t old_size) {
  if (size >= old_size) return true;
  const int seals = fcntl(fd, F_GET_SEALS);
  return seals == -1 || (seals & F_SEAL_SHRINK) == 0;
}

}  // namespace files
}  // namespace leanobj
