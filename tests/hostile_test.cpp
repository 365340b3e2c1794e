// Hostile inputs and failing outputs: what the caller gets, and that nothing
// the caller had is lost.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "StoreTest.h"
#include "TestFiles.h"
#include "leanobj/LeanOBJ.h"
#include "leanobj/Store.h"

#include "plugin/Corvalen.h"

#if defined(__linux__)
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

using corvalen_test::ReadBytes;
using corvalen_test::WriteBytes;
namespace fs = corvalen_test::fs;

const std::string kHeader(leanobj::kHeaderLine);
const std::string kEnd(leanobj::LineEndText(leanobj::kPlatformLineEnds));

class Hostile : public corvalen_test::StoreTest {
 protected:
  float Scale(const std::string& in, const std::string& out) {
    return ScaleOBJModel(Path(in).c_str(), 2.0, Path(out).c_str());
  }
};

// Inputs that are not OBJ at all still come back whole, line for line.
TEST_F(Hostile, OddInputsComeBackLineForLine) {
  using namespace std::string_literals;
  std::mt19937 random(99);
  std::string binary(1 << 16, '\0');
  for (char& c : binary) c = static_cast<char>(random());
  binary.erase(std::remove(binary.begin(), binary.end(), '\n'), binary.end());
  struct Case {
    const char* what;
    std::string input;
    std::string output_body;  // what follows the header line
  };
  const Case cases[] = {
      {"only CRs", "\r\r\r\r", "\r\r\r\r" + kEnd},
      {"NUL, 0x1A and a BOM", "\xEF\xBB\xBFg\0a\x1A\nb"s,
       "\xEF\xBB\xBFg\0a\x1A"s + kEnd + "b" + kEnd},
      {"random bytes without LF", binary, binary + kEnd},
      {"only empty vertex lines", "v \nv \nv ",
       "v 0 0 0" + kEnd + "v 0 0 0" + kEnd + "v 0 0 0" + kEnd},
  };
  for (const Case& c : cases) {
    WriteBytes(Path("in.obj"), c.input);
    EXPECT_EQ(Scale("in.obj", "out.obj"), 0.0f) << c.what;
    EXPECT_EQ(ReadBytes(Path("out.obj")), kHeader + kEnd + c.output_body)
        << c.what;
  }
}

TEST_F(Hostile, OneLineOf64MiBWithoutALineEnd) {
  std::string line(64 << 20, 'f');
  line[0] = 'g';
  WriteBytes(Path("in.obj"), line);
  EXPECT_EQ(Scale("in.obj", "out.obj"), 0.0f);
  EXPECT_TRUE(ReadBytes(Path("out.obj")) == kHeader + kEnd + line + kEnd);
}

TEST_F(Hostile, InputPathsThatCannotBeReadLeaveTheOutputAlone) {
  WriteBytes(Path("out.obj"), "the user's model");
  fs::create_directories(Path("folder"));
  for (const char* in : {"missing.obj", "no/such/folder/in.obj", "folder"}) {
    EXPECT_EQ(Scale(in, "out.obj"), -1.0f) << in;
    EXPECT_TRUE(inOBJ.empty()) << in;
    EXPECT_EQ(ReadBytes(Path("out.obj")), "the user's model") << in;
  }
}

TEST_F(Hostile, OutputThatCannotBeOpenedLeavesTheInputAlone) {
  const std::string model = "v 1 2 3\nf 1 1 1\n";
  WriteBytes(Path("in.obj"), model);
  fs::create_directories(Path("folder"));
  for (const char* out : {"no/such/folder/out.obj", "folder"}) {
    EXPECT_EQ(Scale("in.obj", out), -2.0f) << out;
    // Where other code can see the store, it holds the lines that were not
    // written, until the next read; the Windows build keeps nothing.
    EXPECT_EQ(inOBJ.size(), leanobj::kStoreIsVisible ? 3u : 0u) << out;
    EXPECT_EQ(ReadBytes(Path("in.obj")), model) << out;
  }
}

#if defined(__linux__)
// Runs `body` in a child process whose address space is capped at what it
// maps now plus `headroom`, and returns the child's exit status.
template <class Body>
int InCappedChild(std::size_t headroom, Body body) {
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    if (!corvalen_test::CapAddressSpace(headroom)) _exit(10);
    _exit(body());
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Out of memory while reading into the store: in a child whose address
// space is capped 64 MiB above what it uses, a model whose store needs
// about 200 MiB fails and the store is empty. The streaming rescale of the
// same model needs no memory for the model itself, so it succeeds under the
// same cap. Once the cap is lifted, the same process reads the big model
// whole and writes a small one: running out left nothing broken behind.
TEST_F(Hostile, RunningOutOfMemoryIsAFailureNotACrash) {
#if defined(CORVALEN_UNDER_SANITIZER)
  GTEST_SKIP() << "sanitizers cannot run with capped memory";
#else
  CORVALEN_SKIP_WITHOUT_ADDRESS_SPACE_CAP();
  std::string model;
  for (int i = 0; i < 4 << 20; ++i) model += "v 1 2 3\n";  // 32 MiB, 4M lines
  WriteBytes(Path("big.obj"), model);
  WriteBytes(Path("small.obj"), "v 1 2 3\n");
  const std::string big = Path("big.obj"), small = Path("small.obj"),
                    out = Path("out.obj"), streamed = Path("streamed.obj");

  const int status = InCappedChild(64 << 20, [&] {
    if (LeanReadOBJ(big.c_str(), 2.0f)) return 11;
    if (!inOBJ.empty() || inOBJ.capacity() != 0) return 12;
    setenv("CORVALEN_THREADS", "1", 1);
    if (ScaleOBJModel(big.c_str(), 2.0, streamed.c_str()) != 0.0f) return 14;
    rlimit cap{};
    getrlimit(RLIMIT_AS, &cap);
    cap.rlim_cur = cap.rlim_max;
    if (setrlimit(RLIMIT_AS, &cap) != 0) return 13;
    if (!LeanReadOBJ(big.c_str(), 2.0f) || inOBJ.size() != (4u << 20) + 1)
      return 15;
    if (!LeanReadOBJ(small.c_str(), 2.0f) || !LeanWriteOBJ(out.c_str()))
      return 16;
    return 0;
  });
  EXPECT_EQ(status, 0) << "10 no cap, 11 read passed, 12 store kept, "
                          "13 no uncap, 14 streaming failed, 15 big read "
                          "failed uncapped, 16 small read or write failed, "
                          "-1 crashed";
  EXPECT_EQ(fs::file_size(streamed),
            kHeader.size() + kEnd.size() + (4u << 20) * (7 + kEnd.size()));
  EXPECT_EQ(ReadBytes(out), kHeader + kEnd + "v 2 4 6" + kEnd);
#endif
}
#endif  // __linux__

}  // namespace
