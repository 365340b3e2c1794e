// Many small rescales in one process, as a host that rescales one model
// after another calls the library, against a loop in one process that does
// the same I/O per call and no rewrite.
//   small_models LIBRARY IN OUT [CALLS] [ROUNDS]      (defaults 10000 and 7)
// Each round times CALLS calls of ScaleOBJModel(IN, 2.5, OUT), then CALLS
// turns of the I/O loop: open IN and read it in 1 MiB blocks, create a new
// file beside OUT, write what was read, close it and rename it over OUT.
// The two alternate round by round, the first one alternating too, so that
// a busy machine slows both alike. Prints one line per round and the
// medians: seconds per CALLS calls for each, and their ratio.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/SameIo.h"
#include "tools/PluginLibrary.h"

namespace {

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr,
                 "usage: small_models LIBRARY IN OUT [CALLS] [ROUNDS]\n");
    return 64;
  }
  const char* const in = argv[2];
  const std::string out = argv[3];
  const long calls = argc > 4 ? std::atol(argv[4]) : 10000;
  const int rounds = argc > 5 ? std::atoi(argv[5]) : 7;
  corvalen::PluginLibrary library(argv[1]);
  const auto scale = library.Find<corvalen::ScaleOBJModelFn>("ScaleOBJModel");
  if (scale == nullptr) {
    std::fprintf(stderr, "small_models: cannot load %s\n", argv[1]);
    return 1;
  }
  std::vector<char> block(std::size_t(1) << 20);
  using Clock = std::chrono::steady_clock;
  auto time = [&](bool rescale) {
    const Clock::time_point start = Clock::now();
    for (long i = 0; i < calls; ++i) {
      const bool ok = rescale ? scale(in, 2.5, out.c_str()) == 0.0f
                              : corvalen_bench::CopyBesideAndRename(
                                    in, out, ".small-", block);
      if (!ok) {
        std::fprintf(stderr, "small_models: a %s call failed\n",
                     rescale ? "rescale" : "same-I/O");
        std::exit(1);
      }
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  std::vector<double> ours, io, ratios;
  for (int round = 0; round < rounds; ++round) {
    double a, b;
    if (round % 2 == 0) {
      a = time(true);
      b = time(false);
    } else {
      b = time(false);
      a = time(true);
    }
    ours.push_back(a);
    io.push_back(b);
    ratios.push_back(a / b);
    std::printf("round %d: rescale %.3f s, same I/O %.3f s, %.2fx\n", round, a,
                b, a / b);
  }
  std::printf(
      "median: rescale %.3f s, same I/O %.3f s, %.2fx (median of the "
      "rounds' ratios %.2fx)\n",
      Median(ours), Median(io), Median(ours) / Median(io), Median(ratios));
  return 0;
}
