// The I/O a rescale does, without the rewrite: shared by the floor program
// and the many-small-models loop, so both time the same system calls.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace corvalen_bench {

inline bool WriteAll(int fd, const char* bytes, std::size_t count) {
  while (count != 0) {
    const ssize_t put = write(fd, bytes, count);
    if (put <= 0) return false;
    bytes += put;
    count -= static_cast<std::size_t>(put);
  }
  return true;
}

// Reads `in_path` in blocks of `block`'s size, writes each block as it is to
// a new file beside `out` (named `out` + `tag` + the process id), and
// renames that file over `out`: the system calls a rescale makes, in the
// same order. False, with no new file left, when any step fails.
inline bool CopyBesideAndRename(const char* in_path, const std::string& out,
                                const char* tag, std::vector<char>& block) {
  const int in = open(in_path, O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  const std::string fresh = out + tag + std::to_string(getpid());
  const int fd =
      open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    close(in);
    return false;
  }
  bool ok = true;
  for (;;) {
    const ssize_t got = read(in, block.data(), block.size());
    if (got < 0) ok = false;
    if (got <= 0) break;
    if (!WriteAll(fd, block.data(), static_cast<std::size_t>(got))) {
      ok = false;
      break;
    }
  }
  close(in);
  if (close(fd) != 0) ok = false;
  if (!ok || std::rename(fresh.c_str(), out.c_str()) != 0) {
    unlink(fresh.c_str());
    return false;
  }
  return true;
}

}  // namespace corvalen_bench
