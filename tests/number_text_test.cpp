// The number text and the number reading, checked against the C library:
// snprintf("%.6g") for the text, strtod for the reading.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "CLibraryReference.h"
#include "TestFiles.h"
#include "leanobj/LeanOBJ.h"
#include "leanobj/number/Numbers.h"
#include "leanobj/number/WriteNumber-inl.h"

namespace {

using corvalen_test::BitsOf;
using corvalen_test::FloatOf;

std::string Ours(float value) {
  char text[leanobj::kCoordinateBufferSize];
  return std::string(text, leanobj::FormatCoordinate(value, text));
}

// Counts mismatches over [first, last] (bit patterns), reporting the first few.
int CompareRange(std::uint32_t first, std::uint32_t last) {
  int mismatches = 0;
  for (std::uint64_t bits = first; bits <= last; ++bits) {
    const float value = FloatOf(static_cast<std::uint32_t>(bits));
    const std::string ours = Ours(value);
    const std::string reference = corvalen_test::ReferenceCoordinateText(value);
    if (ours != reference && ++mismatches <= 5)
      ADD_FAILURE() << "bits 0x" << std::hex << bits << ": " << ours
                    << " != " << reference;
  }
  return mismatches;
}

// Every float of the binades where the notation switches: [2^-14, 2^-13)
// holds 1e-4, [2^16, 2^17) holds 1e5 (and the carry of 99999.95),
// [2^19, 2^20) holds 1e6 (and the carry of 999999.5). Then the smallest
// subnormals. Negative values differ only by the sign; the random sample
// below covers them.
TEST(NumberText, MatchesPrintfOverWholeBinades) {
  for (const float start : {0x1p-14f, 0x1p16f, 0x1p19f}) {
    const std::uint32_t first = BitsOf(start);
    EXPECT_EQ(CompareRange(first, first + 0x7FFFFF), 0) << start;
  }
  EXPECT_EQ(CompareRange(0x00000001u, 0x0001FFFFu), 0);
}

TEST(NumberText, MatchesPrintfOnARandomSampleOfAllFloats) {
  std::mt19937 random(20261220);
  int mismatches = 0;
  for (int i = 0; i < 3000000; ++i) {
    const std::uint32_t bits = static_cast<std::uint32_t>(random());
    mismatches += CompareRange(bits, bits);
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(NumberText, RoundsTiesToEvenOnTheExactValue) {
  EXPECT_EQ(Ours(1.015625f), "1.01562");  // exact tie, down to even
  EXPECT_EQ(Ours(1.046875f), "1.04688");  // exact tie, up to even
  EXPECT_EQ(Ours(123.4565f), "123.456");  // float lies just below the tie
  EXPECT_EQ(Ours(999999.5f), "1e+06");    // carry switches the notation
  EXPECT_EQ(Ours(99999.95f), "100000");   // carry, still fixed notation
  EXPECT_EQ(Ours(0.0001f), "0.0001");
  EXPECT_EQ(Ours(0.00009999999f), "0.0001");
  EXPECT_EQ(Ours(0.000099999f), "9.9999e-05");
  EXPECT_EQ(Ours(-0.0f), "0");
  EXPECT_EQ(Ours(FloatOf(0xFFC00000u)), "NaN");
}

// The reading against strtod plus narrowing, over random number texts in the
// syntax a vertex line may use.
// The digit word of the text step, for every value it can be given: its
// reciprocal multiply is exact only below 10^6, so all of them are checked.
TEST(NumberText, SpellsEverySixDigitValue) {
  int mismatches = 0;
  for (std::uint32_t q = 0; q < 1000000; ++q) {
    const std::uint64_t word = leanobj::detail::SixDigitBytes(q);
    char ours[8];
    for (int i = 0; i < 8; ++i)
      ours[i] = static_cast<char>((word >> (8 * i)) & 0xFF);
    char reference[16];
    std::snprintf(reference, sizeof reference, "%06u00", q);
    if (std::memcmp(ours, reference, 8) != 0 && ++mismatches <= 5)
      ADD_FAILURE() << q << ": " << std::string(ours, 8);
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(NumberReading, MatchesStrtodThenNarrowing) {
  std::mt19937 random(4242);
  const char* const kSigns[] = {"", "-", "+"};
  int mismatches = 0;
  for (int i = 0; i < 200000; ++i) {
    std::string text = kSigns[random() % 3];
    const int int_digits = static_cast<int>(random() % 20);
    const int frac_digits = static_cast<int>(random() % 20);
    for (int d = 0; d < int_digits; ++d) text += char('0' + random() % 10);
    if (frac_digits > 0 || int_digits == 0) text += '.';
    for (int d = 0; d < frac_digits; ++d) text += char('0' + random() % 10);
    if (int_digits + frac_digits == 0) text += '5';
    if (random() % 2)
      text += "e" + std::to_string(static_cast<int>(random() % 90) - 45);

    const std::string padded = text + std::string(leanobj::kReadPadding, '\0');
    const char* pos = padded.c_str();
    float ours = -1;
    ASSERT_TRUE(leanobj::ReadCoordinate(pos, ours)) << text;
    EXPECT_EQ(pos, padded.c_str() + text.size()) << text;
    const float reference =
        static_cast<float>(std::strtod(text.c_str(), nullptr));
    if (BitsOf(ours) != BitsOf(reference) && ++mismatches <= 5)
      ADD_FAILURE() << text << ": " << ours << " != " << reference;
  }
  EXPECT_EQ(mismatches, 0);
}

// Up to eight digits with a point read through a multiply by 10^-f, not a
// division. These are the ties between two floats that such a text can
// hold (ties to even), and for each f the text whose product's double lies
// closest to a float midpoint while differing from the quotient's.
TEST(NumberReading, ShortDecimalsNarrowAsTheQuotientDoes) {
  struct Case {
    const char* text;
    std::uint32_t bits;
  };
  const Case kCases[] = {
      {"8388608.5", 0x4B000000u},   // 8388608
      {"8388609.5", 0x4B000002u},   // 8388610
      {"9999999.5", 0x4B189680u},   // 10000000
      {"-8388610.5", 0xCB000002u},  // -8388610
      {"0.3", 0x3E99999Au},        {"7.93", 0x40FDC28Fu},
      {"0.239", 0x3E74BC6Au},      {"0.1239", 0x3DFDBF48u},
      {"0.03761", 0x3D1A0CF2u},    {"0.124419", 0x3DFECF64u},
      {"0.0622095", 0x3D7ECF64u},
  };
  for (const Case& c : kCases) {
    const std::string padded =
        std::string(c.text) + std::string(leanobj::kReadPadding, '\0');
    const char* pos = padded.c_str();
    float ours = 0;
    ASSERT_TRUE(leanobj::ReadCoordinate(pos, ours)) << c.text;
    const float reference = static_cast<float>(std::strtod(c.text, nullptr));
    EXPECT_EQ(BitsOf(reference), c.bits) << c.text;
    EXPECT_EQ(BitsOf(ours), c.bits) << c.text;
  }
}

}  // namespace
