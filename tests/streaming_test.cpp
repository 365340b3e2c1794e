// The three ways a model reaches its output give the same bytes: streamed
// into a new file (on one thread or several, in segments of any size),
// written in place after a whole read, and through the line store. Cases
// aim at the seams: segment and buffer edges, lines longer than a buffer,
// a last line without an LF, CR LF input under either rule.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "StoreTest.h"
#include "TestFiles.h"
#include "leanobj/LeanOBJ.h"
#include "leanobj/Rescale.h"
#include "leanobj/Store.h"
#include "plugin/Corvalen.h"

namespace {

namespace fs = corvalen_test::fs;
using corvalen_test::ReadBytes;
using corvalen_test::WriteBytes;
using leanobj::LineEnds;
using leanobj::RescaleOptions;

// A model of every kind of line, with numbers of every shape, from a seed.
std::string RandomModel(std::uint32_t seed, std::size_t lines) {
  std::mt19937 random(seed);
  const char* const numbers[] = {
      "1",  "-2.5", "0.324651",  "1e-40", "3e38", "+.5",         "7.",
      "1e", "-0",   "123456789", "1,5",   "nan",  "0.000123457", "9.999997e5"};
  using namespace std::string_view_literals;
  const std::string_view others[] = {
      "vt 0.5 0.25"sv, "vn 0 1 0"sv, "f 1/1/1 2/2/2 3/3/3"sv,
      "# comment"sv,   ""sv,         "g group"sv,
      "usemtl m"sv,    "v"sv,        "v\t1 2 3"sv,
      " v 1 2 3"sv,    "\r"sv,       "x\0y"sv};
  std::string model;
  for (std::size_t i = 0; i < lines; ++i) {
    if (random() % 2 == 0) {
      model += "v";
      const auto count = static_cast<std::uint32_t>(random() % 5);
      for (std::uint32_t n = 0; n < count; ++n) {
        model += random() % 7 == 0 ? "\t " : " ";
        model += numbers[random() % std::size(numbers)];
      }
      if (count == 0) model += " ";
    } else {
      model += others[random() % std::size(others)];
    }
    model += random() % 4 == 0 ? "\r\n" : "\n";
  }
  return model;
}

// A sink that keeps every byte it is given.
struct Collected final : leanobj::ByteSink {
  std::string bytes;
  bool Write(const char* data, std::size_t count) override {
    bytes.append(data, count);
    return true;
  }
};

// What Stream makes of `input` rescaled by 2.5, which it must read whole.
std::string StreamedFrom(std::FILE* input,
                         const leanobj::StreamOptions& options) {
  Collected sink;
  EXPECT_TRUE(leanobj::Stream(input, 2.5f, options, sink).done());
  return sink.bytes;
}

class Streaming : public corvalen_test::StoreTest {
 protected:
  std::string ThroughTheStore(const std::string& in, float scale,
                              LineEnds ends) {
    EXPECT_TRUE(leanobj::ReadOBJ(inOBJ, in.c_str(), scale, ends));
    EXPECT_TRUE(leanobj::WriteOBJ(inOBJ, Path("store.obj").c_str(), ends));
    return ReadBytes(Path("store.obj"));
  }

  std::string Streamed(const std::string& in, float scale,
                       const RescaleOptions& options) {
    const std::string out = Path("streamed.obj");
    EXPECT_TRUE(
        leanobj::Rescale(in.c_str(), scale, out.c_str(), options).done());
    return ReadBytes(out);
  }

  // A random model of `lines` lines (from `seed`) written to in.obj, and
  // its rescale on one thread.
  std::string RandomInputRescaledByOneThread(std::uint32_t seed,
                                             std::size_t lines) {
    WriteBytes(Path("in.obj"), RandomModel(seed, lines));
    RescaleOptions one;
    one.threads = 1;
    return Streamed(Path("in.obj"), 2.5f, one);
  }

  // Every way, every thread count and a spread of segment sizes, under
  // both line-end rules, against the store's bytes.
  void ExpectEveryWayAlike(const std::string& model, float scale,
                           std::vector<std::size_t> segments) {
    WriteBytes(Path("in.obj"), model);
    const std::string in = Path("in.obj");
    segments.push_back(leanobj::kSegmentSize);
    for (const LineEnds ends : {LineEnds::Lf, LineEnds::CrLf}) {
      const std::string expected = ThroughTheStore(in, scale, ends);
      for (const std::size_t segment : segments)
        for (const int threads : {1, 2, 4})
          for (const bool in_place : {false, true}) {
            const RescaleOptions options{ends, threads, segment, in_place};
            const std::string got = Streamed(in, scale, options);
            EXPECT_TRUE(got == expected)
                << (ends == LineEnds::Lf ? "LF" : "CR LF") << ", segment "
                << segment << ", " << threads << " thread(s)"
                << (in_place ? ", in place" : "") << ": " << got.size()
                << " bytes, expected " << expected.size();
          }
    }
    // Nothing but the input and the outputs is left in the folder.
    for (const auto& entry : fs::directory_iterator(dir_)) {
      const std::string name = entry.path().filename().string();
      EXPECT_TRUE(name == "in.obj" || name == "store.obj" ||
                  name == "streamed.obj")
          << name;
    }
  }
};

TEST_F(Streaming, SmallModelsAtEverySeam) {
  using namespace std::string_literals;
  const std::string cases[] = {
      "",
      "v 1 2 3",  // no final line end
      "v 1 2 3\n",
      "\n\n\n",
      "v 1 2 3\r\nvt 1 2\r\nf 1 2 3\r\n",  // CR LF input
      "g a\r\rv 1 2 3\r",                  // lone CRs: one line
      "v 1.5\tx\n\0v 2 3 4\nv 1-2-3"s,
      "v \nv \nv "s,
  };
  for (const std::string& model : cases) {
    SCOPED_TRACE(testing::PrintToString(model));
    ExpectEveryWayAlike(model, 2.5f, {1, 2, 3, 7, 8, 9});
  }
}

TEST_F(Streaming, LinesThatFillOrOverrunABuffer) {
  // With one thread and segments of 64 bytes the buffer holds 64 bytes:
  // lines of exactly that length, one less and one more, and lines many
  // times as long, vertex and not, with and without a final LF.
  const std::size_t segment = 64;
  std::string model;
  for (const std::size_t length :
       {segment - 1, segment, segment + 1, 5 * segment, 40 * segment}) {
    std::string vertex = "v 1 2 3";
    vertex.append(length - vertex.size() - 1, ' ');
    model += vertex + "\n";
    model += std::string(length - 1, 'x') + "\n";
    model += "v" + std::string(length, ' ') + "4 5 6\r\n";
  }
  ExpectEveryWayAlike(model, 0.5f, {segment, 2 * segment});
  ExpectEveryWayAlike(model + "v 7 8 9", 0.5f, {segment});
}

TEST_F(Streaming, RandomModelsInManySegments) {
  for (const std::uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    ExpectEveryWayAlike(RandomModel(seed, 3000), 2.5f, {97, 4096});
  }
  ExpectEveryWayAlike(RandomModel(4, 3000), 0.0f, {333});
}

TEST_F(Streaming, TheCorpusStreamsAsItReads) {
  int files = 0;
  for (const auto& entry :
       fs::recursive_directory_iterator(CORVALEN_CORPUS_DIR)) {
    if (entry.path().extension() != ".obj") continue;
    ++files;
    SCOPED_TRACE(entry.path().filename().string());
    ExpectEveryWayAlike(ReadBytes(entry.path()), 2.5f, {256});
  }
  EXPECT_GT(files, 40);
}

// The exact decimal of the midpoint between the doubles 5 * 2^-150 and the
// next one up. Narrowed to float, the lower double is a tie that goes to
// 2 * 2^-149 and the upper one goes to 3 * 2^-149: which double a text near
// the midpoint reads as shows in the output.
const char kDoubleMidpoint[] =
    "0.00000000000000000000000000000000000000000000350324616081204298846008785"
    "12818756854038575436975014589052791457828343617704822432015371726744760"
    "14275366156285680847848329477756124106235802173614501953125";

// Lines too long for a segment's buffer pass through in pieces: each kind
// of long line, streamed in segments far shorter than its lines, gives the
// store's bytes (the store holds every line whole).
TEST_F(Streaming, LongLinesPassInPiecesAndReadAsWholeLines) {
  const std::string midpoint = kDoubleMidpoint;
  const std::string zeros(1000, '0');
  const std::string spaces(5000, ' ');
  const std::string mixed =
      std::string(1000, '\t') + "\v\f\r " + std::string(999, ' ');
  // More whitespace than is ever held back: read a second time when a byte
  // that is not whitespace follows it.
  const std::string unheld(70000, ' ');
  const std::string cases[] = {
      // Numbers longer than the digits that decide them: the first two
      // read as different doubles, and so as different floats.
      "v " + midpoint + " 1 2",
      "v " + midpoint + zeros + "1 1 2",
      "v " + midpoint + zeros + " 1 2",
      "v 1" + zeros + "." + zeros + " -0." + zeros + "25e+" + zeros + "1 3",
      "v 0." + zeros + zeros + "5e2003 1e-" + zeros + "7 -" + zeros + "0",
      "v 0." + std::string(5000, '0') + "5e5003 1 1",
      "v 0." + std::string(200000, '0') + "1e200005 1 1",
      // Out of range, the first digit's place and the exponent up to
      // 100000 decide between zero and unreadable: the first reads as
      // zero, though 10^309; the second is 10^299 (as a float, infinite).
      "v 0." + std::string(999690, '0') + "1e1000000 1 1",
      "v 0." + std::string(999700, '0') + "1e1000000 1 1",
      "v 1e99999999999 2 3",                           // too large: unreadable
      "v 1 2e-99999999999 3",                          // too small: zero
      "v 1" + zeros + zeros + zeros + zeros + " 2 3",  // beyond float
      "v 1 2 " + std::string(3000, '9') + "e-2990",
      // Whitespace and what cannot be read among the numbers.
      "v" + spaces + "1" + mixed + "2" + spaces + "3",
      "v 1 2 -" + spaces + "3",
      "v 1 ." + zeros,
      "v 1 2 3e" + spaces,
      "v" + spaces,
      "v 1 2 x" + spaces + "4 5",
      // What follows Z, long: kept or not by the rewrite's rule.
      "v 1 2 3 0.5 0.25 1" + spaces + "# " + zeros + spaces,
      "v 1 2 3\t" + spaces + "c" + mixed + std::string("\0\xFF\x1A", 3) + "d" +
          mixed,
      "v 1 2 3" + unheld + "w" + unheld + "\t" + unheld + "z" + unheld,
      "v 1 2 3" + unheld + "\r",
      "v 1 2 3abc" + spaces + "d",
      "v 1 2 3e 5" + spaces,
      // Lines that are not vertex lines, with CRs where pieces may end.
      "vt " + zeros + spaces,
      "# " + std::string(3000, '\r') + "x\r",
      "f" + std::string(4000, '\r'),
      std::string(5000, '\0'),
  };
  std::string model;
  for (const std::string& line : cases) model += line + "\n";
  model += "# a short line between long ones\r\n";
  for (const std::string& line : cases) model += line + "\r\n";
  // A long last line without an LF, a long first line.
  ExpectEveryWayAlike(model + "v 1 2 3 " + spaces + "4", 2.5f, {16, 100, 4096});
  ExpectEveryWayAlike("v 1 2 3\t" + spaces + "c\n" + cases[0], 2.5f, {16, 333});

  // The first two cases differ in the output, or they test nothing.
  WriteBytes(Path("in.obj"), cases[0] + "\n" + cases[1] + "\n");
  EXPECT_TRUE(
      leanobj::ReadOBJ(inOBJ, Path("in.obj").c_str(), 1.0f, LineEnds::Lf));
  ASSERT_EQ(inOBJ.size(), 3u);
  EXPECT_NE(inOBJ[1], inOBJ[2]);
}

// A sink that fails part way through a long line (as it passes, or as a
// long run of whitespace is read a second time) is a failed sink, not a
// failed read; the input is read on to its end only when asked to be.
TEST_F(Streaming, ASinkThatFailsInsideALongLineIsASinkFailure) {
  const std::string run(100000, ' ');
  const std::string models[] = {
      "# " + std::string(300000, 'c') + "\nv 1 2 3\n",
      "v 1 2 3" + run + "x" + run + "y\nv 1 2 3\n",
  };
  struct Failing final : leanobj::ByteSink {
    std::size_t left = 150000;
    bool Write(const char*, std::size_t count) override {
      if (count > left) return false;
      left -= count;
      return true;
    }
  };
  for (const std::string& model : models) {
    WriteBytes(Path("in.obj"), model);
    for (const int threads : {1, 2})
      for (const bool read_on : {false, true}) {
        SCOPED_TRACE(testing::Message() << model.substr(0, 8) << ", " << threads
                                        << " thread(s), read on " << read_on);
        std::FILE* input = std::fopen(Path("in.obj").c_str(), "rb");
        ASSERT_NE(input, nullptr);
        std::setvbuf(input, nullptr, _IONBF, 0);
        leanobj::StreamOptions options;
        options.threads = threads;
        options.segment_size = 4096;
        options.read_on_after_sink_failure = read_on;
        Failing sink;
        EXPECT_EQ(leanobj::Stream(input, 2.0f, options, sink).step,
                  leanobj::Step::kWrite);
        // Read on, the input is at its end; stopped, it is not.
        char byte;
        EXPECT_EQ(std::fread(&byte, 1, 1, input) == 0, read_on);
        std::fclose(input);
      }
  }
}

#if defined(__GLIBC__)
// An input that gives `good` bytes of `text` and then fails (as a failing
// disk does part way).
struct FailingInput {
  std::string text;
  std::size_t good = 0;
  std::size_t at = 0;
  static ssize_t Read(void* cookie, char* to, std::size_t size) {
    auto& input = *static_cast<FailingInput*>(cookie);
    if (input.at >= input.good) {
      errno = EIO;
      return -1;
    }
    std::size_t part = input.good - input.at;
    if (part > size) part = size;
    std::memcpy(to, input.text.data() + input.at, part);
    input.at += part;
    return static_cast<ssize_t>(part);
  }
};

// When the sink has failed and the input is read on to its end, a read
// that then fails decides: the result is a failed read, on one thread as
// on several.
TEST_F(Streaming, AReadFailingAfterTheSinkFailedIsAReadFailure) {
  struct Refusing final : leanobj::ByteSink {
    bool Write(const char*, std::size_t) override { return false; }
  };
  std::string model;
  while (model.size() < 100000) model += "v 1 2 3\nf 1 2 3\n";
  for (const int threads : {1, 2}) {
    FailingInput source{model, model.size() / 2};
    std::FILE* input = fopencookie(
        &source, "rb", {FailingInput::Read, nullptr, nullptr, nullptr});
    ASSERT_NE(input, nullptr);
    std::setvbuf(input, nullptr, _IONBF, 0);
    leanobj::StreamOptions options;
    options.threads = threads;
    options.segment_size = 4096;
    Refusing sink;
    const leanobj::Outcome outcome =
        leanobj::Stream(input, 2.0f, options, sink);
    EXPECT_EQ(outcome.step, leanobj::Step::kRead) << threads;
    EXPECT_EQ(outcome.error, EIO) << threads;
    std::fclose(input);
  }
}
#endif

// A model of several segments on several threads gives the bytes of one
// thread: the default segment size, the threaded path the host takes.
TEST_F(Streaming, SeveralSegmentsOnSeveralThreadsMatchOneThread) {
  const std::string model = RandomModel(5, 200000);  // about 3 MiB
  ASSERT_GT(model.size(), 2 * leanobj::kSegmentSize);
  WriteBytes(Path("in.obj"), model);
  RescaleOptions one;
  one.threads = 1;
  RescaleOptions four = one;
  four.threads = 4;
  const std::string alone = Streamed(Path("in.obj"), 2.5f, one);
  EXPECT_TRUE(Streamed(Path("in.obj"), 2.5f, four) == alone);
  EXPECT_TRUE(ThroughTheStore(Path("in.obj"), 2.5f,
                              leanobj::kPlatformLineEnds) == alone);
}

// The size an input had when it was opened is only a hint: an input that
// has grown since (here: a hint far below its size) is read to its end, in
// segments of the hinted size, with the same bytes; so is an input of
// exactly the hinted size and one shorter than it.
TEST_F(Streaming, AnInputLongerOrShorterThanItsSizeHintStreamsWhole) {
  const std::string model = RandomModel(7, 2000);
  WriteBytes(Path("in.obj"), model);
  const std::string expected =
      ThroughTheStore(Path("in.obj"), 2.5f, leanobj::kPlatformLineEnds);
  const unsigned long long size = model.size();
  for (const unsigned long long hint :
       {1ull, 100ull, size - 1, size, size + 1, 10 * size})
    for (const int threads : {1, 4}) {
      std::FILE* input = std::fopen(Path("in.obj").c_str(), "rb");
      ASSERT_NE(input, nullptr);
      std::setvbuf(input, nullptr, _IONBF, 0);
      leanobj::StreamOptions options;
      options.threads = threads;
      options.size_hint = hint;
      const std::string streamed = StreamedFrom(input, options);
      std::fclose(input);
      EXPECT_TRUE(streamed == expected)
          << "hint " << hint << ", " << threads << " thread(s)";
    }
}

}  // namespace

#if defined(__linux__)
#include <pthread.h>
#include <functional>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Rescales `in` to `out` on four threads in a child process that `prepare`
// sets up first (a nonzero return is the child's exit status instead); the
// child's exit status, 12 where the call failed, or -1 where it crashed.
int RescaleOnFourThreadsInAChild(const std::string& in, const std::string& out,
                                 const std::function<int()>& prepare) {
  const pid_t child = fork();
  if (child == 0) {
    if (const int refused = prepare()) _exit(refused);
    RescaleOptions four;
    four.threads = 4;
    const leanobj::Outcome result =
        leanobj::Rescale(in.c_str(), 2.5f, out.c_str(), four);
    _exit(result.done() ? 0 : 12);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status))
    return -1;
  return WEXITSTATUS(status);
}

// A host whose default thread stack is far larger than its address space
// allows (1 GiB under a 256 MiB cap) still gets its model, with one
// thread's bytes: the helpers' stacks are the library's own.
TEST_F(Streaming, HostsDefaultThreadStackIsNotTheHelpers) {
#if defined(CORVALEN_UNDER_SANITIZER)
  GTEST_SKIP() << "sanitizers reserve more address space than any cap";
#else
  const std::string alone = RandomInputRescaledByOneThread(6, 200000);
  const std::string in = Path("in.obj"), out = Path("no-threads.obj");
  const int status = RescaleOnFourThreadsInAChild(in, out, [] {
    pthread_attr_t huge_stacks;
    pthread_attr_init(&huge_stacks);
    pthread_attr_setstacksize(&huge_stacks, std::size_t(1) << 30);
    if (pthread_setattr_default_np(&huge_stacks) != 0) return 10;
    return corvalen_test::CapAddressSpace(256 << 20) ? 0 : 11;
  });
  EXPECT_EQ(status, 0) << "-1 crashed, 10 no default, 11 no cap, 12 failed";
  EXPECT_TRUE(ReadBytes(out) == alone);
#endif
}

// A line far longer than the memory the call may have passes through
// ScaleOBJModel, on one thread and on two, with the store's bytes: a line
// that is not a vertex line, a vertex line's number, and whitespace in what
// follows Z (read a second time when the rewrite keeps it). The address
// space is capped at what the process maps plus a third of one line.
TEST_F(Streaming, LinesLongerThanTheMemoryAtHandPassThrough) {
#if defined(CORVALEN_UNDER_SANITIZER)
  GTEST_SKIP() << "sanitizers reserve more address space than any cap";
#else
  const std::size_t length = std::size_t(96) << 20;
  const std::size_t headroom = length / 3;
  struct Case {
    const char* what;
    std::string line;
  };
  const Case cases[] = {
      {"a comment", "# " + std::string(length, 'c')},
      {"a number's digits", "v 1." + std::string(length, '3') + " 2 3"},
      {"whitespace after Z", "v 1 2 3" + std::string(length, ' ') + "x\r"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string in = Path("in.obj"), out = Path("out.obj");
    WriteBytes(in, "v 1 2 3\n" + c.line + "\nv 4 5 6\n");
    const std::string expected =
        ThroughTheStore(in, 2.0f, leanobj::kPlatformLineEnds);
    inOBJ.clear();
    inOBJ.shrink_to_fit();
    for (const char* threads : {"1", "2"}) {
      SCOPED_TRACE(threads);
      fs::remove(out);
      const pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        setenv("CORVALEN_THREADS", threads, 1);
        if (!corvalen_test::CapAddressSpace(headroom)) _exit(10);
        _exit(ScaleOBJModel(in.c_str(), 2.0, out.c_str()) == 0.0f ? 0 : 11);
      }
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status)) << "the child crashed";
      EXPECT_EQ(WEXITSTATUS(status), 0) << "10 no cap, 11 not written";
      EXPECT_TRUE(ReadBytes(out) == expected);
    }
  }
#endif
}

// An input that cannot be read twice (a pipe) holds a long run of
// whitespace after Z instead, with the same bytes.
TEST_F(Streaming, LongLinesFromAPipeGiveTheSameBytes) {
  const std::string run(200000, '\t');
  const std::string model = "v 1 2 3" + run + "x" + run + "\nv 1 2 3 " + run +
                            "\n# " + run + "\nv 1." + run + "\n";
  WriteBytes(Path("in.obj"), model);
  const std::string expected =
      ThroughTheStore(Path("in.obj"), 2.5f, leanobj::kPlatformLineEnds);
  for (const int threads : {1, 2}) {
    for (const std::size_t segment : {std::size_t(64), leanobj::kSegmentSize}) {
      std::FILE* pipe = popen(("cat '" + Path("in.obj") + "'").c_str(), "r");
      ASSERT_NE(pipe, nullptr);
      leanobj::StreamOptions options;
      options.threads = threads;
      options.segment_size = segment;
      const std::string streamed = StreamedFrom(pipe, options);
      pclose(pipe);
      EXPECT_TRUE(streamed == expected)
          << threads << " thread(s), segment " << segment;
    }
  }
}

}  // namespace
#endif  // __linux__

#if defined(__linux__)
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <iterator>
#include <new>

namespace {

// Helper threads never cost the call: in a child whose address space is
// capped at what it maps plus anything from 8 MiB to 96 MiB, a model of
// about a hundred segments (its first ones of vertex lines that grow four
// times over, so that a helper must grow its output) is rescaled with ten
// threads wherever one thread rescales it, with one thread's bytes. A
// helper takes a small stack and allocates nothing; one whose output
// outgrows its room gives its segment back to the calling thread.
TEST_F(Streaming, UnderAnAddressSpaceCapTenThreadsRescaleWhatOneDoes) {
#if defined(CORVALEN_UNDER_SANITIZER)
  GTEST_SKIP() << "sanitizers reserve more address space than any cap";
#else
  CORVALEN_SKIP_WITHOUT_ADDRESS_SPACE_CAP();
  std::string model;
  for (int i = 0; i < 200000; ++i) model += "v\n";
  model += RandomModel(9, 1600000);
  const std::string in = Path("in.obj"), out = Path("capped.obj");
  WriteBytes(in, model);
  RescaleOptions one;
  one.threads = 1;
  const std::string alone = Streamed(in, 2.5f, one);
  // Now and then a step of a helper's stack (8 MiB by default) apart.
  bool one_did_somewhere = false;
  for (std::size_t mib = 8; mib <= 96; mib += 4) {
    // What one thread does under the cap, ten must do too.
    bool one_did = false;
    for (const char* threads : {"1", "10"}) {
      SCOPED_TRACE(testing::Message() << mib << " MiB, " << threads
                                      << " thread(s)");
      fs::remove(out);
      const pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        setenv("CORVALEN_THREADS", threads, 1);
        if (!corvalen_test::CapAddressSpace(mib << 20)) _exit(10);
        _exit(ScaleOBJModel(in.c_str(), 2.5, out.c_str()) == 0.0f ? 0 : 11);
      }
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status)) << "the child crashed";
      const bool done = WEXITSTATUS(status) == 0;
      if (threads[0] == '1' && threads[1] == '\0') {
        one_did = done;
      } else if (one_did) {
        EXPECT_TRUE(done) << "10 no cap, 11 not written: "
                          << WEXITSTATUS(status);
      }
      if (done) {
        EXPECT_TRUE(ReadBytes(out) == alone);
      }
    }
    one_did_somewhere = one_did_somewhere || one_did;
  }
  // The caps reach far enough: one thread, at least, is done under some.
  EXPECT_TRUE(one_did_somewhere);
#endif
}

// What a helper's stack must hold, measured: a thread on a stack of
// kHelperStackSize bytes, painted before it starts, streams models of every
// kind of line (long ones too) on its own, which is all a helper does and
// more (it reads and writes besides), and catches a std::bad_alloc, as a
// helper whose output cannot grow does. At most a quarter of the stack is
// touched, the thread's own start and storage included.
TEST_F(Streaming, AHelpersWorkFitsAQuarterOfItsStack) {
  const std::string run(300, ' ');
  const std::string model = RandomModel(10, 20000) + "v 1 2 3" + run + "x" +
                            run + "\nv 1." + std::string(100000, '3') +
                            " 2 3 4\n# " + std::string(300000, 'c') + "\n";
  WriteBytes(Path("in.obj"), model);
  struct Work {
    std::string path;
    std::size_t model_size = 0;
    int done = 0;  // streams done, and the catch
    static void* Run(void* self) {
      Work& work = *static_cast<Work*>(self);
      for (const LineEnds ends : {LineEnds::Lf, LineEnds::CrLf}) {
        std::FILE* input = std::fopen(work.path.c_str(), "rb");
        if (input == nullptr) return nullptr;
        std::setvbuf(input, nullptr, _IONBF, 0);
        leanobj::StreamOptions options;
        options.ends = ends;
        Collected sink;
        if (leanobj::Stream(input, 2.5f, options, sink).done() &&
            sink.bytes.size() > work.model_size / 2)
          ++work.done;
        std::fclose(input);
      }
      try {
        throw std::bad_alloc();
      } catch (const std::bad_alloc&) {
        ++work.done;
      }
      return nullptr;
    }
  } work;
  work.path = Path("in.obj");
  work.model_size = model.size();
  std::vector<unsigned char> stack(leanobj::kHelperStackSize, 0xA5);
  pthread_attr_t attributes;
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  ASSERT_EQ(pthread_attr_setstack(&attributes, stack.data(), stack.size()), 0);
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attributes, &Work::Run, &work), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
  EXPECT_EQ(work.done, 3);  // it did the work
  // The stack grows down from its end: the lowest byte changed marks it.
  std::size_t untouched = 0;
  while (untouched < stack.size() && stack[untouched] == 0xA5) ++untouched;
  const std::size_t used = stack.size() - untouched;
  std::printf("a helper's work touched %zu bytes of a %zu-byte stack\n", used,
              stack.size());
  EXPECT_LE(used, leanobj::kHelperStackSize / 4);
}

// When the system gives no thread at all (here: a filter in a child makes
// every clone of a thread fail as a process at its thread limit sees it),
// the calling thread does all the work, with one thread's bytes.
TEST_F(Streaming, WhenNoThreadCanBeHadTheCallingThreadDoesTheWork) {
  const std::string alone = RandomInputRescaledByOneThread(12, 200000);
  const std::string in = Path("in.obj"), out = Path("no-threads.obj");
  const int status = RescaleOnFourThreadsInAChild(in, out, [] {
    // clone3 fails with EAGAIN, and so does clone with CLONE_THREAD.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 4, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 0, 2),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args)),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_THREAD, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAGAIN),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)),
                       filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
      return 10;
    pthread_t thread;
    return pthread_create(
               &thread, nullptr, [](void*) -> void* { return nullptr; },
               nullptr) == 0
               ? 11
               : 0;
  });
  // An emulator (qemu-user) takes no system call filter of the program's.
  if (status == 10) GTEST_SKIP() << "no system call filter can be had here";
  EXPECT_EQ(status, 0) << "-1 crashed, 11 a thread started, 12 failed";
  EXPECT_TRUE(ReadBytes(out) == alone);
}

}  // namespace
#endif  // __linux__

namespace {

// A sink that keeps every byte it is given and the size of each write.
struct WriteSizes final : leanobj::ByteSink {
  std::string bytes;
  std::vector<std::size_t> writes;
  bool Write(const char* data, std::size_t count) override {
    bytes.append(data, count);
    writes.push_back(count);
    return true;
  }
};

// The output reaches the sink in writes that each end on a kWriteAlign
// boundary from its start, the last one aside, on one thread and on
// several, with a line longer than a segment (passed in pieces, which have
// no room for what the write before held back) among the segments; the
// bytes are the store's.
TEST_F(Streaming, WritesEndOnAlignedBoundariesButTheLast) {
  std::string model = RandomModel(11, 60000);
  model += "# " + std::string(3 * leanobj::kSegmentSize + 12345, 'x') + "\n";
  model += RandomModel(12, 60000);
  ASSERT_GT(model.size(), 4 * leanobj::kSegmentSize);
  const std::string in = Path("in.obj");
  WriteBytes(in, model);
  const std::string expected =
      ThroughTheStore(in, 2.5f, leanobj::kPlatformLineEnds);
  for (const int threads : {1, 4}) {
    SCOPED_TRACE(testing::Message() << threads << " thread(s)");
    std::FILE* input = std::fopen(in.c_str(), "rb");
    ASSERT_NE(input, nullptr);
    leanobj::StreamOptions options;
    options.threads = threads;
    options.size_hint = model.size();
    WriteSizes sink;
    EXPECT_TRUE(leanobj::Stream(input, 2.5f, options, sink).done());
    std::fclose(input);
    EXPECT_TRUE(sink.bytes == expected);
    ASSERT_GT(sink.writes.size(), 2u);
    std::size_t offset = 0;
    for (std::size_t i = 0; i + 1 < sink.writes.size(); ++i) {
      offset += sink.writes[i];
      EXPECT_EQ(offset % leanobj::kWriteAlign, 0u) << "write " << i;
    }
  }
}

}  // namespace

#if defined(__linux__)
namespace {

// The threads of this process, as the kernel lists them.
std::size_t ThreadsNow() {
  std::size_t threads = 0;
  std::error_code error;
  for (fs::directory_iterator entry("/proc/self/task", error), end;
       !error && entry != end; entry.increment(error))
    ++threads;
  return threads;
}

// A sink that counts this process's threads at each write.
struct ThreadCounting final : leanobj::ByteSink {
  std::size_t at_first = 0;
  std::size_t most = 0;
  bool Write(const char*, std::size_t) override {
    const std::size_t now = ThreadsNow();
    if (at_first == 0) at_first = now;
    if (now > most) most = now;
    return true;
  }
};

// A model of a known size has every helper started by its first write;
// one of a few segments starts one fewer helper than its segments, however
// many threads it may have, and no more later.
TEST_F(Streaming, HelpersStartAtOnceButNoMoreThanTheSegmentsAfterTheFirst) {
  struct Case {
    std::size_t segments;
    int threads;
    std::size_t helpers;  // by the first write, and at the most
  };
  const Case cases[] = {{12, 4, 3}, {12, 10, 9}, {3, 10, 2}, {2, 10, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.segments << " segments, "
                                    << c.threads << " threads");
    std::string model;  // exactly that many segments' bytes
    while (model.size() < c.segments * leanobj::kSegmentSize)
      model += "v 1 2 3\nf 1 2 3\n";
    ASSERT_EQ(model.size(), c.segments * leanobj::kSegmentSize);
    const std::string in = Path("in.obj");
    WriteBytes(in, model);
    std::FILE* input = std::fopen(in.c_str(), "rb");
    ASSERT_NE(input, nullptr);
    leanobj::StreamOptions options;
    options.threads = c.threads;
    options.size_hint = model.size();
    ThreadCounting sink;
    const std::size_t before = ThreadsNow();
    EXPECT_TRUE(leanobj::Stream(input, 2.5f, options, sink).done());
    std::fclose(input);
    EXPECT_EQ(sink.at_first, before + c.helpers);
    EXPECT_EQ(sink.most, before + c.helpers);
  }
}

}  // namespace
#endif  // __linux__
