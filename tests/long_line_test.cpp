// A line too long to hold, passed through LongLinePass over an input in
// memory: the same output, what follows it and end whatever the sizes of the blocks
// read and the pieces written; a long whitespace run read a second time
// where the input can go back and held where it cannot; a sink that fails
// and an input that fails or changes under the second read stop it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>

#include "leanobj/line/LongLine.h"

namespace {

using leanobj::ByteBuffer;
using leanobj::LineEnds;
using leanobj::LongLinePass;
using End = LongLinePass::End;

// The input in memory and the output as the pieces were queued.
class MemoryStream final : public leanobj::LongLineStream {
 public:
  std::string input;
  bool seekable = true;
  std::size_t piece_size = 4096;
  int pieces_left = -1;            // pieces given before the sink fails
  int reads_left = -1;             // reads before one fails
  bool shrinks_when_seeked = false;  // the input is cut as the run is reread

  std::string output;
  int seeks = 0;

  bool ReadInput(char* to, std::size_t room, std::size_t& got) override {
    if (reads_left == 0) return false;
    if (reads_left > 0) --reads_left;
    got = std::min(room, input.size() - position_);
    std::memcpy(to, input.data() + position_, got);
    position_ += got;
    if (got < room) ended_ = true;
    return true;
  }
  bool InputEnded() const override { return ended_; }
  bool TellInput(std::int64_t& offset) override {
    offset = static_cast<std::int64_t>(position_);
    return seekable;
  }
  bool SeekInput(std::int64_t offset) override {
    if (!seekable) return false;
    ++seeks;
    position_ = static_cast<std::size_t>(offset);
    if (shrinks_when_seeked && seeks == 1) input.resize(position_ + 1);
    ended_ = false;
    return true;
  }
  ByteBuffer* OpenPiece() override {
    if (pieces_left == 0) return nullptr;
    if (pieces_left > 0) --pieces_left;
    piece_.clear();
    if (piece_.capacity() < piece_size) piece_.Grow(piece_size);
    return &piece_;
  }
  void QueuePiece() override {
    output.append(piece_.data(), piece_.size());
  }

  std::string Unread() const { return input.substr(position_); }

  // Takes the first `count` bytes into `held`, as the segment read them.
  void Hold(std::size_t count, ByteBuffer& held) {
    held.Append(input.data(), count);
    position_ = count;
  }

 private:
  std::size_t position_ = 0;
  bool ended_ = false;
  ByteBuffer piece_;
};

const std::string kRun(LongLinePass::kHeldWhitespace + 100, ' ');

struct PassCase {
  const char* what;
  std::string input;  // the long line first, then what follows it
  LineEnds ends;
  std::string output;
  std::string after;  // what follows the line: carried, or left unread
  End end;
  int seeks;  // on an input that can go back
};

void PrintTo(const PassCase& c, std::ostream* out) { *out << c.what; }

const PassCase kPassCases[] = {
    {"a comment, the next line carried", "# a long comment\nv 1 2 3\n",
     LineEnds::Lf, "# a long comment\n", "v 1 2 3\n", End::kLineEnd, 0},
    {"a CR before the LF, CR LF ends", "g group\r\nf 1 2 3",
     LineEnds::CrLf, "g group\r\n", "f 1 2 3", End::kLineEnd, 0},
    {"a CR before the LF, LF ends", "g group\r\n", LineEnds::Lf,
     "g group\r\n", "", End::kLineEnd, 0},
    {"CRs inside the line, CR LF ends", "g a\r\rb\r\r\n", LineEnds::CrLf,
     "g a\r\rb\r\r\n", "", End::kLineEnd, 0},
    {"the input's last line, no LF", "o object", LineEnds::Lf,
     "o object\n", "", End::kInputEnd, 0},
    {"a vertex line", "v 1.5 -2 3e2\nvt 0 0\n", LineEnds::Lf,
     "v 3 -4 600\n", "vt 0 0\n", End::kLineEnd, 0},
    {"a vertex line that ends the input", "v 1 2 3", LineEnds::CrLf,
     "v 2 4 6\r\n", "", End::kInputEnd, 0},
    {"a vertex tail kept, its trailing whitespace not",
     "v 1 2 3 0.5 0.25 \t\n", LineEnds::Lf, "v 2 4 6 0.5 0.25\n", "",
     End::kLineEnd, 0},
    {"a tail not set off by a space", "v 1 2 3x tail\n", LineEnds::Lf,
     "v 2 4 6\n", "", End::kLineEnd, 0},
    {"two numbers only: Z is 0", "v 1 2 tail\n", LineEnds::Lf, "v 2 4 0\n", "",
     End::kLineEnd, 0},
    {"a long run inside a tail, read twice", "v 1 2 3 a" + kRun + "b\n#",
     LineEnds::Lf, "v 2 4 6 a" + kRun + "b\n", "#", End::kLineEnd, 2},
    {"two long runs inside a tail",
     "v 1 2 3 a" + kRun + "b" + kRun + "c\n", LineEnds::Lf,
     "v 2 4 6 a" + kRun + "b" + kRun + "c\n", "", End::kLineEnd, 4},
    {"a long run at a tail's end, dropped", "v 1 2 3 a" + kRun + "\nf",
     LineEnds::CrLf, "v 2 4 6 a\r\n", "f", End::kLineEnd, 0},
    {"a long run that ends the input", "v 1 2 3 a" + kRun, LineEnds::Lf,
     "v 2 4 6 a\n", "", End::kInputEnd, 0},
    {"a capital E held across pieces", "v 3E3 4 2\nf 1\n", LineEnds::Lf,
     "v 6000 8 4\n", "f 1\n", End::kLineEnd, 0},
};

class LongLinePasses : public testing::TestWithParam<PassCase> {};

const std::size_t kBlockSizes[] = {1, 3, 64, std::size_t(1) << 20};
const std::size_t kPieceSizes[] = {1, 7, std::size_t(1) << 20};
const std::size_t kHeldSizes[] = {2, 5};

// Every size of block and piece, on an input that can go back and on one
// that cannot (a pipe), from a held start of 2 bytes and a longer one.
TEST_P(LongLinePasses, AlikeWhateverTheSizes) {
  const PassCase& c = GetParam();
  for (const bool seekable : {true, false})
    for (const std::size_t block : kBlockSizes)
      for (const std::size_t piece : kPieceSizes)
        for (const std::size_t held_size : kHeldSizes) {
          SCOPED_TRACE(testing::Message()
                       << (seekable ? "seekable" : "a pipe") << ", blocks of "
                       << block << ", pieces of " << piece << ", " << held_size
                       << " bytes held");
          MemoryStream stream;
          stream.input = c.input;
          stream.seekable = seekable;
          stream.piece_size = piece;
          LongLinePass pass(stream, 2.0f, c.ends, block);
          ByteBuffer held, carry;
          stream.Hold(held_size, held);
          EXPECT_EQ(pass.Pass(held, carry), c.end);
          EXPECT_EQ(stream.output, c.output);
          EXPECT_EQ(std::string(carry.data(), carry.size()) + stream.Unread(),
                    c.after);
          EXPECT_EQ(stream.seeks, seekable ? c.seeks : 0);
        }
}

INSTANTIATE_TEST_SUITE_P(Lines, LongLinePasses, testing::ValuesIn(kPassCases));

// One pass after another keeps its buffers, not its state: the line that
// was carried reads as it does alone, after one whose run was read twice.
TEST(LongLinePass, LinesOneAfterAnother) {
  MemoryStream stream;
  stream.input = "v 1 2 3 a" + kRun + "b\nv 4 5 6 c\n";
  LongLinePass pass(stream, 0.5f, LineEnds::Lf, 64);
  ByteBuffer held, carry, rest;
  stream.Hold(2, held);
  ASSERT_EQ(pass.Pass(held, carry), End::kLineEnd);
  ASSERT_EQ(std::string(carry.data(), carry.size()), "v 4 5 6 c\n");
  EXPECT_EQ(pass.Pass(carry, rest), End::kLineEnd);
  EXPECT_EQ(rest.size(), 0u);
  EXPECT_EQ(stream.output, "v 0.5 1 1.5 a" + kRun + "b\nv 2 2.5 3 c\n");
}

struct StopCase {
  const char* what;
  int pieces_left;
  int reads_left;
  bool shrinks_when_seeked;
  End end;
  std::size_t queued;  // bytes of output handed over, in whole pieces
};

void PrintTo(const StopCase& c, std::ostream* out) { *out << c.what; }

class LongLineStops : public testing::TestWithParam<StopCase> {};

TEST_P(LongLineStops, WithWhatWentWrong) {
  const StopCase& c = GetParam();
  MemoryStream stream;
  stream.input = "v 1 2 3 a" + kRun + "b" + std::string(5000, 'c') + "\nf\n";
  stream.piece_size = 1000;
  stream.pieces_left = c.pieces_left;
  stream.reads_left = c.reads_left;
  stream.shrinks_when_seeked = c.shrinks_when_seeked;
  LongLinePass pass(stream, 2.0f, LineEnds::Lf, 4096);
  ByteBuffer held, carry;
  stream.Hold(4, held);
  EXPECT_EQ(pass.Pass(held, carry), c.end);
  EXPECT_EQ(carry.size(), 0u) << "nothing after the line is carried";
  EXPECT_EQ(stream.output.size(), c.queued)
      << "a piece not yet full is dropped";
}

INSTANTIATE_TEST_SUITE_P(
    Failures, LongLineStops,
    testing::Values(
        StopCase{"the sink fails at the first piece", 0, -1, false,
                 End::kSinkFailed, 0},
        StopCase{"the sink fails inside the run read twice", 30, -1, false,
                 End::kSinkFailed, 30000},
        StopCase{"the sink fails after the run", 70, -1, false,
                 End::kSinkFailed, 70000},
        StopCase{"the first read fails", -1, 0, false, End::kReadFailed, 0},
        StopCase{"a read inside the run fails", -1, 5, false,
                 End::kReadFailed, 0},
        StopCase{"the input is shorter when read again", -1, -1, true,
                 End::kReadFailed, 0}));

}  // namespace
