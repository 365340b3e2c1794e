// What follows a vertex line's third number (colours, a weight, a comment):
// kept byte for byte, less its trailing whitespace, when all three
// coordinates were read and it starts with a space or a tab and is not
// whitespace alone; otherwise the line ends after Z. The same through every
// way a model is rewritten (streamed into a new file, written in place,
// through the line store), under both line-end rules, at every seam.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "StoreTest.h"
#include "TestFiles.h"
#include "leanobj/LeanOBJ.h"
#include "leanobj/line/VertexLine.h"
#include "leanobj/Rescale.h"
#include "leanobj/Store.h"

namespace {

using namespace std::string_literals;
using corvalen_test::ReadBytes;
using corvalen_test::WriteBytes;
using leanobj::LineEnds;
using leanobj::RescaleOptions;

struct TailCase {
  std::string line;  // without its line end
  float scale;
  std::string expected;
};

void PrintTo(const TailCase& c, std::ostream* os) {
  *os << testing::PrintToString(c.line) << " x " << c.scale;
}

const TailCase kTailCases[] = {
    // Colours, a weight, runs of spaces and tabs kept as they were.
    {"v 1 2 3 0.5 0.25 1", 2, "v 2 4 6 0.5 0.25 1"},
    {"v 1 2 3 1.0", 1, "v 1 2 3 1.0"},
    {"v  1  2  3  0.5  0.25  1", 2, "v 2 4 6  0.5  0.25  1"},
    {"v 1 2 3\t0.5", 2, "v 2 4 6\t0.5"},
    {"v 0.000000 2.000000 2.000000 0.1 ", 2, "v 0 4 4 0.1"},
    {"v 1.5 2 3 0.5", -1, "v 1.5 2 3 0.5"},
    // Trailing whitespace goes, a CR (under the LF rule) with it; a tail of
    // whitespace alone goes whole.
    {"v 1 2 3 # note \r", 1, "v 1 2 3 # note"},
    {"v 1 2 3 # note ", 1, "v 1 2 3 # note"},
    {"v 1 2 3 \t \r", 2, "v 2 4 6"},
    {"v 1 2 3 \v\f", 2, "v 2 4 6"},
    {"v 1 2 3 a \v\f\r b \t\v\f", 1, "v 1 2 3 a \v\f\r b"},
    // Set off by anything but a space or a tab, it goes.
    {"v 1 2 3abc", 2, "v 2 4 6"},
    {"v 1 2 3-4", 2, "v 2 4 6"},
    {"v 1 2 3.5.5 6", 2, "v 2 4 7"},
    {"v 1 2 3\va", 2, "v 2 4 6"},
    {"v 1 2 3\ra", 2, "v 2 4 6"},
    {"v 1 2 3\0 a"s, 2, "v 2 4 6"},
    // Z's text runs to the end of its exponent, digits or not.
    {"v 1 2 3e 5", 2, "v 2 4 6 5"},
    {"v 1 2 3e+ 7", 2, "v 2 4 6 7"},
    {"v 1 2 1e-400 5", 2, "v 2 4 0 5"},
    // Unless all three coordinates were read, nothing follows Z.
    {"v 1 2 x 0.5", 2, "v 2 4 0"},
    {"v 1 2 - 5", 2, "v 2 4 0"},
    {"v 1 . 3 4", 2, "v 2 0 0"},
    {"v 1 2 1e400 5", 2, "v 2 4 0"},
    {"v 1 , 3 4", 2, "v 2 0 0"},
    {"v 1 2", 2, "v 2 4 0"},
    {"v 1 2 ", 2, "v 2 4 0"},
    // Bytes, not text: NUL, 0x1A and 0xFF pass, a NUL is not whitespace.
    {"v 1 2 3 \0\x1A\xFF"s, 2, "v 2 4 6 \0\x1A\xFF"s},
    {"v 1 2 3 \0 "s, 2, "v 2 4 6 \0"s},
    {"v 1 2 3 \xEF\xBB\xBF\x7F\x80 \x1A"s, 2,
     "v 2 4 6 \xEF\xBB\xBF\x7F\x80 \x1A"s},
};

// Where two outputs part, with a little of each from there (outputs run to
// megabytes).
std::string FirstDifference(const std::string& got, const std::string& want) {
  std::size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  return "from byte " + std::to_string(at) + " got " +
         testing::PrintToString(got.substr(at, 40)) + ", want " +
         testing::PrintToString(want.substr(at, 40));
}

// The model's bytes and what the rewrite must give, under one rule.
struct Model {
  std::string in;
  std::string out;
};

class VertexTails : public corvalen_test::StoreTest {
 protected:
  // Every way a model is rewritten, against `model.out`: the store (and its
  // exported calls, under the platform's rule), and the streaming rescale
  // into a new file and in place, on one thread and several, in segments
  // of `segments` bytes and the default size.
  void ExpectEveryWayGives(const Model& model, float scale, LineEnds ends,
                           std::vector<std::size_t> segments) {
    const std::string in = Path("in.obj");
    const std::string out = Path("out.obj");
    WriteBytes(in, model.in);
    const char* rule = ends == LineEnds::Lf ? "LF" : "CR LF";

    EXPECT_TRUE(leanobj::ReadOBJ(inOBJ, in.c_str(), scale, ends));
    EXPECT_TRUE(leanobj::WriteOBJ(inOBJ, out.c_str(), ends));
    std::string got = ReadBytes(out);
    EXPECT_TRUE(got == model.out)
        << rule << ", the store: " << FirstDifference(got, model.out);
    if (ends == leanobj::kPlatformLineEnds) {
      EXPECT_TRUE(LeanReadOBJ(in.c_str(), scale));
      EXPECT_TRUE(LeanWriteOBJ(out.c_str()));
      got = ReadBytes(out);
      EXPECT_TRUE(got == model.out)
          << rule << ", LeanReadOBJ: " << FirstDifference(got, model.out);
    }

    segments.push_back(leanobj::kSegmentSize);
    for (const std::size_t segment : segments)
      for (const int threads : {1, 4})
        for (const bool in_place : {false, true}) {
          const RescaleOptions options{ends, threads, segment, in_place};
          EXPECT_TRUE(
              leanobj::Rescale(in.c_str(), scale, out.c_str(), options).done());
          got = ReadBytes(out);
          EXPECT_TRUE(got == model.out)
              << rule << ", segment " << segment << ", " << threads
              << " thread(s)" << (in_place ? ", in place" : "") << ": "
              << FirstDifference(got, model.out);
        }
  }
};

class VertexTailCases : public VertexTails,
                        public ::testing::WithParamInterface<TailCase> {};

TEST_P(VertexTailCases, TheOneLineRewrite) {
  const TailCase& c = GetParam();
  EXPECT_EQ(leanobj::RewrittenVertexLine(c.line, c.scale), c.expected);
}

// The line in the middle of a model and as its last line, with and without
// a line end: the rewrite in place in the streamed text and on a copy.
TEST_P(VertexTailCases, EveryWayEveryLineEndRule) {
  const TailCase& c = GetParam();
  for (const LineEnds ends : {LineEnds::Lf, LineEnds::CrLf}) {
    const std::string end(leanobj::LineEndText(ends));
    const std::string header = std::string(leanobj::kHeaderLine) + end;
    const std::string middle =
        "vt 0.5 0.5" + end + c.line + end + "f 1 2 3" + end;
    const std::string rewritten =
        "vt 0.5 0.5" + end + c.expected + end + "f 1 2 3" + end;
    const Model models[] = {
        {middle + c.line, header + rewritten + c.expected + end},
        {middle + c.line + end, header + rewritten + c.expected + end},
    };
    for (const Model& model : models)
      ExpectEveryWayGives(model, c.scale, ends, {1, 5, 16});
  }
}

INSTANTIATE_TEST_SUITE_P(AfterZ, VertexTailCases,
                         ::testing::ValuesIn(kTailCases));

bool IsWhitespace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}

// Tails from a byte to beyond a segment, of random bytes (any but LF),
// between lines whose tails go, so that line ends and segment and batch
// edges fall at every offset of one another: nothing is lost or overrun
// (the sanitizer build checks the overrun).
TEST_F(VertexTails, LongTailsAcrossSegmentAndBatchEdges) {
  std::mt19937 random(14);
  auto random_bytes = [&](std::size_t count) {
    std::string bytes;
    for (std::size_t i = 0; i < count; ++i) {
      char c = static_cast<char>(random());
      bytes += c == '\n' ? '\0' : c;
    }
    return bytes;
  };
  std::vector<std::size_t> lengths;
  for (std::size_t length = 1; length < 400; length += 1 + length / 8)
    lengths.push_back(length);
  for (const std::size_t length : {250u, 255u, 256u, 257u, 4096u, 70000u})
    lengths.push_back(length);
  lengths.push_back(leanobj::kSegmentSize + 3);

  for (const LineEnds ends : {LineEnds::Lf, LineEnds::CrLf}) {
    const std::string end(leanobj::LineEndText(ends));
    Model model{"", std::string(leanobj::kHeaderLine) + end};
    for (const std::size_t length : lengths) {
      std::string kept =
          (random() % 2 == 0 ? " " : "\t") + random_bytes(length);
      if (IsWhitespace(kept.back())) kept.back() = 'x';
      const char* const trailings[] = {"", " ", "\t\r", " \v\f \r"};
      const std::string trailing = trailings[random() % 4];
      model.in += "v 1 2 3" + kept + trailing + end;
      model.out += "v 0.5 1 1.5" + kept + end;
      // Whitespace alone, and a tail after an unreadable Z, of that length.
      model.in += "v 1 2 3 " + std::string(length, ' ') + end;
      model.out += "v 0.5 1 1.5" + end;
      model.in += "v 1 2 ," + kept + end;
      model.out += "v 0.5 1 0" + end;
    }
    ExpectEveryWayGives(model, 0.5f, ends, {7, 64, 1000});

    // Lines that grow as they are rewritten take up the room the output was
    // given for them; a long tail after them needs room of its own.
    Model growing{"", std::string(leanobj::kHeaderLine) + end};
    for (int i = 0; i < 40000; ++i) {
      growing.in += "v 1 1 1" + end;
      growing.out += "v 0.5 0.5 0.5" + end;
    }
    const std::string kept = " " + std::string(200000, 'c');
    growing.in += "v 1 2 3" + kept + end;
    growing.out += "v 0.5 1 1.5" + kept + end;
    ExpectEveryWayGives(growing, 0.5f, ends, {});
  }
}

// A real vertex-coloured model: every vertex keeps its colours and only its
// coordinates change.
TEST_F(VertexTails, AVertexColouredModelKeepsItsColours) {
  const std::string path =
      CORVALEN_CORPUS_DIR "/tinyobjloader/cube-vertexcol.obj";
  ASSERT_TRUE(leanobj::ReadOBJ(inOBJ, path.c_str(), 2, LineEnds::Lf));
  std::istringstream in(ReadBytes(path));
  std::string line;
  std::size_t i = 1, vertices = 0;  // inOBJ[0] is the header line
  while (std::getline(in, line)) {
    ASSERT_LT(i, inOBJ.size());
    const std::string& written = inOBJ[i++];
    if (!leanobj::IsVertexLine(line)) continue;
    ++vertices;
    std::istringstream in_fields(line), out_fields(written);
    std::string v_in, v_out;
    in_fields >> v_in;
    out_fields >> v_out;
    for (int axis = 0; axis < 3; ++axis) {
      double from = 0, to = 0;
      in_fields >> from;
      out_fields >> to;
      EXPECT_EQ(to, 2 * from) << written;
    }
    std::string colours_in, colours_out, word;
    while (in_fields >> word) colours_in += " " + word;
    while (out_fields >> word) colours_out += " " + word;
    EXPECT_FALSE(colours_in.empty()) << line;
    EXPECT_EQ(colours_out, colours_in) << written;
  }
  EXPECT_EQ(i, inOBJ.size());
  EXPECT_EQ(vertices, 8u);  // the cube's corners
}

}  // namespace
