// Writing a coordinate: the "%.6g" text of a float from its six-digit
// decimal (SixDigits-inl.h), in fixed or exponent notation, and the texts of
// zero, the infinities and NaN. Included by one unit only
// (line/VertexLine.cpp).
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "SixDigits-inl.h"

namespace leanobj {
namespace detail {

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
inline constexpr DigitPairTable kDigitPairTable;
inline constexpr const char* kDigitPairs = kDigitPairTable.text;

inline std::size_t CopyText(std::string_view text, char* out) {
  std::memcpy(out, text.data(), text.size());
  return text.size();
}

inline constexpr bool kBigEndianOutput = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;

// Writes the eight bytes of `word` to `out`, its lowest byte first.
[[gnu::always_inline]] inline void StoreBytes(char* out, std::uint64_t word) {
  if constexpr (kBigEndianOutput) word = __builtin_bswap64(word);
  std::memcpy(out, &word, sizeof word);
}

// The pair of digits `i` (below 100) from kDigitPairs as a 16-bit value
// whose lower byte is the first digit, whatever the host's byte order.
[[gnu::always_inline]] inline std::uint64_t DigitPairBytes(std::uint64_t i) {
  std::uint16_t pair;
  std::memcpy(&pair, kDigitPairs + 2 * i, sizeof pair);
  if constexpr (kBigEndianOutput) pair = __builtin_bswap16(pair);
  return pair;
}

// ceil(2^32 / 10^4): q * this has q / 10^4 in its top 32 bits and the rest
// as a binary fraction in its low 32 bits, from which each multiply by 100
// lifts the next pair into the top bits. Exact for every q < 10^6 (all of
// them checked by the tests), with no division.
inline constexpr std::uint64_t kReciprocal10000 = 429497;
inline constexpr std::uint64_t kLow32 = 0xFFFFFFFFull;
inline constexpr std::uint64_t kAsciiZeroBytes = 0x3030303030303030ull;
inline constexpr std::uint64_t kTopTwoBytes = 0xFFFF000000000000ull;

// The six decimal digits of q < 10^6 as ASCII, the first digit in the
// lowest byte, followed by two '0' bytes. Built in a register, not in
// memory: a text written in pieces and read back as one word would stall
// the load on the stores.
[[gnu::always_inline]] inline std::uint64_t SixDigitBytes(std::uint32_t q) {
  std::uint64_t y = q * kReciprocal10000;
  const std::uint64_t first = DigitPairBytes(y >> 32);
  y = (y & kLow32) * 100;
  const std::uint64_t second = DigitPairBytes(y >> 32);
  y = (y & kLow32) * 100;
  const std::uint64_t third = DigitPairBytes(y >> 32);
  return first | (second << 16) | (third << 32) |
         (kAsciiZeroBytes & kTopTwoBytes);
}

// The number of digits of SixDigitBytes' word up to its last non-zero one.
[[gnu::always_inline]] inline int SignificantDigits(std::uint64_t digit_bytes) {
  const std::uint64_t values = digit_bytes ^ kAsciiZeroBytes;  // != 0
  return (63 - __builtin_clzll(values)) / 8 + 1;
}

[[gnu::always_inline]] inline std::size_t FormatCoordinateInline(float value,
                                                                 char* out) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  const bool negative = (bits >> 31) != 0;
  const std::uint32_t biased = (bits >> 23) & 0xFF;
  const std::uint32_t fraction = bits & 0x7FFFFF;

  std::uint32_t m = fraction | 0x800000;
  int e = static_cast<int>(biased) - 150;
  // One test lets normal numbers by; zero and subnormals have the biased
  // exponent 0, infinities and NaN 0xFF.
  if (__builtin_expect(biased - 1 >= 0xFE, 0)) {
    if (biased == 0xFF) {
      if (fraction != 0) return CopyText("NaN", out);
      return CopyText(negative ? "-Infinity" : "Infinity", out);
    }
    if (fraction == 0) return CopyText("0", out);
    m = fraction;
    e = -149;
  }

  const SixDigitDecimal decimal =
      ToSixDigits(m, e, std::fabs(static_cast<double>(value)));
  const int k = decimal.exponent;

  // The digits are copied out in whole 8-byte words (the output buffer has
  // room for the overshoot); the lengths decide what is kept.
  const std::uint64_t digits = SixDigitBytes(decimal.digits);
  const int significant = SignificantDigits(digits);

  char* p = out;
  *p = '-';
  p += negative;
  if (k >= -4 && k < kDigits) {
    if (k >= 0) {
      // k + 1 digits before the point, then the point and the rest, kept
      // when there is a rest.
      const int whole = k + 1;
      StoreBytes(p, digits);
      p[whole] = '.';
      StoreBytes(p + whole + 1, digits >> (8 * whole));
      p += significant > whole ? significant + 1 : whole;
    } else {
      std::memcpy(p, "0.000000", 8);  // "0." and up to three zeros
      p += 1 - k;
      StoreBytes(p, digits);
      p += significant;
    }
  } else {
    StoreBytes(p, digits);
    p[1] = '.';
    StoreBytes(p + 2, digits >> 8);
    p += significant > 1 ? significant + 1 : 1;
    *p++ = 'e';
    *p++ = k < 0 ? '-' : '+';
    const int magnitude = k < 0 ? -k : k;  // at most 45 for a float
    std::memcpy(p, kDigitPairs + 2 * magnitude, 2);
    p += 2;
  }
  return static_cast<std::size_t>(p - out);
}

}  // namespace detail
}  // namespace leanobj
