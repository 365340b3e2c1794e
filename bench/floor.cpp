// The I/O floor of a rescale: what reading the input and replacing the
// output cost with no rewrite at all.
//   floor IN OUT
// Reads IN in 1 MiB blocks, writes each block as it is to a new file beside
// OUT, and renames that file over OUT: the same system calls a rescale
// makes, in the same order, so that a rescale's time over this one's is
// what the rewrite and the hand-over between threads add.
#include <cstdio>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace {

bool WriteAll(int fd, const char* bytes, std::size_t count) {
  while (count != 0) {
    const ssize_t put = write(fd, bytes, count);
    if (put <= 0) return false;
    bytes += put;
    count -= static_cast<std::size_t>(put);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: floor IN OUT\n");
    return 64;
  }
  const int in = open(argv[1], O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    std::perror(argv[1]);
    return 1;
  }
  const std::string out = argv[2];
  const std::string fresh = out + ".floor-" + std::to_string(getpid());
  const int fd =
      open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    std::perror(fresh.c_str());
    return 2;
  }
  static char block[1 << 20];
  bool ok = true;
  for (;;) {
    const ssize_t got = read(in, block, sizeof block);
    if (got < 0) ok = false;
    if (got <= 0) break;
    if (!WriteAll(fd, block, static_cast<std::size_t>(got))) {
      ok = false;
      break;
    }
  }
  close(in);
  if (close(fd) != 0) ok = false;
  if (!ok || std::rename(fresh.c_str(), out.c_str()) != 0) {
    std::perror(out.c_str());
    unlink(fresh.c_str());
    return 2;
  }
  return 0;
}
