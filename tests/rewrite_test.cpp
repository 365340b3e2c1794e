// The vertex line rewrite: reading coordinates, scaling, and the output text.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "leanobj/ByteBuffer.h"
#include "leanobj/LeanOBJ.h"
#include "leanobj/line/LineSplitter.h"
#include "leanobj/line/VertexLine.h"

namespace {

struct RewriteCase {
  const char* line;
  float scale;
  const char* expected;
};

void PrintTo(const RewriteCase& c, std::ostream* os) {
  *os << '"' << c.line << "\" x " << c.scale;
}

class RewriteExamples : public ::testing::TestWithParam<RewriteCase> {};

TEST_P(RewriteExamples, GivesTheFixedTextForm) {
  const RewriteCase& c = GetParam();
  EXPECT_EQ(leanobj::RewrittenVertexLine(c.line, c.scale), c.expected);
}

constexpr float kInf = std::numeric_limits<float>::infinity();

INSTANTIATE_TEST_SUITE_P(
    WorkedExamples, RewriteExamples,
    ::testing::Values(
        RewriteCase{"v 1 2 3", 2, "v 2 4 6"},
        RewriteCase{"v 1.0 2.0 3.0", 1, "v 1 2 3"},
        RewriteCase{"v 1.25 -2.5 100", 0.5f, "v 0.625 -1.25 50"},
        RewriteCase{"v 1.2345678 2 3", 10, "v 12.3457 20 30"},
        RewriteCase{"v 1.5 -0.25 8", 0.1f, "v 0.15 -0.025 0.8"},
        RewriteCase{"v 0.0001 0.5 2", 0.5f, "v 5e-05 0.25 1"},
        RewriteCase{"v 2.5e5 -4e5 2", 4, "v 1e+06 -1.6e+06 8"},
        RewriteCase{"v 9.999997e5 0 0", 1, "v 1e+06 0 0"},
        RewriteCase{"v 1.015625 1.046875 123.4565", 1,
                    "v 1.01562 1.04688 123.456"},
        RewriteCase{"v 1.5e-7 -0.00012345678 0", 1, "v 1.5e-07 -0.000123457 0"},
        RewriteCase{"v -1.5 0 2.25", 2, "v -3 0 4.5"},
        RewriteCase{"v 1.50 2.000 -3.25", 0, "v 1.5 2 -3.25"},
        RewriteCase{"v 1.50 2.000 -3.25", -2, "v 1.5 2 -3.25"},
        RewriteCase{"v 1 2 3 1.0", 1, "v 1 2 3 1.0"},
        RewriteCase{"v 1 2 3 0.5 0.5 0.5", 1, "v 1 2 3 0.5 0.5 0.5"},
        RewriteCase{"v 1 2 3 # note", 1, "v 1 2 3 # note"},
        RewriteCase{"v +.5 -7. 1e2", 1, "v 0.5 -7 100"},
        RewriteCase{"v 1-2-3", 1, "v 1 -2 -3"},
        // Special values: negative zero has no sign, infinities keep theirs.
        RewriteCase{"v -0.0 1 2", 1, "v 0 1 2"},
        RewriteCase{"v 3e38 1 1", 2, "v Infinity 2 2"},
        RewriteCase{"v -3e38 1 1", 2, "v -Infinity 2 2"},
        RewriteCase{"v 1e39 1 1", 1, "v Infinity 1 1"},
        RewriteCase{"v 1e-50 1 1", 1, "v 0 1 1"},
        RewriteCase{"v 1e 2 3", 1, "v 1 2 3"}));

INSTANTIATE_TEST_SUITE_P(
    EdgesOfReadingAndScaling, RewriteExamples,
    ::testing::Values(
        // Whitespace of any kind and amount between numbers; a final CR.
        RewriteCase{"v \t 1\t\t2   3 \r", 1, "v 1 2 3"},
        RewriteCase{"v 1.2.5 7", 1, "v 1.2 0.5 7"},
        RewriteCase{"v 1e+ 2 3", 1, "v 1 2 3"},
        RewriteCase{"v 1E2 2e-1 3e+0", 1, "v 100 0.2 3"},
        RewriteCase{"v 1.5E3 2 3", 1, "v 1500 2 3"},
        // Seventeen digits, above 2^53: beyond the exact fast reading.
        RewriteCase{"v 9763634948730469e-13 12972449814166895e2 "
                    "10220850053119999e-4",
                    1, "v 976.364 1.29724e+18 1.02208e+12"},
        // Only the first three numbers are scaled: weights and colours stay
        // as they were written.
        RewriteCase{"v 1 2 3 0.1 0.2 0.3", 2, "v 2 4 6 0.1 0.2 0.3"},
        // Missing and unreadable coordinates are 0, then scaled alike.
        RewriteCase{"v ", 1, "v 0 0 0"}, RewriteCase{"v 1 2", 3, "v 3 6 0"},
        RewriteCase{"v 1,5 2 3", 1, "v 1 0 0"},
        RewriteCase{"v nan 2 3", 1, "v 0 0 0"},
        RewriteCase{"v inf 2 3", 1, "v 0 0 0"},
        RewriteCase{"v 1 . 3", 1, "v 1 0 0"},
        RewriteCase{"v 1 - 3", 1, "v 1 0 0"},
        RewriteCase{"v 1e400 2 3", 1, "v 0 0 0"},
        RewriteCase{"v 2 -1e400 3", 1, "v 2 0 0"},
        RewriteCase{"v 1 2", kInf, "v Infinity Infinity NaN"},
        // 19 digits, above 2^53, just past a float midpoint: the digits as a
        // double are inexact, and one multiply then rounds to the float above
        // (433.591); the correctly rounded double narrows to the one below.
        RewriteCase{"v 433.5904998779296562 0 0", 1, "v 433.59 0 0"},
        // Too small for double: a zero of its sign, and the read goes on.
        RewriteCase{"v 1e-400 -1e-400 5", 1, "v 0 0 5"},
        // Factors that do not scale: zero, negative, NaN.
        RewriteCase{"v 1.50 2 3", -0.0f, "v 1.5 2 3"},
        RewriteCase{"v 1.50 2 3", std::numeric_limits<float>::quiet_NaN(),
                    "v 1.5 2 3"},
        RewriteCase{"v 1 -1 0", kInf, "v Infinity -Infinity NaN"},
        // Single precision shows no error at six digits; rounds per step.
        RewriteCase{"v 3 0.3 1", 0.1f, "v 0.3 0.03 0.1"},
        RewriteCase{"v 3.4e38 1e-45 1", 1, "v 3.4e+38 1.4013e-45 1"},
        // A product below the float range is a zero of its sign.
        RewriteCase{"v 1e-30 -1e-30 1", 1e-30f, "v 0 0 1e-30"}));

// Through double, then to float: a direct decimal-to-float conversion would
// give the float above this input, which prints 0.324652.
TEST(RewriteReading, NarrowsTheCorrectlyRoundedDouble) {
  EXPECT_EQ(leanobj::RewrittenVertexLine(
                "v 0.324651494622230529785156250000000000000000000001 0 0", 1),
            "v 0.324651 0 0");
}

TEST(RewriteReading, ThousandsOfDigitsReadExactly) {
  const std::string many_zeros(5000, '0');
  EXPECT_EQ(leanobj::RewrittenVertexLine("v 2." + many_zeros + "1 0." + many_zeros +
                                      "1 1" + many_zeros + "e-5000",
                                  1),
            "v 2 0 1");
  // Beyond the double range: the read fails, and so do those after it.
  EXPECT_EQ(leanobj::RewrittenVertexLine("v 1" + many_zeros + " 5 6", 1), "v 0 0 0");
}

// The product is rounded to float before it is printed. For these two floats
// the exact product (what x87 extended precision would keep) prints 46.259,
// its nearest float 46.2589.
TEST(RewriteScaling, RoundsTheProductToSinglePrecision) {
  const float scale = 8.38592339f;
  EXPECT_EQ(leanobj::RewrittenVertexLine("v 5.51626205 1 0", scale),
            "v 46.2589 8.38592 0");
}

// RewriteLines rewrites most vertex lines before it has found their LF.
// Each text here goes through it at every distance from the end of the
// text (other lines before it, the input ending there or not) and under
// both line ends, and must give what the splitter's lines give one by one:
// vertex lines through RewriteVertexLine, other lines as they are.
std::string RewriteText(const std::string& text, float scale,
                        leanobj::LineEnds ends, bool ends_input) {
  leanobj::ByteBuffer out;
  leanobj::RewriteLines(text.data(), text.size(), ends_input, scale, ends, out);
  return std::string(out.data(), out.size());
}

std::string RewriteLineByLine(const std::string& text, float scale,
                              leanobj::LineEnds ends, bool ends_input) {
  const std::string_view line_end = leanobj::LineEndText(ends);
  std::string expected;
  auto sink = [&](std::string_view line) {
    if (leanobj::IsVertexLine(line)) {
      std::vector<char> room(leanobj::RewrittenVertexLineRoom(line.size()));
      expected.append(room.data(),
                      leanobj::RewriteVertexLine(line, scale, room.data()));
    } else {
      expected.append(line.data(), line.size());
    }
    expected.append(line_end.data(), line_end.size());
  };
  const std::string_view rest = leanobj::SplitLines(text, ends, sink);
  if (ends_input && !rest.empty()) sink(rest);
  return expected;
}

TEST(RewriteLines, EveryLineAsTheLineByLineRewrite) {
  using namespace std::string_view_literals;
  const std::string_view kTexts[] = {
      "v 1.5 -2.25 3.125\n"sv,
      "v 1.5 -2.25 3.125\r\n"sv,     // CR before the LF: dropped either way
      "v 1.5 -2.25 3.125\r\r\n"sv,   // one CR stays in the line
      "v 1.5 -2.25 3.125 \n"sv,      // whitespace after Z: dropped
      "v 1.5 -2.25 3.125\t0.5\n"sv,  // a kept tail
      "v 1.5 -2.25 3.125 0.5 \r\n"sv,
      "v 1.5 -2.25 3.125x\n"sv,  // not set off: dropped
      "v 1.5 -2.25\n"sv,         // Z missing: 0
      "v 1.5 -2.25 \n"sv,
      "v  12.5   7.75 -0.001\n"sv,  // runs of spaces
      "v 1.5 2.5e1 3.5\n"sv,        // an exponent: the general reading
      "v 1.5 2.5 3.5E\n"sv,
      "v 1.5 2.5 +3.5\n"sv,
      "v 1.5 2.5 .5\n"sv,
      "v 1.5 2.5 5.\n"sv,
      "v 1.5 2.5 123456.789\n"sv,  // nine digits
      "v 1.5 2.5 1234567.8\n"sv,
      "v 1.5 2.5 3.5\0 9\n"sv,  // a NUL ends what is read
      "v 1.5 2.5 3.5\r9\n"sv,   // a lone CR is a byte of the line
      "v 1.5\t2.5 3.5\n"sv,     // a tab before a number
      "v 1.5 2.5 3.5\v\n"sv,
      "v \n"sv,
      "v\n"sv,
      "vt 0.5 0.5\n"sv,
      "vn 0 0 1\nv 1.5 2.5 3.5\n"sv,     // a 'v' that starts no vertex line
      "f 1 2 3 v 4\nv 1.5 2.5 3.5\n"sv,  // a "v " inside a line
      "f 1 2 3\r\nv 1.5 2.5 3.5\n"sv,
      "\n"sv,
      "\r\n"sv,
      "# v 1.5 2.5 3.5\n"sv,
  };
  const std::string kBefore[] = {"", "v 1 2 3\n", "f 1 2 3\n"};
  const float kScales[] = {2.5f, -3.0f};
  for (const std::string_view case_text : kTexts) {
    for (const std::string& before : kBefore) {
      // The text followed by 0 to 20 bytes of other lines, or of a line
      // without its LF.
      for (std::size_t after = 0; after <= 20; ++after) {
        const std::string filler = std::string("f 1 2 3 4 5 6 7 8 9\n", 20);
        const std::string whole =
            before + std::string(case_text) + filler.substr(0, after);
        for (const auto ends : {leanobj::LineEnds::Lf, leanobj::LineEnds::CrLf})
          for (const bool ends_input : {false, true})
            for (const float scale : kScales)
              EXPECT_EQ(RewriteText(whole, scale, ends, ends_input),
                        RewriteLineByLine(whole, scale, ends, ends_input))
                  << '"' << whole << "\" after " << after << " bytes";
      }
    }
  }
}

// The texts themselves, for lines the rewrite knows the end of early.
TEST(RewriteLines, PlainLinesAndTheirLineEnds) {
  const std::string text =
      "v 1.5 -2.25 3.125\r\nv 0.1 0.2 0.3\nv 4.5 5.5 6.5 0.5\r\n"
      "f 1 2 3\r\n";
  EXPECT_EQ(RewriteText(text, 2.0f, leanobj::LineEnds::Lf, true),
            "v 3 -4.5 6.25\nv 0.2 0.4 0.6\nv 9 11 13 0.5\nf 1 2 3\r\n");
  EXPECT_EQ(RewriteText(text, 2.0f, leanobj::LineEnds::CrLf, true),
            "v 3 -4.5 6.25\r\nv 0.2 0.4 0.6\r\nv 9 11 13 0.5\r\n"
            "f 1 2 3\r\n");
}

// Many vertex lines in a row, the output buffer growing under them, now and
// then a line of another kind or a vertex line read the general way.
TEST(RewriteLines, LongRunsAsTheLineByLineRewrite) {
  std::mt19937 random(7);
  auto number = [&] {
    const int whole = static_cast<int>(random() % 4) + 1;
    const int fraction =
        static_cast<int>(random() % static_cast<unsigned>(8 - whole)) + 1;
    std::string text = random() % 2 ? "-" : "";
    for (int d = 0; d < whole; ++d) text += char('0' + random() % 10);
    text += '.';
    for (int d = 0; d < fraction; ++d) text += char('0' + random() % 10);
    return text;
  };
  const char* const kOthers[] = {"f 1 2 3", "v 1 2 3", "v 0.5 0.25 1e3",
                                 "v 0.5 0.25 0.125 0.9", "# v 1.5 2.5 3.5"};
  std::string text;
  for (int i = 0; i < 5000; ++i) {
    if (random() % 50 == 0)
      text += kOthers[random() % 5];
    else
      text += "v " + number() + ' ' + number() + ' ' + number();
    text += random() % 3 == 0 ? "\r\n" : "\n";
  }
  for (const auto ends : {leanobj::LineEnds::Lf, leanobj::LineEnds::CrLf})
    EXPECT_EQ(RewriteText(text, 0.001f, ends, true),
              RewriteLineByLine(text, 0.001f, ends, true));
}

}  // namespace
