// Real-world OBJ files (odd number spellings, weights, colours, whitespace,
// invalid faces): each rescales, keeps every other line byte for byte, and
// gets vertex lines of the fixed form.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "Lines.h"
#include "StoreTest.h"
#include "TestFiles.h"
#include "leanobj/LeanOBJ.h"
#include "leanobj/Store.h"

namespace {

namespace fs = corvalen_test::fs;
using corvalen_test::LinesOf;
using leanobj::LineEnds;

// "v X Y Z" in the fixed form, then nothing or what the input line kept
// after Z: set off by a space or a tab, the end of the input line less its
// trailing whitespace, and not itself ending in whitespace.
bool IsRewrittenVertexLine(const std::string& line, const std::string& input) {
  static const std::regex form(
      "v(?: (?:-?(?:Infinity|[1-9][0-9]*(?:\\.[0-9]*[1-9])?|0\\.[0-9]*[1-9]|"
      "[1-9](?:\\.[0-9]*[1-9])?e[+-][0-9][0-9])|0|NaN)){3}"
      "((?:[ \t][\\s\\S]*)?)");
  std::smatch match;
  if (!std::regex_match(line, match, form)) return false;
  const std::string tail = match[1].str();
  if (tail.empty()) return true;
  const std::string whitespace = " \t\n\v\f\r";
  const std::size_t last = input.find_last_not_of(whitespace);
  return whitespace.find(tail.back()) == std::string::npos &&
         last != std::string::npos && last + 1 >= tail.size() &&
         input.compare(last + 1 - tail.size(), tail.size(), tail) == 0;
}

class Corpus : public corvalen_test::StoreTest {};

TEST_F(Corpus, EveryFileRescalesAndKeepsItsOtherLines) {
  int files = 0;
  for (const auto& entry :
       fs::recursive_directory_iterator(CORVALEN_CORPUS_DIR)) {
    if (entry.path().extension() != ".obj") continue;
    ++files;
    const std::string input = corvalen_test::ReadBytes(entry.path());
    for (const LineEnds ends : {LineEnds::Lf, LineEnds::CrLf}) {
      SCOPED_TRACE(entry.path().filename().string() +
                   (ends == LineEnds::Lf ? " (LF)" : " (CR LF)"));
      ASSERT_TRUE(
          leanobj::ReadOBJ(inOBJ, entry.path().string().c_str(), 2.5f, ends));
      ASSERT_TRUE(leanobj::WriteOBJ(inOBJ, Path("out.obj").c_str(), ends));
      const std::string output = corvalen_test::ReadBytes(Path("out.obj"));
      const std::vector<std::string> in = LinesOf(input, ends);
      const std::vector<std::string> out = LinesOf(output, LineEnds::Lf);
      ASSERT_EQ(out.size(), in.size() + 1);
      for (std::size_t i = 0; i <= in.size(); ++i) {
        std::string written = out[i];
        if (ends == LineEnds::CrLf) {
          ASSERT_FALSE(written.empty());
          ASSERT_EQ(written.back(), '\r');
          written.pop_back();
        }
        if (i == 0)
          EXPECT_EQ(written, leanobj::kHeaderLine);
        else if (leanobj::IsVertexLine(in[i - 1]))
          EXPECT_TRUE(IsRewrittenVertexLine(written, in[i - 1]))
              << in[i - 1] << " -> " << written;
        else
          EXPECT_EQ(written, in[i - 1]);
      }
    }
  }
  EXPECT_GT(files, 40);
}

}  // namespace
