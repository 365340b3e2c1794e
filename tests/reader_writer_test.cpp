// The line store, the reader and the writer: line splitting under both
// line-end rules, which lines are rewritten, and the store and files after
// every outcome.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Lines.h"
#include "StoreTest.h"
#include "TestFiles.h"
#include "leanobj/LeanOBJ.h"
#include "leanobj/Store.h"

namespace {

using corvalen_test::Lines;
using corvalen_test::LinesOf;
using corvalen_test::ReadBytes;
using corvalen_test::ScratchTest;
using corvalen_test::WriteBytes;
using leanobj::LineEnds;

// Checks the store along two routes. The splitting test hands bytes straight to LinesOf, while the
// fixture tests go through files in a scratch folder: a read fills inOBJ with the header line and
// then the input's lines, and a write turns them back into bytes to compare. inOBJ is the state
// both steps share: a successful write empties it and a failed one leaves it, so each write needs
// a read before it. kHeader carries no line end, so expected outputs add the one their rule calls
// for.
const std::string kHeader(leanobj::kHeaderLine);

struct SplitCase {
  std::string bytes;
  Lines lf_lines;    // LF alone ends a line
  Lines crlf_lines;  // CR LF ends a line too
};

TEST(LineSplitting, FollowsEachLineEndRuleWhateverTheBlockSize) {
  using namespace std::string_literals;
  // A last line counts with or without its end, so "a" and "a\n" both give one line. CR LF takes
  // off a single CR: "a\r\r\n" keeps "a\r" under that rule and "a\r\r" under LF alone. The s
  // suffix keeps the bytes after a NUL, which a plain literal would lose.
  const SplitCase cases[] = {
      {"", {}, {}},
      {"a", {"a"}, {"a"}},
      {"a\n", {"a"}, {"a"}},
      {"a\nb", {"a", "b"}, {"a", "b"}},
      {"\n\n", {"", ""}, {"", ""}},
      {"a\r\nb\r\n", {"a\r", "b\r"}, {"a", "b"}},
      {"a\rb\r", {"a\rb\r"}, {"a\rb\r"}},
      {"a\r\r\n", {"a\r\r"}, {"a\r"}},
      {"\r", {"\r"}, {"\r"}},
      {"x\0y\n\x1A\n"s, {"x\0y"s, "\x1A"}, {"x\0y"s, "\x1A"}},
  };
  for (const SplitCase& c : cases) {
    // Blocks of 1 byte always part a CR from its LF, and blocks of 2 cut "a\r\nb\r\n" into "a\r",
    // "\nb", "\r\n", so one pair is split and one is whole. 1000 holds each case in one block.
    for (const std::size_t block :
         {std::size_t(1), std::size_t(2), std::size_t(1000)}) {
      EXPECT_EQ(LinesOf(c.bytes, LineEnds::Lf, block), c.lf_lines)
          << testing::PrintToString(c.bytes) << " block " << block;
      EXPECT_EQ(LinesOf(c.bytes, LineEnds::CrLf, block), c.crlf_lines)
          << testing::PrintToString(c.bytes) << " block " << block;
    }
  }
}

class ReaderWriter : public corvalen_test::StoreTest {
 protected:
  // Reads `bytes` from a file and writes the store out; returns the output.
  std::string Rescale(const std::string& bytes, float scale, LineEnds ends) {
    WriteBytes(Path("in.obj"), bytes);
    // EXPECT, since ASSERT returns without a value and cannot compile in a function that returns a
    // string.
    EXPECT_TRUE(leanobj::ReadOBJ(inOBJ, Path("in.obj").c_str(), scale, ends));
    EXPECT_TRUE(leanobj::WriteOBJ(inOBJ, Path("out.obj").c_str(), ends));
    EXPECT_TRUE(inOBJ.empty());
    return ReadBytes(Path("out.obj"));
  }
};

TEST_F(ReaderWriter, WritesTheHeaderThenEveryLineWithTheRuleLineEnd) {
  const std::string model =
      "# cube\nmtllib cube.mtl\r\nv 1 2 3\r\nvt 0.5 0.5\nf 1/1 2/2 3/3";
  // Under LF the CR is part of the line: the copied mtllib line keeps it, but the rewritten vertex
  // line loses it.
  EXPECT_EQ(Rescale(model, 2, LineEnds::Lf),
            kHeader +
                "\n# cube\nmtllib cube.mtl\r\nv 2 4 6\nvt 0.5 0.5\n"
                "f 1/1 2/2 3/3\n");
  EXPECT_EQ(Rescale(model, 2, LineEnds::CrLf),
            kHeader +
                "\r\n# cube\r\nmtllib cube.mtl\r\nv 2 4 6\r\n"
                "vt 0.5 0.5\r\nf 1/1 2/2 3/3\r\n");
}

// No bytes mean no lines, whereas a lone "\n" is one empty line and adds a second line end.
TEST_F(ReaderWriter, EmptyInputGivesTheHeaderAlone) {
  EXPECT_EQ(Rescale("", 2, LineEnds::Lf), kHeader + "\n");
  EXPECT_EQ(Rescale("\n", 2, LineEnds::Lf), kHeader + "\n\n");
}

TEST_F(ReaderWriter, RewritesExactlyTheLinesThatBeginWithVAndASpace) {
  using namespace std::string_literals;
  // A factor of 2 would show in any of these that was wrongly rewritten. The byte order mark
  // counts as the start of its line, so the "v " after it does not match.
  const std::string passing[] = {
      "v",        "v\t1 2 3",    "vn 1 2 3", "vt 1 2",
      "vp 1 2 3", "V 1 2 3",     " v 1 2 3", "\xEF\xBB\xBFv 1 2 3",
      "",         "x\0v 1 2 3"s, "\x1A",     "f 1 2 3",
  };
  for (const std::string& line : passing)
    EXPECT_EQ(Rescale(line + "\n", 2, LineEnds::Lf),
              kHeader + "\n" + line + "\n")
        << testing::PrintToString(line);
  // Missing coordinates are written as 0.
  EXPECT_EQ(Rescale("v \n", 2, LineEnds::Lf), kHeader + "\nv 0 0 0\n");
  // Text after the third number is kept, even past a NUL.
  EXPECT_EQ(Rescale("v 1 2 3 \0x\n"s, 2, LineEnds::Lf),
            kHeader + "\nv 2 4 6 \0x\n"s);
}

TEST_F(ReaderWriter, LinesLongerThanAReadBlockSurviveWhole) {
  std::string big(3 << 20, 'x');
  big[12345] = '\0';
  // No LF follows this CR, so it must stay in the line under the CR LF rule too.
  big[(1 << 20) - 1] = '\r';  // a CR that straddles a block boundary ...
  big[1 << 20] = 'y';
  const std::string model = "g a\n" + big + "\r\nv 1 1 1\r\n" + big;
  EXPECT_EQ(Rescale(model, 1, LineEnds::CrLf),
            kHeader + "\r\ng a\r\n" + big + "\r\nv 1 1 1\r\n" + big + "\r\n");
}

TEST_F(ReaderWriter, MissingInputEmptiesTheStoreAndCreatesNothing) {
  WriteBytes(Path("in.obj"), "v 1 2 3\n");
  // Fills the store first, so that finding it empty later proves the failed read cleared it.
  ASSERT_TRUE(LeanReadOBJ(Path("in.obj").c_str(), 1));
  EXPECT_FALSE(LeanReadOBJ(Path("missing.obj").c_str(), 1));
  EXPECT_TRUE(inOBJ.empty());
  EXPECT_FALSE(corvalen_test::fs::exists(Path("missing.obj")));
  EXPECT_FALSE(LeanReadOBJ(nullptr, 1));
}

TEST_F(ReaderWriter, ADirectoryAsInputIsAFailedRead) {
  // On Linux it opens and then cannot be read; elsewhere it does not open.
  // Either way no partial model may pass for a success.
  WriteBytes(Path("in.obj"), "g a\n");
  ASSERT_TRUE(LeanReadOBJ(Path("in.obj").c_str(), 1));
  corvalen_test::fs::create_directories(Path("folder"));
  EXPECT_FALSE(LeanReadOBJ(Path("folder").c_str(), 1));
  EXPECT_TRUE(inOBJ.empty());
}

TEST_F(ReaderWriter, SecondReadReplacesTheFirst) {
  WriteBytes(Path("a.obj"), "g a\n");
  WriteBytes(Path("b.obj"), "g b\n");
  ASSERT_TRUE(LeanReadOBJ(Path("a.obj").c_str(), 1));
  ASSERT_TRUE(LeanReadOBJ(Path("b.obj").c_str(), 1));
  // The header appears once, and the stored lines carry no line ends.
  EXPECT_EQ(inOBJ, (Lines{kHeader, "g b"}));
}

TEST_F(ReaderWriter, SecondWriteFailsAndLeavesItsFileAlone) {
  WriteBytes(Path("in.obj"), "g a\n");
  WriteBytes(Path("second.obj"), "keep me");
  ASSERT_TRUE(LeanReadOBJ(Path("in.obj").c_str(), 1));
  // This success empties the store, header included, which is why the later writes have nothing to
  // write and must fail before touching their paths.
  EXPECT_TRUE(LeanWriteOBJ(Path("first.obj").c_str()));
  EXPECT_FALSE(LeanWriteOBJ(Path("second.obj").c_str()));
  EXPECT_EQ(ReadBytes(Path("second.obj")), "keep me");
  EXPECT_FALSE(LeanWriteOBJ(Path("never.obj").c_str()));
  EXPECT_FALSE(corvalen_test::fs::exists(Path("never.obj")));
}

TEST_F(ReaderWriter, UnwritableOutputKeepsTheStoreUntilTheNextRead) {
  WriteBytes(Path("in.obj"), "v 1 2 3\ng a\n");
  ASSERT_TRUE(LeanReadOBJ(Path("in.obj").c_str(), 2));
  const Lines read = inOBJ;
  EXPECT_FALSE(LeanWriteOBJ(Path("no/such/folder/out.obj").c_str()));
  EXPECT_FALSE(LeanWriteOBJ(nullptr));
  EXPECT_EQ(inOBJ, read);
  EXPECT_FALSE(corvalen_test::fs::exists(Path("no")));
  // Scaling starts again from the file, so the vertex is 2 4 6 once more, not 4 8 12.
  ASSERT_TRUE(LeanReadOBJ(Path("in.obj").c_str(), 2));
  EXPECT_EQ(inOBJ, read);  // one header line, not two
}

#if defined(__linux__)
TEST_F(ReaderWriter, FullDiskIsAFailedWriteThatKeepsTheStore) {
  WriteBytes(Path("in.obj"), "v 1 2 3\ng a\n");
  ASSERT_TRUE(LeanReadOBJ(Path("in.obj").c_str(), 2));
  const Lines read = inOBJ;
  // This Linux device can be opened but refuses the bytes, so the failure comes later than with a
  // missing folder.
  EXPECT_FALSE(LeanWriteOBJ("/dev/full"));
  EXPECT_EQ(inOBJ, read);
}
#endif

TEST_F(ReaderWriter, SamePathInAndOutHoldsTheRescaledModel) {
  WriteBytes(Path("model.obj"), "v 1 2 3\nf 1 1 1\n");
  ASSERT_TRUE(LeanReadOBJ(Path("model.obj").c_str(), 3));
  ASSERT_TRUE(LeanWriteOBJ(Path("model.obj").c_str()));
  // These calls take no line-end rule, so the expected text uses the platform's.
  const std::string end(leanobj::LineEndText(leanobj::kPlatformLineEnds));
  EXPECT_EQ(ReadBytes(Path("model.obj")),
            kHeader + end + "v 3 6 9" + end + "f 1 1 1" + end);
}

}  // namespace
