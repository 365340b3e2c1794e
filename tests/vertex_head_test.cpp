// The short line a vertex line too long to hold is kept as reads as the
// line itself: the rewrite of what VertexHead took gives the rewrite of the
// bytes it took them from.
#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>

#include "leanobj/line/VertexLine.h"
#include "leanobj/number/VertexHead.h"

namespace {

// Feeds vertex lines byte by byte to a VertexHead until it refuses a byte or the line runs out,
// ends it, and rewrites the text it kept with RewrittenVertexLine. The parameterized suite
// compares that with the rewrite of the same prefix of the original line, so it needs no expected
// strings. The plain test at the end pins literal results instead, and checks that the head got
// through all three coordinates.
struct HeadCase {
  const char* what;
  std::string line;
};

// GoogleTest prints a failing parameter through this overload, so the report shows the short label
// and not a line thousands of bytes long.
void PrintTo(const HeadCase& c, std::ostream* out) { *out << c.what; }

class VertexHeadReads : public testing::TestWithParam<HeadCase> {};

TEST_P(VertexHeadReads, AsTheBytesItTookThemFrom) {
  const std::string& line = GetParam().line;
  leanobj::VertexHead head;
  // Counts accepted bytes only: the byte that Take refuses stays out of the prefix compared below.
  std::size_t taken = 0;
  while (taken < line.size() && head.Take(line[taken])) ++taken;
  head.End();
  for (const float scale : {1.0f, 2.5f, -1.0f})
    EXPECT_EQ(leanobj::RewrittenVertexLine(head.text(), scale),
              leanobj::RewrittenVertexLine(line.substr(0, taken), scale))
        << "scale " << scale << ", " << taken << " bytes taken";
}

std::string Repeated(char c, std::size_t count) {
  return std::string(count, c);
}

// Several lines pair long digit runs with exponents that cancel them: 2000 zeros after the point,
// then 5e2001, is exactly 5, so neither part can be judged alone.
INSTANTIATE_TEST_SUITE_P(
    Lines, VertexHeadReads,
    testing::Values(
        HeadCase{"plain", "v 1 2 3"},
        HeadCase{"signs, points and exponents", "v -1.5e3 +.25 7.E-2"},
        HeadCase{"a capital E after a point", "v 1.5E3 2 3"},
        HeadCase{"seventeen digits above 2^53",
                 "v 9763634948730469e-13 12972449814166895e2 "
                 "10220850053119999e-4"},
        HeadCase{"a tail after Z", "v 1 2 3 0.5 0.25 1"},
        HeadCase{"two numbers", "v 1 2"}, HeadCase{"no number", "v "},
        HeadCase{"a decimal comma", "v 1,5 2 3"},
        HeadCase{"a sign alone", "v - 3 4"},
        HeadCase{"an exponent without digits", "v 1e+ 2 3"},
        HeadCase{"leading zeros", "v " + Repeated('0', 5000) + "1.5 2 3"},
        HeadCase{"zeros after the point",
                 "v 0." + Repeated('0', 5000) + "15e5000 2 3"},
        HeadCase{
            "digits beyond those that decide",
            "v 1." + Repeated('9', 3000) + " 2." + Repeated('0', 3000) + "1 3"},
        HeadCase{"a long zero", "v " + Repeated('0', 4000) + " 2 3"},
        HeadCase{"a value beyond a double",
                 "v 1" + Repeated('0', 400) + " 2 3"},
        HeadCase{"a value below a double",
                 "v 0." + Repeated('0', 400) + "1 2 3"},
        HeadCase{"an exponent far out of range", "v 1e99999999999 2 3"},
        HeadCase{"an exponent far below range", "v 1e-99999999999 2 3"},
        HeadCase{"an exponent that makes up for the digits",
                 "v 0." + Repeated('0', 2000) + "5e2001 -" +
                     Repeated('1', 2000) + "e-1999 3"}),
    [](const testing::TestParamInfo<HeadCase>& param) {
      // GoogleTest wants unique, non-empty names without spaces or punctuation, so labels must
      // still differ once stripped: "two numbers" becomes "twonumbers".
      std::string name;
      for (const char* c = param.param.what; *c != '\0'; ++c)
        if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
      return name;
    });

// A head that agrees with itself could still have stopped early: each of
// these lines' heads takes all three numbers, and rewrites as the line does
// (times 1), an exponent's capital E included.
TEST(VertexHead, TakesAllThreeNumbers) {
  struct Case {
    const char* line;
    const char* rewritten;
  };
  const Case cases[] = {
      {"v 3E3 4 2", "v 3000 4 2"},
      {"v 1 2E1 3", "v 1 20 3"},
      {"v 1 2 3E+2", "v 1 2 300"},
      {"v 1.5E3 -2E-1 3", "v 1500 -0.2 3"},
      {"v 3E3 4 2 0.5 tail", "v 3000 4 2 0.5 tail"},
  };
  for (const Case& c : cases) {
    const std::string line = c.line;
    leanobj::VertexHead head;
    std::size_t taken = 0;
    while (taken < line.size() && head.Take(line[taken])) ++taken;
    head.End();
    EXPECT_TRUE(head.complete()) << c.line << ": " << taken << " bytes taken";
    // The space before "0.5 tail" has to come from the untaken rest, because a rewrite drops
    // trailing whitespace.
    EXPECT_EQ(leanobj::RewrittenVertexLine(head.text(), 1.0f) + line.substr(taken),
              c.rewritten)
        << c.line;
  }
}

}  // namespace
