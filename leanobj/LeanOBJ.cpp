#include "LeanOBJ.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>

#include "FloatEnvironment.h"
#include "Store.h"

#if defined(__linux__)
#include <sys/mman.h>
#endif

std::vector<std::string> inOBJ;

namespace leanobj {
std::mutex store_mutex;
}  // namespace leanobj

namespace leanobj {
namespace {

// ---------------------------------------------------------------------------
// Files

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Files are opened untranslated: line ends are handled here, the same way on
// every platform (a Windows text-mode read would also stop at the byte 0x1A).
FilePtr OpenFile(const char* path, const char* mode) {
  return FilePtr(std::fopen(path, mode));
}

// Reading and writing go in large blocks: one system call per block, not
// per line.
constexpr std::size_t kIoBlockSize = std::size_t(1) << 20;

// ---------------------------------------------------------------------------
// Numbers

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}

bool IsDigit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

constexpr bool kBigEndianHost = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;

// "00" "01" ... "99", for writing two digits at a time.
struct DigitPairTable {
  char text[200];
  constexpr DigitPairTable() : text() {
    for (int i = 0; i < 100; ++i) {
      text[2 * i] = static_cast<char>('0' + i / 10);
      text[2 * i + 1] = static_cast<char>('0' + i % 10);
    }
  }
};
constexpr DigitPairTable kDigitPairTable;
constexpr const char* kDigitPairs = kDigitPairTable.text;

// For a run whose value lies outside the double range: true when it is too
// large (the read fails), false when it is too small (it reads as zero).
// Only the position of the first significant digit and the exponent matter.
bool RunOverflowsDouble(const char* p, const char* end) {
  if (p < end && (*p == '+' || *p == '-')) ++p;
  long magnitude = 0;  // decimal exponent of the first non-zero digit
  bool found = false;
  bool after_point = false;
  for (; p < end && (IsDigit(*p) || *p == '.'); ++p) {
    if (*p == '.') {
      after_point = true;
    } else if (!found) {
      if (*p != '0') found = true;
      if (after_point) --magnitude;
    } else if (!after_point) {
      ++magnitude;
    }
  }
  if (!found) return false;
  long exponent = 0;
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    const bool negative = p < end && *p == '-';
    if (p < end && (*p == '+' || *p == '-')) ++p;
    for (; p < end && IsDigit(*p); ++p)
      if (exponent < 100000) exponent = exponent * 10 + (*p - '0');
    if (negative) exponent = -exponent;
  }
  return magnitude + exponent > 0;
}

// Reads the run of decimal digits at p eight bytes at a time (SWAR), folding
// them into w (w * 10^n + value), and returns the end of the run. The text
// must hold kReadPadding readable bytes after its NUL.
constexpr std::uint64_t kPow10Int[9] = {1,      10,      100,      1000,     10000,
                                        100000, 1000000, 10000000, 100000000};

inline const char* AccumulateDigits(const char* p, std::uint64_t& w) {
  for (;;) {
    std::uint64_t bytes;
    std::memcpy(&bytes, p, sizeof bytes);
    if constexpr (kBigEndianHost) bytes = __builtin_bswap64(bytes);
    // Digits become 0..9 with a clear high nibble; any other byte has a set
    // high nibble here or after adding 6. Carries run only towards later
    // bytes, past the first non-digit, so the count of digits before it
    // is exact.
    const std::uint64_t x = bytes ^ 0x3030303030303030ull;
    const std::uint64_t not_digit =
        (x | (x + 0x0606060606060606ull)) & 0xF0F0F0F0F0F0F0F0ull;
    const int n = not_digit == 0 ? 8 : __builtin_ctzll(not_digit) / 8;
    if (n == 0) return p;
    // Move the n digits to the top bytes: the zero bytes below are leading
    // zeros. Then fold pairs, quads and the two halves.
    std::uint64_t v = x << (8 * (8 - n));
    v = (v * 10) + (v >> 8);
    v = (((v & 0x000000FF000000FFull) * (100 + (1000000ull << 32))) +
         (((v >> 16) & 0x000000FF000000FFull) * (1 + (10000ull << 32)))) >>
        32;
    w = w * kPow10Int[n] + static_cast<std::uint32_t>(v);
    p += n;
    if (n < 8) return p;
  }
}

// Exact doubles 10^0 .. 10^22, for the fast path of ReadCoordinate.
constexpr double kExactPowersOf10[] = {
    1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
    1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// ---------------------------------------------------------------------------
// "%.6g" of a float, exactly: the float's value m * 2^e is brought to six
// digits, q * 10^(k-5), with integer arithmetic, so rounding sees the exact
// value (to nearest, ties to even). Values from 1e-12 to below 1e6 take a
// 64-bit path; the rest go through a small fixed-size big number.

constexpr int kDigits = 6;
constexpr std::uint64_t kLowest6 = 100000;   // 10^5
constexpr std::uint64_t kBeyond6 = 1000000;  // 10^6

// floor(m * 2^e * 10^s) and whether the rest rounds it up.
struct Scaled {
  std::uint64_t floor;
  bool round_up;
};

// Unsigned integer of 192 bits, little-endian 32-bit limbs: enough for every
// product below (at most about 2^140).
struct BigNum {
  static constexpr int kLimbs = 6;
  std::uint32_t limb[kLimbs] = {};

  explicit BigNum(std::uint32_t value) { limb[0] = value; }

  void MultiplyBy(std::uint32_t factor) {
    std::uint64_t carry = 0;
    for (std::uint32_t& l : limb) {
      carry += static_cast<std::uint64_t>(l) * factor;
      l = static_cast<std::uint32_t>(carry);
      carry >>= 32;
    }
  }
  void MultiplyByPow5(int n) {
    for (; n >= 13; n -= 13) MultiplyBy(1220703125u);  // 5^13
    std::uint32_t rest = 1;
    while (n-- > 0) rest *= 5;
    MultiplyBy(rest);
  }
  void ShiftLeft(int bits) {
    const int words = bits / 32;
    const int part = bits % 32;
    for (int i = kLimbs - 1; i >= 0; --i) {
      const int from = i - words;
      std::uint32_t value = from >= 0 ? limb[from] << part : 0;
      if (part != 0 && from - 1 >= 0) value |= limb[from - 1] >> (32 - part);
      limb[i] = value;
    }
  }
  void Subtract(const BigNum& other) {  // *this >= other
    std::int64_t borrow = 0;
    for (int i = 0; i < kLimbs; ++i) {
      const std::int64_t d =
          static_cast<std::int64_t>(limb[i]) - other.limb[i] - borrow;
      borrow = d < 0;
      limb[i] = static_cast<std::uint32_t>(d + (borrow << 32));
    }
  }
  void Add(const BigNum& other) {
    std::uint64_t carry = 0;
    for (int i = 0; i < kLimbs; ++i) {
      carry += static_cast<std::uint64_t>(limb[i]) + other.limb[i];
      limb[i] = static_cast<std::uint32_t>(carry);
      carry >>= 32;
    }
  }
  friend int Compare(const BigNum& a, const BigNum& b) {
    for (int i = kLimbs - 1; i >= 0; --i)
      if (a.limb[i] != b.limb[i]) return a.limb[i] < b.limb[i] ? -1 : 1;
    return 0;
  }
};

constexpr std::uint64_t kPow5Small[18] = {
    1ull,           5ull,           25ull,           125ull,
    625ull,         3125ull,        15625ull,        78125ull,
    390625ull,      1953125ull,     9765625ull,      48828125ull,
    244140625ull,   1220703125ull,  6103515625ull,   30517578125ull,
    152587890625ull, 762939453125ull};

// Every finite non-zero float lands here with -33 <= s <= 50 and the
// result below 10^7.
inline Scaled ScaleExactly(std::uint32_t m, int e, int s) {
  if (s >= 0 && s < 18) {  // m * 5^s < 2^64
    const std::uint64_t num = m * kPow5Small[s];
    const int shift = e + s;
    if (shift >= 0) return {num << shift, false};
    const int right = -shift;
    if (right < 64) {
      const std::uint64_t q = num >> right;
      const std::uint64_t rest = num - (q << right);
      const std::uint64_t half = std::uint64_t(1) << (right - 1);
      return {q, rest > half || (rest == half && (q & 1) != 0)};
    }
  }
  // num / den = m * 2^e * 10^s exactly.
  BigNum num(m);
  BigNum den(1);
  const int five_power = s >= 0 ? s : -s;
  (s >= 0 ? num : den).MultiplyByPow5(five_power);
  const int two_power = e + s;
  if (two_power >= 0)
    num.ShiftLeft(two_power);
  else
    den.ShiftLeft(-two_power);

  // A double estimate of the quotient is off by at most one either way;
  // exact comparisons settle it.
  const double estimate =
      std::ldexp(static_cast<double>(m), e) * std::pow(10.0, s);
  std::uint64_t q = static_cast<std::uint64_t>(estimate);
  BigNum product = den;
  product.MultiplyBy(static_cast<std::uint32_t>(q));
  while (Compare(product, num) > 0) {
    product.Subtract(den);
    --q;
  }
  BigNum rest = num;
  rest.Subtract(product);
  while (Compare(rest, den) >= 0) {
    rest.Subtract(den);
    ++q;
  }
  BigNum twice = rest;
  twice.Add(rest);
  const int c = Compare(twice, den);
  return {q, c > 0 || (c == 0 && (q & 1) != 0)};
}

// The doubles nearest to 10^-46 .. 10^39: a first guess at a float's
// decimal exponent, checked exactly afterwards.
constexpr int kPow10Lowest = -46;
constexpr double kPow10Guess[] = {
    1e-46, 1e-45, 1e-44, 1e-43, 1e-42, 1e-41, 1e-40, 1e-39, 1e-38, 1e-37, 1e-36,
    1e-35, 1e-34, 1e-33, 1e-32, 1e-31, 1e-30, 1e-29, 1e-28, 1e-27, 1e-26, 1e-25,
    1e-24, 1e-23, 1e-22, 1e-21, 1e-20, 1e-19, 1e-18, 1e-17, 1e-16, 1e-15, 1e-14,
    1e-13, 1e-12, 1e-11, 1e-10, 1e-9, 1e-8, 1e-7, 1e-6, 1e-5, 1e-4, 1e-3, 1e-2,
    1e-1, 1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12,
    1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22, 1e23, 1e24,
    1e25, 1e26, 1e27, 1e28, 1e29, 1e30, 1e31, 1e32, 1e33, 1e34, 1e35, 1e36,
    1e37, 1e38, 1e39};

std::size_t CopyText(std::string_view text, char* out) {
  std::memcpy(out, text.data(), text.size());
  return text.size();
}

// The conversions, inlined into the vertex line rewrite where they run
// millions of times; FormatCoordinate and ReadCoordinate below wrap them.
[[gnu::always_inline]] inline std::size_t FormatCoordinateInline(float value,
                                                                char* out) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  const bool negative = (bits >> 31) != 0;
  const std::uint32_t biased = (bits >> 23) & 0xFF;
  const std::uint32_t fraction = bits & 0x7FFFFF;

  if (biased == 0xFF) {
    if (fraction != 0) return CopyText("NaN", out);
    return CopyText(negative ? "-Infinity" : "Infinity", out);
  }
  if (biased == 0 && fraction == 0) return CopyText("0", out);

  const std::uint32_t m = biased == 0 ? fraction : (fraction | 0x800000);
  const int e = biased == 0 ? -149 : static_cast<int>(biased) - 150;

  // k = floor(log10 |v|): guessed from the binary exponent and a table of
  // powers of ten, then settled exactly by the six-digit quotient itself.
  const int bit_length = 32 - __builtin_clz(m);
  const int b = e + bit_length - 1;  // |v| lies in [2^b, 2^(b+1))
  int k = (b * 78913) >> 18;         // floor(b * log10(2)): k or k - 1
  const double magnitude = std::fabs(static_cast<double>(value));
  if (magnitude >= kPow10Guess[k + 1 - kPow10Lowest]) ++k;
  Scaled scaled = ScaleExactly(m, e, kDigits - 1 - k);
  if (scaled.floor >= kBeyond6) {
    ++k;
    scaled = ScaleExactly(m, e, kDigits - 1 - k);
  } else if (scaled.floor < kLowest6) {
    --k;
    scaled = ScaleExactly(m, e, kDigits - 1 - k);
  }
  std::uint64_t q = scaled.floor + (scaled.round_up ? 1 : 0);
  if (q == kBeyond6) {  // rounding carried into a seventh digit
    q = kLowest6;
    ++k;
  }

  // Six digits, written as three pairs; copied out in whole 8-byte words
  // (the output buffer has room for the overshoot).
  char digits[16];
  const auto q32 = static_cast<std::uint32_t>(q);
  std::memcpy(digits, kDigitPairs + 2 * (q32 / 10000), 2);
  std::memcpy(digits + 2, kDigitPairs + 2 * (q32 / 100 % 100), 2);
  std::memcpy(digits + 4, kDigitPairs + 2 * (q32 % 100), 2);
  std::memset(digits + kDigits, '0', sizeof digits - kDigits);
  int significant = kDigits;
  while (digits[significant - 1] == '0') --significant;  // digits[0] != '0'

  char* p = out;
  *p = '-';
  p += negative;
  if (k >= -4 && k < kDigits) {
    if (k >= 0) {
      std::memcpy(p, digits, 8);
      p += k + 1;
      if (significant > k + 1) {
        *p = '.';
        std::memcpy(p + 1, digits + k + 1, 8);
        p += 1 + significant - (k + 1);
      }
    } else {
      std::memcpy(p, "0.000000", 8);  // "0." and up to three zeros
      p += 1 - k;
      std::memcpy(p, digits, 8);
      p += significant;
    }
  } else {
    *p++ = digits[0];
    if (significant > 1) {
      *p = '.';
      std::memcpy(p + 1, digits + 1, 8);
      p += significant;
    }
    *p++ = 'e';
    *p++ = k < 0 ? '-' : '+';
    const int magnitude = k < 0 ? -k : k;  // at most 45 for a float
    std::memcpy(p, kDigitPairs + 2 * magnitude, 2);
    p += 2;
  }
  return static_cast<std::size_t>(p - out);
}

[[gnu::always_inline]] inline bool ReadCoordinateInline(const char*& pos,
                                                       float& value) {
  const char* p = pos;
  while (IsSpace(*p)) ++p;
  const char* const run = p;

  // One pass over the run collects its digits as an integer w, the count of
  // digits, and the decimal exponent. The text ends in a NUL, which belongs
  // to no number, so no bound needs checking.
  const bool negative = *p == '-';
  if (*p == '+' || *p == '-') ++p;
  std::uint64_t w = 0;  // wraps beyond 19 digits; then unused
  const char* const int_start = p;
  p = AccumulateDigits(p, w);
  int digit_count = static_cast<int>(p - int_start);
  int exponent = 0;
  if (*p == '.') {
    const char* const fraction_start = ++p;
    p = AccumulateDigits(p, w);
    exponent = -static_cast<int>(p - fraction_start);
    digit_count -= exponent;
  }
  if (digit_count == 0) {  // a sign or a point alone: no number
    pos = p;
    return false;
  }
  // The exponent marker and its sign belong to the run even without digits;
  // then they add nothing ("1e" reads 1).
  if (*p == 'e' || *p == 'E') {
    ++p;
    const bool negative_exponent = *p == '-';
    if (*p == '+' || *p == '-') ++p;
    int e = 0;
    for (; IsDigit(*p); ++p)
      if (e < 100000) e = e * 10 + (*p - '0');
    exponent += negative_exponent ? -e : e;
  }
  pos = p;
  double converted;
  if (w == 0 && digit_count <= 19) {
    converted = 0;
  } else if (digit_count <= 19 && w <= (std::uint64_t(1) << 53) &&
             exponent >= -22 && exponent <= 22) {
    // w and 10^|exponent| are exact doubles: one IEEE multiply or divide
    // gives the correctly rounded value (Clinger's fast path).
    converted = exponent < 0 ? static_cast<double>(w) / kExactPowersOf10[-exponent]
                             : static_cast<double>(w) * kExactPowersOf10[exponent];
  } else {
    // Everything else: from_chars, correctly rounded and locale-free. It
    // takes no leading "+".
    const char* digits = *run == '+' ? run + 1 : run;
    const auto result =
        std::from_chars(digits, p, converted, std::chars_format::general);
    if (result.ec == std::errc::invalid_argument) return false;
    if (result.ec == std::errc::result_out_of_range) {
      if (RunOverflowsDouble(run, result.ptr)) return false;
      converted = 0;
    }
    converted = std::fabs(converted);
  }
  // Narrowing the correctly rounded double (not converting the decimal
  // straight to float) is the rule; the two differ near float midpoints.
  const float magnitude = static_cast<float>(converted);
  value = negative ? -magnitude : magnitude;
  return true;
}

}  // namespace

std::size_t FormatCoordinate(float value, char* out) {
  return FormatCoordinateInline(value, out);
}

bool ReadCoordinate(const char*& pos, float& value) {
  return ReadCoordinateInline(pos, value);
}

}  // namespace leanobj

std::string LeanRewriteVertexLine(std::string_view line, float scale) {
  // The reads want NULs after the line: a copy on the stack for the usual
  // short line, on the heap for a long one.
  constexpr std::size_t kPad = leanobj::kReadPadding;
  char local[256];
  std::string long_line;
  const char* p;
  if (line.size() + kPad <= sizeof local) {
    std::memcpy(local, line.data(), line.size());
    std::memset(local + line.size(), '\0', kPad);
    p = local;
  } else {
    long_line.reserve(line.size() + kPad);
    long_line.assign(line.data(), line.size());
    long_line.append(kPad, '\0');
    p = long_line.c_str();
  }
  // The marker (the "v") is read as one character and not used.
  while (leanobj::IsSpace(*p)) ++p;
  if (*p != '\0') ++p;

  // A coordinate the line does not supply is 0; after the first unreadable
  // number nothing more of the line is read.
  float xyz[3] = {0.0f, 0.0f, 0.0f};
  for (float& coordinate : xyz)
    if (!leanobj::ReadCoordinateInline(p, coordinate)) break;

  if (scale > 0.0f) {
    // The double product of two floats is exact, so one rounding to float
    // follows, whatever precision the FPU keeps.
    for (float& coordinate : xyz)
      coordinate = static_cast<float>(static_cast<double>(scale) * coordinate);
  }

  char text[2 + 3 * leanobj::kCoordinateBufferSize];
  char* o = text;
  *o++ = 'v';
  for (const float coordinate : xyz) {
    *o++ = ' ';
    o += leanobj::FormatCoordinateInline(coordinate, o);
  }
  return std::string(text, static_cast<std::size_t>(o - text));
}

namespace leanobj {
namespace {

// The size of an opened file, or -1 when it cannot be told (a pipe, a file
// beyond the range of long). Returns false only when the file cannot be
// put back at its start, since reading on would then lose lines.
bool TellFileSize(std::FILE* file, long& size) {
  size = -1;
  if (std::fseek(file, 0, SEEK_END) != 0) return true;
  size = std::ftell(file);
  return std::fseek(file, 0, SEEK_SET) == 0;
}

// A guess at the line count from the first block, so the store is sized
// once instead of being copied as it doubles. Reserved but unused capacity
// is never touched, so it costs address space, not memory.
std::size_t EstimateLineCount(long file_size, std::string_view first_block) {
  if (file_size <= 0 || first_block.empty()) return 0;
  std::size_t lines = 1;
  for (const char c : first_block) lines += c == '\n';
  const double per_byte =
      static_cast<double>(lines) / static_cast<double>(first_block.size());
  const double estimate = per_byte * static_cast<double>(file_size) * 1.1 + 16;
  const double most = static_cast<double>(file_size) + 2;  // lines >= 1 byte
  return static_cast<std::size_t>(estimate < most ? estimate : most);
}

// The store of a large model spans hundreds of megabytes that are written
// once, front to back; large pages cut the page faults of filling it by a
// factor of 512. Only a hint, and only where the system takes it.
void AdviseHugePages(void* start, std::size_t size) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t kHugePage = std::uintptr_t(2) << 20;
  if (size < 4 * kHugePage) return;
  const auto begin = (reinterpret_cast<std::uintptr_t>(start) + kHugePage - 1) &
                     ~(kHugePage - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(start) + size) &
                   ~(kHugePage - 1);
  if (end > begin)
    madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)start;
  (void)size;
#endif
}

void ReleaseStore() { std::vector<std::string>().swap(inOBJ); }

}  // namespace

bool ReadOBJ(const char* path, float scale, LineEnds ends) {
  inOBJ.clear();
  if (path == nullptr) return false;
  try {
    FilePtr file = OpenFile(path, "rb");
    if (!file) return false;
    long file_size = -1;
    if (!TellFileSize(file.get(), file_size)) return false;
    std::unique_ptr<char[]> block(new char[kIoBlockSize]);

    inOBJ.emplace_back(kHeaderLine);
    LineSplitter splitter(ends);
    auto store_line = [scale](std::string_view line) {
      if (IsVertexLine(line))
        inOBJ.push_back(LeanRewriteVertexLine(line, scale));
      else
        inOBJ.emplace_back(line);
    };
    bool first = true;
    for (;;) {
      const std::size_t got =
          std::fread(block.get(), 1, kIoBlockSize, file.get());
      if (got == 0) break;
      const std::string_view data(block.get(), got);
      if (first) {
        first = false;
        try {
          inOBJ.reserve(EstimateLineCount(file_size, data));
          AdviseHugePages(inOBJ.data(), inOBJ.capacity() * sizeof(std::string));
        } catch (const std::exception&) {
          // Only a guess: without it the store grows as it goes.
        }
      }
      splitter.Feed(data, store_line);
      if (got < kIoBlockSize) break;
    }
    // A read error part way must not pass for a short model.
    if (std::ferror(file.get())) {
      ReleaseStore();
      return false;
    }
    splitter.Finish(store_line);
    return true;
  } catch (...) {
    ReleaseStore();
    return false;
  }
}

bool WriteOBJ(const char* path, LineEnds ends) {
  if (inOBJ.empty() || path == nullptr) return false;
  try {
    std::unique_ptr<char[]> block(new char[kIoBlockSize]);
    FilePtr file = OpenFile(path, "wb");
    if (!file) return false;
    // The lines are gathered into large blocks here, so the stream itself
    // needs no buffer of its own.
    std::setvbuf(file.get(), nullptr, _IONBF, 0);

    const std::string_view line_end = LineEndText(ends);
    std::size_t used = 0;
    bool ok = true;
    auto flush = [&] {
      if (used != 0 &&
          std::fwrite(block.get(), 1, used, file.get()) != used)
        ok = false;
      used = 0;
    };
    for (const std::string& line : inOBJ) {
      const std::size_t need = line.size() + line_end.size();
      if (used + need > kIoBlockSize) {
        flush();
        if (!ok) break;
        if (need > kIoBlockSize) {  // a line longer than a block goes as is
          if (std::fwrite(line.data(), 1, line.size(), file.get()) !=
              line.size()) {
            ok = false;
            break;
          }
          std::memcpy(block.get(), line_end.data(), line_end.size());
          used = line_end.size();
          continue;
        }
      }
      std::memcpy(block.get() + used, line.data(), line.size());
      used += line.size();
      std::memcpy(block.get() + used, line_end.data(), line_end.size());
      used += line_end.size();
    }
    if (ok) flush();
    // Closing can report what an earlier write left pending (a full disk).
    if (std::fclose(file.release()) != 0) ok = false;
    if (!ok) return false;
    inOBJ.clear();
    return true;
  } catch (...) {
    ReleaseStore();
    return false;
  }
}

}  // namespace leanobj

bool LeanReadOBJ(const char* path, float scale) {
  const std::lock_guard<std::mutex> lock(leanobj::store_mutex);
  const leanobj::DefaultFloatEnvironment float_environment;
  return leanobj::ReadOBJ(path, leanobj::Fenced(scale),
                          leanobj::kPlatformLineEnds);
}

bool LeanWriteOBJ(const char* path) {
  const std::lock_guard<std::mutex> lock(leanobj::store_mutex);
  return leanobj::WriteOBJ(path, leanobj::kPlatformLineEnds);
}
