// Every one of the 2^32 float bit patterns: its number text against
// snprintf("%.6g"), and that text read back against strtod. And every text
// of the reading's fast path, up to eight digits around a point, against
// strtod. Minutes on all cores, so it is built only with
// CORVALEN_EXHAUSTIVE_TEST (the README has the command); the normal suite
// checks binades and a sample.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CLibraryReference.h"
#include "TestFiles.h"
#include "leanobj/number/Numbers.h"

namespace {

using corvalen_test::BitsOf;
using corvalen_test::FloatOf;

struct Mismatches {
  std::atomic<std::uint64_t> text{0};
  std::atomic<std::uint64_t> read{0};
  std::mutex mutex;
  std::vector<std::string> first;  // the first few, for the report

  void Note(std::atomic<std::uint64_t>& count, const std::string& what) {
    if (count++ >= 10) return;
    const std::lock_guard<std::mutex> lock(mutex);
    first.push_back(what);
  }
};

void Check(std::uint64_t first, std::uint64_t last, Mismatches& mismatches) {
  char ours[leanobj::kCoordinateBufferSize + leanobj::kReadPadding];
  char note[128];
  for (std::uint64_t bits = first; bits < last; ++bits) {
    const float value = FloatOf(static_cast<std::uint32_t>(bits));
    std::memset(ours, 0, sizeof ours);
    const std::size_t n = leanobj::FormatCoordinate(value, ours);
    std::memset(ours + n, 0, leanobj::kReadPadding);
    const std::string reference = corvalen_test::ReferenceCoordinateText(value);
    if (reference != ours) {
      std::snprintf(note, sizeof note, "text 0x%08x: %s, not %s",
                    static_cast<unsigned>(bits), ours, reference.c_str());
      mismatches.Note(mismatches.text, note);
    }
    if (!std::isfinite(value)) continue;
    const char* p = ours;
    float read = 0;
    const bool ok = leanobj::ReadCoordinate(p, read);
    const float expected = static_cast<float>(std::strtod(ours, nullptr));
    // Zero of either sign reads as the text "0" does.
    if (!ok ||
        (BitsOf(read) != BitsOf(expected) && !(read == 0 && expected == 0))) {
      std::snprintf(note, sizeof note, "read %s: %.9g, not %.9g", ours,
                    static_cast<double>(read), static_cast<double>(expected));
      mismatches.Note(mismatches.read, note);
    }
  }
}

TEST(Exhaustive, EveryFloatsTextMatchesPrintfAndReadsBackAsStrtod) {
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  const std::uint64_t total = std::uint64_t(1) << 32;
  const std::uint64_t chunk = std::uint64_t(1) << 22;  // 1024 chunks
  const auto start = std::chrono::steady_clock::now();
  Mismatches mismatches;
  std::atomic<std::uint64_t> next{0};
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < threads; ++t)
    workers.emplace_back([&] {
      for (std::uint64_t at; (at = next.fetch_add(chunk)) < total;)
        Check(at, at + chunk, mismatches);
    });
  for (std::thread& worker : workers) worker.join();
  for (const std::string& what : mismatches.first) ADD_FAILURE() << what;
  EXPECT_EQ(mismatches.text.load(), 0u);
  EXPECT_EQ(mismatches.read.load(), 0u);
  const std::chrono::duration<double> took =
      std::chrono::steady_clock::now() - start;
  std::printf("all %llu floats on %u threads in %.0f s\n",
              static_cast<unsigned long long>(total), threads, took.count());
}

// The text of w / 10^f with f digits after the point: the whole part's
// digits ("0" at least), the point, and the fraction's, padded with NULs.
std::size_t ShortDecimalText(std::uint32_t w, int f, char* out) {
  char digits[10];
  int n = 0;
  for (std::uint32_t v = w; n < f || v != 0; v /= 10)
    digits[n++] = static_cast<char>('0' + v % 10);
  std::size_t at = 0;
  if (n == f) out[at++] = '0';
  for (int i = n - 1; i >= 0; --i) {
    if (i == f - 1) out[at++] = '.';
    out[at++] = digits[i];
  }
  std::memset(out + at, 0, leanobj::kReadPadding);
  return at;
}

// Every w below 10^8 with f of 1 to 7 digits after the point, with and
// without a '-': each text the reading's fast path takes, which multiplies
// by 10^-f rather than dividing.
TEST(Exhaustive, EveryShortDecimalReadsAsStrtod) {
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  const std::uint32_t total = 100000000;
  const std::uint32_t chunk = 1000000;
  const auto start = std::chrono::steady_clock::now();
  Mismatches mismatches;
  std::atomic<std::uint64_t> next{0};  // chunk index over f = 1 .. 7
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < threads; ++t)
    workers.emplace_back([&] {
      char text[17 + leanobj::kReadPadding];
      char note[128];
      for (std::uint64_t at; (at = next++) < 7u * (total / chunk);) {
        const int f = static_cast<int>(at / (total / chunk)) + 1;
        const std::uint32_t first =
            static_cast<std::uint32_t>(at % (total / chunk)) * chunk;
        text[0] = '-';
        for (std::uint32_t w = first; w < first + chunk; ++w) {
          const std::size_t n = ShortDecimalText(w, f, text + 1) + 1;
          for (const char* const from : {text + 1, text}) {  // +, then -
            const char* p = from;
            float read = 0;
            const bool ok = leanobj::ReadCoordinate(p, read);
            const float expected =
                static_cast<float>(std::strtod(from, nullptr));
            if (!ok || p != text + n || BitsOf(read) != BitsOf(expected)) {
              std::snprintf(note, sizeof note, "read %s: %.9g, not %.9g", from,
                            static_cast<double>(read),
                            static_cast<double>(expected));
              mismatches.Note(mismatches.read, note);
            }
          }
        }
      }
    });
  for (std::thread& worker : workers) worker.join();
  for (const std::string& what : mismatches.first) ADD_FAILURE() << what;
  EXPECT_EQ(mismatches.read.load(), 0u);
  const std::chrono::duration<double> took =
      std::chrono::steady_clock::now() - start;
  std::printf("all %llu short decimals on %u threads in %.0f s\n", 7ull * total,
              threads, took.count());
}

}  // namespace
