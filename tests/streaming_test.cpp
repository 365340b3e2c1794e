// The three ways a model reaches its output give the same bytes: streamed
// into a new file (on one thread or several, in segments of any size),
// written in place after a whole read, and through the line store. Cases
// aim at the seams: segment and buffer edges, lines longer than a buffer,
// a last line without an LF, CR LF input under either rule.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "StoreTest.h"
#include "TestFiles.h"
#include "leanobj/LeanOBJ.h"
#include "leanobj/Rescale.h"
#include "leanobj/Store.h"

namespace {

namespace fs = corvalen_test::fs;
using corvalen_test::ReadBytes;
using corvalen_test::WriteBytes;
using leanobj::LineEnds;
using leanobj::RescaleOptions;
using leanobj::RescaleResult;

// A model of every kind of line, with numbers of every shape, from a seed.
std::string RandomModel(std::uint32_t seed, std::size_t lines) {
  std::mt19937 random(seed);
  const char* const numbers[] = {"1", "-2.5", "0.324651", "1e-40", "3e38",
                                 "+.5", "7.", "1e", "-0", "123456789",
                                 "1,5", "nan", "0.000123457", "9.999997e5"};
  using namespace std::string_view_literals;
  const std::string_view others[] = {
      "vt 0.5 0.25"sv, "vn 0 1 0"sv, "f 1/1/1 2/2/2 3/3/3"sv, "# comment"sv,
      ""sv,            "g group"sv,  "usemtl m"sv,            "v"sv,
      "v\t1 2 3"sv,    " v 1 2 3"sv, "\r"sv,                  "x\0y"sv};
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

class Streaming : public corvalen_test::StoreTest {
 protected:

  std::string ThroughTheStore(const std::string& in, float scale,
                              LineEnds ends) {
    EXPECT_TRUE(leanobj::ReadOBJ(in.c_str(), scale, ends));
    EXPECT_TRUE(leanobj::WriteOBJ(Path("store.obj").c_str(), ends));
    return ReadBytes(Path("store.obj"));
  }

  std::string Streamed(const std::string& in, float scale,
                       const RescaleOptions& options) {
    const std::string out = Path("streamed.obj");
    EXPECT_EQ(leanobj::Rescale(in.c_str(), scale, out.c_str(), options),
              RescaleResult::kWritten);
    return ReadBytes(out);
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
            RescaleOptions options;
            options.ends = ends;
            options.threads = threads;
            options.segment_size = segment;
            options.force_in_place = in_place;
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
      "v 1 2 3",                      // no final line end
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
  for (const std::size_t length : {segment - 1, segment, segment + 1,
                                   5 * segment, 40 * segment}) {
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
  EXPECT_TRUE(ThroughTheStore(Path("in.obj"), 2.5f, leanobj::kPlatformLineEnds) ==
              alone);
}

}  // namespace

#if defined(__linux__)
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// When no thread can be started (here: every new thread would want a
// 1 GiB stack in an address space capped far below that), the calling
// thread does all the work and the bytes are the same.
TEST_F(Streaming, WithoutThreadsTheCallingThreadDoesTheWork) {
#if defined(CORVALEN_UNDER_SANITIZER)
  GTEST_SKIP() << "sanitizers reserve more address space than any cap";
#else
  const std::string model = RandomModel(6, 200000);
  WriteBytes(Path("in.obj"), model);
  RescaleOptions one;
  one.threads = 1;
  const std::string alone = Streamed(Path("in.obj"), 2.5f, one);
  const std::string in = Path("in.obj"), out = Path("no-threads.obj");

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    pthread_attr_t huge_stacks;
    pthread_attr_init(&huge_stacks);
    pthread_attr_setstacksize(&huge_stacks, std::size_t(1) << 30);
    if (pthread_setattr_default_np(&huge_stacks) != 0) _exit(10);
    if (!corvalen_test::CapAddressSpace(256 << 20)) _exit(11);
    RescaleOptions four;
    four.threads = 4;
    const RescaleResult result =
        leanobj::Rescale(in.c_str(), 2.5f, out.c_str(), four);
    _exit(result == RescaleResult::kWritten ? 0 : 12);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child crashed";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10 no default, 11 no cap, 12 failed";
  EXPECT_TRUE(ReadBytes(out) == alone);
#endif
}

}  // namespace
#endif  // __linux__
