// Reading a coordinate: scanning the longest run that can form a number
// and converting it to the nearest double, then to float. Included by one
// unit only (line/VertexLine.cpp), so the vertex line rewrite inlines it.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <system_error>

#include "Characters.h"

#if !defined(__cpp_lib_to_chars)
#include <cerrno>
#include <cstdlib>
#include <string>
#if defined(__APPLE__)
#include <xlocale.h>
#endif
#endif

namespace leanobj {
namespace detail {

inline constexpr bool kBigEndianHost = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;

// For a run whose value lies outside the double range: true when it is too
// large (the read fails), false when it is too small (it reads as zero).
// Only the position of the first significant digit and the exponent matter.
inline bool RunOverflowsDouble(const char* p, const char* end) {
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

// 10^0 .. 10^8: what the value read so far is multiplied by for n more
// digits.
inline constexpr std::uint64_t kPow10Int[9] = {
    1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};

// The eight-bytes-at-a-time digit reading (SWAR: SIMD within a register).
// The digit test is the one of fast_float's is_made_of_eight_digits_fast,
// turned to count the digits before the first other byte; the fold is the
// one Daniel Lemire describes in "Quickly parsing eight digits" (2018),
// which fast_float's parse_eight_digits_unrolled also uses.
//
// Each byte's ASCII zero: XOR turns '0'..'9' into 0..9.
inline constexpr std::uint64_t kAsciiZeros = 0x3030303030303030ull;
// Added to each byte: pushes 10..15 (the bytes ':' to '?') into the high
// nibble, where every other non-digit already has a bit set.
inline constexpr std::uint64_t kSixes = 0x0606060606060606ull;
inline constexpr std::uint64_t kHighNibbles = 0xF0F0F0F0F0F0F0F0ull;
// After the first fold byte 2j holds pair j, the digits 2j and 2j + 1 as
// one value; this keeps pairs 0 and 2 (bytes 0 and 4), and after a shift
// by 16 pairs 1 and 3.
inline constexpr std::uint64_t kPairLanes = 0x000000FF000000FFull;
// Multipliers that fold four pairs into one eight-digit value in the top
// 32 bits: pair 0 (the first two digits) by 10^6 and pair 2 by 10^2 ...
inline constexpr std::uint64_t kPairs0And2 = 100 + (1000000ull << 32);
// ... and pair 1 by 10^4 and pair 3 by 1.
inline constexpr std::uint64_t kPairs1And3 = 1 + (10000ull << 32);

// The eight bytes at p as one word, the first byte lowest, each digit
// turned into its value 0..9.
[[gnu::always_inline]] inline std::uint64_t LoadDigitBytes(const char* p) {
  std::uint64_t bytes;
  std::memcpy(&bytes, p, sizeof bytes);
  if constexpr (kBigEndianHost) bytes = __builtin_bswap64(bytes);
  return bytes ^ kAsciiZeros;
}

// How many of LoadDigitBytes' eight bytes come before the first non-digit.
[[gnu::always_inline]] inline int LeadingDigits(std::uint64_t x) {
  // Digits became 0..9 with a clear high nibble; any other byte has a set
  // high nibble here or after adding 6. Carries run only towards later
  // bytes, past the first non-digit, so the count of digits before it is
  // exact.
  const std::uint64_t not_digit = (x | (x + kSixes)) & kHighNibbles;
  return not_digit == 0 ? 8 : __builtin_ctzll(not_digit) / 8;
}

// The value of the digits in the top bytes of v, the lower bytes zero
// (leading zeros): neighbouring digits a, b fold into 10a + b, then the
// four pairs into one value.
[[gnu::always_inline]] inline std::uint32_t FoldDigitBytes(std::uint64_t v) {
  v = (v * 10) + (v >> 8);
  v = (((v & kPairLanes) * kPairs0And2) +
       (((v >> 16) & kPairLanes) * kPairs1And3)) >>
      32;
  return static_cast<std::uint32_t>(v);
}

// Reads the run of decimal digits at p eight bytes at a time, folding them
// into w (w * 10^n + value), and returns the end of the run. The text must
// hold kReadPadding readable bytes after its NUL.
inline const char* AccumulateDigits(const char* p, std::uint64_t& w) {
  for (;;) {
    const std::uint64_t x = LoadDigitBytes(p);
    const int n = LeadingDigits(x);
    if (n == 0) return p;
    w = w * kPow10Int[n] + FoldDigitBytes(x << (8 * (8 - n)));
    p += n;
    if (n < 8) return p;
  }
}

// The slow path's conversion of a run without a leading "+" to the nearest
// double, with from_chars's result.
inline std::from_chars_result RunToDouble(const char* first, const char* last,
                                          double& value) {
#if defined(__cpp_lib_to_chars)
  return std::from_chars(first, last, value, std::chars_format::general);
#else
  // A C++ library without the floating-point from_chars (libc++): strtod_l
  // in the C locale (a null locale on Darwin) reads the same value,
  // correctly rounded, from a terminated copy of the run; read in place it
  // would go on past the run into hex digits and words.
  const std::string text(first, last);
  char* end = nullptr;
  const int host_errno = errno;
  errno = 0;
  const double parsed = strtod_l(text.c_str(), &end, nullptr);
  const bool out_of_range = errno == ERANGE;
  errno = host_errno;
  if (end == text.c_str()) return {first, std::errc::invalid_argument};
  const char* const ptr = first + (end - text.c_str());
  if (out_of_range && (parsed == 0 || std::isinf(parsed)))
    return {ptr, std::errc::result_out_of_range};
  value = parsed;
  return {ptr, std::errc()};
#endif
}

// Exact doubles 10^0 .. 10^22, for the fast path of ReadCoordinate.
inline constexpr double kExactPowersOf10[] = {
    1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
    1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// The doubles nearest to 10^0 .. 10^-7, for the fast path of
// ReadCoordinate, and their negatives: a product takes its sign from the
// table, with no branch on it (coordinates' signs follow no pattern a
// predictor could learn), and is the positive product negated exactly.
inline constexpr double kReciprocalPowersOf10[2][8] = {
    {1e0, 1e-1, 1e-2, 1e-3, 1e-4, 1e-5, 1e-6, 1e-7},
    {-1e0, -1e-1, -1e-2, -1e-3, -1e-4, -1e-5, -1e-6, -1e-7}};

// The fast path of ReadCoordinate, for the usual coordinate, such as
// "14.649994" after one space: digits, a point and more digits, eight in
// all at most, and no exponent; false, with nothing read, for anything else.
// Both parts are already in the first two loads, so they are moved next to
// each other in one word and folded once. The float wanted is that of the
// correctly rounded double w / 10^f (the digits and 10^1 .. 10^7 are exact
// doubles, as on Clinger's path below, in the same default rounding); one
// multiply gives it (see below). Only spaces are skipped first: other
// whitespace or a '+' fails the first digit test and goes the general way.
// Nothing is read past the first byte that is neither a space, a '-', a
// digit nor a point, and the 7 bytes after it; so a line's own LF bounds the
// reads, whether or not its position is known.
[[gnu::always_inline]] inline bool ReadShortDecimal(const char*& pos,
                                                    float& value) {
  const char* p = pos;
  while (*p == ' ') ++p;
  const bool negative = *p == '-';
  p += negative;
  const std::uint64_t whole = LoadDigitBytes(p);
  const int whole_digits = LeadingDigits(whole);
  if (whole_digits != 0 && p[whole_digits] == '.') {
    const std::uint64_t fraction = LoadDigitBytes(p + whole_digits + 1);
    const int fraction_digits = LeadingDigits(fraction);
    const char* const after = p + whole_digits + 1 + fraction_digits;
    if (fraction_digits != 0 && whole_digits + fraction_digits <= 8 &&
        (*after | 0x20) != 'e') {  // neither 'e' nor 'E'
      // The whole part's digits end in the byte below the fraction's.
      const std::uint32_t w = FoldDigitBytes(
          ((whole << (8 * (8 - whole_digits))) >> (8 * fraction_digits)) |
          (fraction << (8 * (8 - fraction_digits))));
      // A multiply by the double nearest 10^-f, not the division: its
      // double may be off the quotient's by a unit in the last place, but
      // for every w below 10^8 and f of 1 to 7 it narrows to the float the
      // correctly rounded quotient does (all of them checked by the
      // exhaustive test), and it has a fraction of the division's latency.
      const double quotient = static_cast<double>(w) *
                              kReciprocalPowersOf10[negative][fraction_digits];
      value = static_cast<float>(quotient);
      pos = after;
      return true;
    }
  }
  return false;
}

// ReadCoordinate, for a text whose whitespace ends at `end` (null: at the
// NUL). The byte at `end` must be one that no number holds: a NUL, or the
// LF or CR that ends the line, so the digit reads stop there too.
[[gnu::always_inline]] inline bool ReadCoordinateInline(const char*& pos,
                                                        const char* end,
                                                        float& value) {
  if (ReadShortDecimal(pos, value)) return true;

  // Everything else. One pass over the run collects its digits as an
  // integer w, the count of digits, and the decimal exponent. The byte at
  // the end belongs to no number, so no bound needs checking.
  const char* p = pos;
  while (p != end && IsSpace(*p)) ++p;
  const char* const run = p;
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
    // gives the correctly rounded value (Clinger's fast path). Only when
    // rounding to nearest, with double precision and without flushing
    // subnormals: the default floating-point environment, which every
    // routine's guard (DefaultFloatEnvironment) sets before reading, so the
    // mode is not checked here.
    // w fits a signed 64-bit integer, whose conversion is one instruction
    // where the unsigned one is a branchy sequence.
    const double exact = static_cast<double>(static_cast<std::int64_t>(w));
    converted = exponent < 0 ? exact / kExactPowersOf10[-exponent]
                             : exact * kExactPowersOf10[exponent];
  } else {
    // Everything else: correctly rounded and locale-free.
    const char* digits = *run == '+' ? run + 1 : run;
    const auto result = RunToDouble(digits, p, converted);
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

}  // namespace detail
}  // namespace leanobj
