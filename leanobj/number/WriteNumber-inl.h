// Writing a coordinate: the "%.6g" text of a float from its six-digit
// decimal (SixDigits-inl.h), in fixed or exponent notation, and the texts of
// zero, the infinities and NaN. Included by one unit only (line/Rewrite.cpp).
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

  const SixDigitDecimal decimal =
      ToSixDigits(m, e, std::fabs(static_cast<double>(value)));
  const int k = decimal.exponent;

  // Six digits, written as three pairs; copied out in whole 8-byte words
  // (the output buffer has room for the overshoot).
  char digits[16];
  const std::uint32_t q32 = decimal.digits;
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

}  // namespace detail
}  // namespace leanobj
