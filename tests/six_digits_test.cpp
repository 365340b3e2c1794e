// The decimal step of the number text alone (number/SixDigits-inl.h): a
// float's exact value to six significant digits, against the C library's
// "%.5e" of the same value, which rounds the exact binary value to nearest,
// ties to even, and shares no code with it.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "TestFiles.h"
#include "leanobj/number/SixDigits-inl.h"

namespace {

using corvalen_test::BitsOf;
using corvalen_test::FloatOf;
using leanobj::detail::SixDigitDecimal;
using leanobj::detail::ToSixDigits;

// "%.5e" of |value| ("d.dddde+XX") as six digits and a decimal exponent.
SixDigitDecimal Reference(float value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.5e",
                std::fabs(static_cast<double>(value)));
  const std::string digits = std::string(1, text[0]) + std::string(text + 2, 5);
  return {static_cast<std::uint32_t>(std::stoul(digits)),
          std::atoi(std::strchr(text, 'e') + 1)};
}

// The two forms of m * 2^e that reach the decimal step: the float's own
// fields (a subnormal's m has fewer than 24 bits), and m normalised to 24
// bits through frexp.
struct Parts {
  std::uint32_t m;
  int e;
};
Parts FieldsOf(float value) {
  const std::uint32_t bits = BitsOf(value);
  const std::uint32_t biased = (bits >> 23) & 0xFF;
  const std::uint32_t fraction = bits & 0x7FFFFF;
  if (biased == 0) return {fraction, -149};
  return {fraction | 0x800000, static_cast<int>(biased) - 150};
}
Parts NormalisedOf(float value) {
  int exponent = 0;
  const double fraction =
      std::frexp(std::fabs(static_cast<double>(value)), &exponent);
  return {static_cast<std::uint32_t>(std::ldexp(fraction, 24)), exponent - 24};
}

// Checks both forms of `value` against `expected`; the count of mismatches.
int Mismatches(float value, SixDigitDecimal expected) {
  int mismatches = 0;
  const double magnitude = std::fabs(static_cast<double>(value));
  for (const Parts parts : {FieldsOf(value), NormalisedOf(value)}) {
    const SixDigitDecimal got = ToSixDigits(parts.m, parts.e, magnitude);
    if (got.digits != expected.digits || got.exponent != expected.exponent) {
      ++mismatches;
      ADD_FAILURE() << std::hexfloat << value << " as " << parts.m << " * 2^"
                    << parts.e << ": " << got.digits << "e" << got.exponent
                    << ", expected " << expected.digits << "e"
                    << expected.exponent;
    }
  }
  return mismatches;
}

// Values whose digits are known without any library: ties both ways, the
// carry into a seventh digit in both paths, the ends of the float range.
TEST(SixDigits, KnownValuesRoundToNearestWithTiesToEven) {
  struct Case {
    const char* what;
    float value;
    SixDigitDecimal expected;
  };
  const Case cases[] = {
      {"one", 1.0f, {100000, 0}},
      {"a tie above an odd digit carries", 999999.5f, {100000, 6}},
      {"a tie above an even digit stays", 999998.5f, {999998, 5}},
      {"a tie in the big-number path, even", 1234565.0f, {123456, 6}},
      {"a tie in the big-number path, odd", 1234575.0f, {123458, 6}},
      {"the largest integer of 24 bits", 16777215.0f, {167772, 7}},
      {"0.1, just above", 0.1f, {100000, -1}},
      {"1e-12, just below: carries, big number", 1e-12f, {100000, -12}},
      {"1e38, just below: carries", 1e38f, {100000, 38}},
      {"the smallest subnormal, 1.40129846e-45", 0x1p-149f, {140130, -45}},
      {"the largest float, 3.40282347e38", FLT_MAX, {340282, 38}},
      {"negative: the magnitude's digits", -2.5f, {250000, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Mismatches(c.value, c.expected), 0);
    const SixDigitDecimal reference = Reference(c.value);
    EXPECT_EQ(reference.digits, c.expected.digits);
    EXPECT_EQ(reference.exponent, c.expected.exponent);
  }
}

// Where the exponent's guess is closest to wrong: each power of two and each
// float nearest a power of ten, with their neighbours; then a sample of all
// floats.
TEST(SixDigits, MatchesTheCLibraryAtEveryBinadeAndDecadeEdge) {
  std::vector<float> values;
  for (int b = -149; b <= 127; ++b) values.push_back(std::ldexp(1.0f, b));
  for (int k = -45; k <= 38; ++k)
    values.push_back(static_cast<float>(std::pow(10.0, k)));
  int mismatches = 0;
  for (const float centre : values) {
    float value = centre;
    for (int i = 0; i < 2; ++i) value = std::nextafter(value, 0.0f);
    for (int i = 0; i < 5; ++i, value = std::nextafter(value, INFINITY)) {
      if (value == 0 || std::isinf(value)) continue;
      mismatches += Mismatches(value, Reference(value));
      if (mismatches > 10) return;
    }
  }
}

TEST(SixDigits, MatchesTheCLibraryOnARandomSample) {
  std::mt19937 random(20261221);
  int mismatches = 0;
  for (int i = 0; i < 200000 && mismatches <= 10; ++i) {
    const float value = FloatOf(static_cast<std::uint32_t>(random()));
    if (value == 0 || !std::isfinite(value)) continue;
    mismatches += Mismatches(value, Reference(value));
  }
}

}  // namespace
