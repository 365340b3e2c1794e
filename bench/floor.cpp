// The I/O floor of a rescale: what reading the input and replacing the
// output cost with no rewrite at all.
//   floor IN OUT
// Reads IN in 1 MiB blocks, writes each block as it is to a new file beside
// OUT, and renames that file over OUT: the same system calls a rescale
// makes, in the same order, so that a rescale's time over this one's is
// what the rewrite and the hand-over between threads add.
#include <cstdio>
#include <vector>

#include "bench/SameIo.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: floor IN OUT\n");
    return 64;
  }
  std::vector<char> block(std::size_t(1) << 20);
  if (!corvalen_bench::CopyBesideAndRename(argv[1], argv[2], ".floor-",
                                           block)) {
    std::perror(argv[2]);
    return 2;
  }
  return 0;
}
