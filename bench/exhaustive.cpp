// Checks the number text against snprintf("%.6g") for every one of the 2^32
// float bit patterns, and reads each text back against strtod:
//   exhaustive [THREADS]
// Takes minutes; not part of the test suite.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "leanobj/LeanOBJ.h"
#include "leanobj/number/Numbers.h"

#include "tests/CLibraryReference.h"

namespace {

// Shared by the workers, hence atomic; main reads both counts after the joins.
std::atomic<std::uint64_t> text_mismatches{0};
std::atomic<std::uint64_t> read_mismatches{0};

// Checks the patterns in [first, last). The bounds are 64 bits wide because the last chunk ends at
// 2^32, which a 32-bit counter would wrap past without ever reaching.
void Check(std::uint64_t first, std::uint64_t last) {
  char ours[leanobj::kCoordinateBufferSize + leanobj::kReadPadding];
  for (std::uint64_t bits = first; bits < last; ++bits) {
    const auto b = static_cast<std::uint32_t>(bits);
    float value;
    std::memcpy(&value, &b, sizeof value);
    std::memset(ours, 0, sizeof ours);
    const std::size_t n = leanobj::FormatCoordinate(value, ours);
    // The zeros after the n text bytes end the string for the comparison and strtod, and are the
    // padding ReadCoordinate is given past the number.
    std::memset(ours + n, 0, leanobj::kReadPadding);
    const std::string reference = corvalen_test::ReferenceCoordinateText(value);
    // The counter rises only on a mismatch, and its old value limits the printing: the first ten
    // are shown, later ones just counted.
    if (reference != ours && text_mismatches++ < 10)
      std::fprintf(stderr, "text 0x%08x: %s != %s\n", b, ours, reference.c_str());
    if (std::isfinite(value)) {
      const char* p = ours;
      float read = 0;
      const bool ok = leanobj::ReadCoordinate(p, read);
      const float expected = static_cast<float>(std::strtod(ours, nullptr));
      // Comparing bytes makes the match exact to the last bit; the zero test then lets 0 and -0
      // pass as equal.
      if ((!ok || std::memcmp(&read, &expected, sizeof read) != 0) &&
          !(read == 0 && expected == 0) && read_mismatches++ < 10)
        std::fprintf(stderr, "read %s: %.9g != %.9g\n", ours, read, expected);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const unsigned threads =
      argc > 1 ? static_cast<unsigned>(std::atoi(argv[1]))
               : std::max(1u, std::thread::hardware_concurrency());
  const auto start = std::chrono::steady_clock::now();
  const std::uint64_t total = std::uint64_t(1) << 32;
  const std::uint64_t chunk = std::uint64_t(1) << 22;  // 1024 chunks
  std::atomic<std::uint64_t> next{0};
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < threads; ++t)
    workers.emplace_back([&] {
      // fetch_add hands each chunk of 2^22 patterns to one worker, so a free worker takes the next
      // one; the last starts at 0xFFC00000 and ends at 2^32.
      for (std::uint64_t at; (at = next.fetch_add(chunk)) < total;)
        Check(at, at + chunk);
    });
  for (std::thread& w : workers) w.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("checked all %llu floats on %u threads in %.0f s: %llu text and %llu read mismatches\n",
              static_cast<unsigned long long>(total), threads, seconds,
              static_cast<unsigned long long>(text_mismatches.load()),
              static_cast<unsigned long long>(read_mismatches.load()));
  return text_mismatches == 0 && read_mismatches == 0 ? 0 : 1;
}
