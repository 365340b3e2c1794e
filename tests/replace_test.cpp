// Replacing the output: the model is written into a new file beside the
// output, which becomes the output only once every byte is written. Whatever
// fails (a full disk, a read, the process itself), the caller keeps the
// model they had and no half-written file looks like one. (Which way each
// kind of output goes: output_kinds_test.cpp, windows_output_test.cpp.)
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <set>
#include <string>

#include "ReplaceTest.h"
#include "StoreTest.h"
#include "TestFiles.h"
#include "leanobj/LeanOBJ.h"
#include "leanobj/Rescale.h"
#include "plugin/Corvalen.h"

#if defined(__linux__)
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#endif

namespace {

using namespace corvalen_test::replace;

// The input cannot be read (on Linux a directory opens, then fails to read):
// whatever the output is, it stays as it was, and no file is created.
TEST_F(Replace, UnreadableInputLeavesEveryKindOfOutputAsItWas) {
  fs::create_directories(Path("folder"));
  WriteBytes(Path("out.obj"), kPrevious);
  WriteBytes(Path("linked.obj"), kPrevious);
  fs::create_hard_link(Path("linked.obj"), Path("alias.obj"));
  const Names before = Listing(dir_);
  for (const char* out : {"out.obj", "new.obj", "linked.obj", "folder"}) {
    EXPECT_EQ(Scale("folder", out), -1.0f) << out;
    EXPECT_TRUE(inOBJ.empty()) << out;
    EXPECT_EQ(Listing(dir_), before) << out;
    EXPECT_TRUE(fs::is_empty(Path("folder"))) << out;
    EXPECT_TRUE(Holds(Path("out.obj"), kPrevious)) << out;
    EXPECT_TRUE(Holds(Path("alias.obj"), kPrevious)) << out;
  }
}

#if defined(__linux__)

// A full disk, simulated by a file size limit: writes fail with EFBIG part
// way through the output, either just past the input's size or (for the
// stream that then reads on to the input's end) far below it.
struct FullDisk {
  const char* name;
  std::size_t bytes;
  const char* threads;  // CORVALEN_THREADS, or null for the default
  bool far_below_the_input;
};

void PrintTo(const FullDisk& disk, std::ostream* out) { *out << disk.name; }

class ReplaceOnFullDisk : public Replace,
                          public testing::WithParamInterface<FullDisk> {};

TEST_P(ReplaceOnFullDisk, LosesNothingAndLeavesNoFileBehind) {
  const FullDisk& disk = GetParam();
  const Model model = GenerateModel(disk.bytes);
  const rlim_t limit = disk.far_below_the_input
                           ? model.input.size() / 8
                           : (model.input.size() + model.output.size()) / 2;
  ASSERT_LT(disk.far_below_the_input ? limit : model.input.size(),
            disk.far_below_the_input ? model.input.size() : limit);
  // A name this long leaves no room for a suffix: the new file beside it
  // gets a shorter name, and the output is still replaced, not written in
  // place.
  const std::string long_name = std::string(246, 'x') + ".obj";
  struct Case {
    const char* what;
    const char* in;
    const char* out;
    bool output_exists;
  };
  const Case cases[] = {
      {"same path in and out", "model.obj", "model.obj", true},
      {"an existing other output", "in.obj", "out.obj", true},
      {"a new output", "in.obj", "out.obj", false},
      {"a 250-byte output name", "in.obj", long_name.c_str(), true},
  };
  int folder_number = 0;
  for (const Writer& writer : kWriters) {
    for (const Case& c : cases) {
      const std::string what = std::string(writer.name) + ", " + c.what;
      const fs::path folder = dir_ / std::to_string(folder_number++);
      fs::create_directories(folder);
      const std::string in = (folder / c.in).string();
      const std::string out = (folder / c.out).string();
      WriteBytes(in, model.input);
      if (c.output_exists && out != in) WriteBytes(out, kPrevious);
      const Names before = Listing(folder);
      const std::string old_output = c.output_exists ? ReadBytes(out) : "";

      EXPECT_CHILD_OK(
          InChild([&]() -> std::string {
            if (disk.threads != nullptr)
              setenv("CORVALEN_THREADS", disk.threads, 1);
            else
              unsetenv(
                  "CORVALEN_THREADS");  // large inputs take the threaded path
            signal(SIGXFSZ, SIG_IGN);
            rlimit low{};
            getrlimit(RLIMIT_FSIZE, &low);
            low.rlim_cur = limit;
            if (setrlimit(RLIMIT_FSIZE, &low) != 0) return "no file size limit";
            const float result = writer.write(in, out);
            if (result != -2.0f)
              return "result " + ResultText(result) + ", not -2";
            return CheckStoreHolds(model);
          }),
          what);
      EXPECT_EQ(Listing(folder), before) << what;
      if (c.output_exists) {
        EXPECT_TRUE(Holds(out, old_output)) << what;
      }
      if (out != in) {
        EXPECT_TRUE(Holds(in, model.input)) << what;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, ReplaceOnFullDisk,
    testing::Values(FullDisk{"Small", std::size_t(1) << 20, nullptr, false},
                    FullDisk{"OneThread", std::size_t(1) << 20, "1", true},
                    FullDisk{"Threaded", std::size_t(20) << 20, nullptr,
                             false}),
    [](const testing::TestParamInfo<FullDisk>& disk) {
      return disk.param.name;
    });

// When both the read and the write fail, the read decides: with the disk
// full from the first byte and a directory as the input, the result is -1
// and neither output is touched.
TEST_F(Replace, FullDiskAndUnreadableInputIsAFailedRead) {
  fs::create_directories(Path("folder"));
  WriteBytes(Path("out.obj"), kPrevious);
  const std::string in = Path("folder");
  const std::string outputs[] = {Path("out.obj"), Path("new.obj")};
  EXPECT_CHILD_OK(InChild([&]() -> std::string {
                    signal(SIGXFSZ, SIG_IGN);
                    rlimit full{};
                    getrlimit(RLIMIT_FSIZE, &full);
                    full.rlim_cur = 1;
                    if (setrlimit(RLIMIT_FSIZE, &full) != 0)
                      return "no file size limit";
                    for (const std::string& out : outputs) {
                      const float result = ThroughScale(in, out);
                      if (result != -1.0f)
                        return out + ": result " + ResultText(result) +
                               ", not -1";
                      if (!inOBJ.empty())
                        return out + ": the store is not empty";
                    }
                    return "";
                  }),
                  "");
  EXPECT_TRUE(Holds(Path("out.obj"), kPrevious));
  EXPECT_EQ(Listing(dir_), (Names{"folder", "out.obj"}));
  EXPECT_TRUE(fs::is_empty(Path("folder")));
}

// Killed once the new text has begun to reach the disk, the call leaves the
// previous output whole. The new file may stay behind; it carries the
// output's name as its prefix so a user knows what it is.
TEST_F(Replace, KilledWhileWritingLeavesThePreviousOutputWhole) {
  const std::string in = Path("in.obj"), out = Path("out.obj");
  WriteBytes(in, GenerateModel(std::size_t(128) << 20).input);
  WriteBytes(out, kPrevious);
  const auto writing_has_begun = [&] {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(dir_, error)) {
      const std::string name = entry.path().filename().string();
      const auto size = fs::file_size(entry.path(), error);
      if (error) continue;  // renamed or removed meanwhile
      if (name.rfind("out.obj.", 0) == 0 && size > 0) return true;
      if (name == "out.obj" && size != kPrevious.size()) return true;
    }
    return false;
  };

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setenv("CORVALEN_THREADS", "1", 1);  // slower: writing can be seen
    ScaleOBJModel(in.c_str(), kFactor, out.c_str());
    _exit(0);
  }
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::minutes(2);
  bool seen = false;
  int status = 0;
  while (!(seen = writing_has_begun()) &&
         std::chrono::steady_clock::now() < deadline &&
         waitpid(child, &status, WNOHANG) == 0)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  kill(child, SIGKILL);
  waitpid(child, &status, 0);
  if (!WIFSIGNALED(status))
    GTEST_SKIP() << "the call ended before it could be killed while writing";
  ASSERT_TRUE(seen) << "no writing seen within two minutes";

  EXPECT_TRUE(Holds(out, kPrevious));
  for (const std::string& name : Listing(dir_))
    if (name != "in.obj" && name != "out.obj") {
      EXPECT_EQ(name.rfind("out.obj.", 0), 0u) << name;
    }
}

// An output with two names is written in place, so the whole model is made
// before the output is opened: in a host capped far below the model's size,
// what does not fit in memory waits in a temporary file, and both names get
// the rescaled model. The call runs in a freshly started process, whose cap
// no memory of earlier tests can widen.
TEST_F(Replace, InPlaceOutputOfAModelLargerThanMemoryIsWritten) {
#if defined(CORVALEN_UNDER_SANITIZER)
  GTEST_SKIP() << "the sanitizer reserves more address space than any cap";
#else
  CORVALEN_SKIP_WITHOUT_ADDRESS_SPACE_CAP();
  const std::string model = TextureLines(std::size_t(192) << 20);
  WriteBytes(Path("in.obj"), model);
  WriteBytes(Path("out.obj"), kPrevious);
  fs::create_hard_link(Path("out.obj"), Path("alias.obj"));

  EXPECT_EQ(InFreshProcess("FreshProcess.DISABLED_InPlaceBeyondTheCapIsWritten",
                           {{"CORVALEN_TEST_IN", Path("in.obj")},
                            {"CORVALEN_TEST_OUT", Path("out.obj")}}),
            "");
  const std::string expected = kHeader + kEnd + model;
  EXPECT_TRUE(Holds(Path("out.obj"), expected));
  EXPECT_TRUE(Holds(Path("alias.obj"), expected));
  EXPECT_EQ(fs::hard_link_count(Path("out.obj")), 2u);
  EXPECT_EQ(Listing(dir_), (Names{"alias.obj", "in.obj", "out.obj"}));
#endif
}

// The call of the test above, in the fresh process it starts: what the
// process maps at its start plus 64 MiB, far below the 192 MiB model.
TEST(FreshProcess, DISABLED_InPlaceBeyondTheCapIsWritten) {
  const char* const in = std::getenv("CORVALEN_TEST_IN");
  const char* const out = std::getenv("CORVALEN_TEST_OUT");
  if (in == nullptr || out == nullptr)
    GTEST_SKIP() << "started by Replace.InPlaceOutputOfAModelLarger...";
  setenv("CORVALEN_THREADS", "1", 1);
  ASSERT_TRUE(corvalen_test::CapAddressSpace(64 << 20));
  EXPECT_EQ(ScaleOBJModel(in, kFactor, out), 0.0f);
  EXPECT_TRUE(inOBJ.empty());
}

// Held beyond memory, an output written in place needs its temporary file:
// in TMPDIR, or in /tmp where TMPDIR is unset or no absolute path, it is
// written (0). Where no temporary file can be had, memory runs out while
// the output is held: -1 (ENOMEM), as any call that runs out of memory
// before the output is touched, and both names keep the old output. Each
// call runs in a freshly started process, capped far below the model.
TEST_F(Replace, InPlaceOutputOfAModelLargerThanMemoryNeedsATemporaryFile) {
#if defined(CORVALEN_UNDER_SANITIZER)
  GTEST_SKIP() << "the sanitizer reserves more address space than any cap";
#else
  CORVALEN_SKIP_WITHOUT_ADDRESS_SPACE_CAP();
  const std::string model = TextureLines(std::size_t(96) << 20);
  WriteBytes(Path("in.obj"), model);
  const struct {
    const char* what;
    std::string tmpdir;  // "-": unset
    const char* result;
  } cases[] = {
      {"TMPDIR unset", "-", "0"},
      {"TMPDIR no absolute path", "relative", "0"},
      {"TMPDIR a folder", Path("tmp"), "0"},
      {"TMPDIR a missing folder", Path("missing"), "-1"},
  };
  fs::create_directories(Path("tmp"));
  for (const auto& c : cases) {
    WriteBytes(Path("out.obj"), kPrevious);
    fs::remove(Path("alias.obj"));
    fs::create_hard_link(Path("out.obj"), Path("alias.obj"));
    EXPECT_EQ(InFreshProcess("FreshProcess.DISABLED_InPlaceBeyondTheCapGives",
                             {{"CORVALEN_TEST_IN", Path("in.obj")},
                              {"CORVALEN_TEST_OUT", Path("out.obj")},
                              {"CORVALEN_TEST_TMPDIR", c.tmpdir},
                              {"CORVALEN_TEST_RESULT", c.result}}),
              "")
        << c.what;
    const std::string expected =
        std::string(c.result) == "0" ? kHeader + kEnd + model : kPrevious;
    EXPECT_TRUE(Holds(Path("out.obj"), expected)) << c.what;
    EXPECT_TRUE(Holds(Path("alias.obj"), expected)) << c.what;
    EXPECT_EQ(Listing(dir_), (Names{"alias.obj", "in.obj", "out.obj", "tmp"}))
        << c.what;
    EXPECT_TRUE(fs::is_empty(Path("tmp"))) << c.what;
  }
#endif
}

// The call of the test above, in the fresh process it starts, capped as
// DISABLED_InPlaceBeyondTheCapIsWritten is.
TEST(FreshProcess, DISABLED_InPlaceBeyondTheCapGives) {
  const char* const in = std::getenv("CORVALEN_TEST_IN");
  const char* const out = std::getenv("CORVALEN_TEST_OUT");
  const char* const tmpdir = std::getenv("CORVALEN_TEST_TMPDIR");
  const char* const result = std::getenv("CORVALEN_TEST_RESULT");
  if (in == nullptr || out == nullptr || tmpdir == nullptr || result == nullptr)
    GTEST_SKIP()
        << "started by Replace.InPlaceOutputOfAModelLargerThanMemoryNeeds...";
  if (std::string(tmpdir) == "-")
    unsetenv("TMPDIR");
  else
    setenv("TMPDIR", tmpdir, 1);
  setenv("CORVALEN_THREADS", "1", 1);
  ASSERT_TRUE(corvalen_test::CapAddressSpace(32 << 20));
  errno = 0;
  EXPECT_EQ(ScaleOBJModel(in, kFactor, out), std::stof(result));
  if (std::string(result) != "0") {
    EXPECT_EQ(errno, ENOMEM);
  }
  EXPECT_TRUE(inOBJ.empty());
}


// A helper allocates nothing, even where a segment's output outgrows the
// room it was given (here vertex lines of one number, after a stretch of
// faces, grow two and a half times over): memory a helper took would come from a
// malloc arena of its own, 64 MB of address space (1 MB in a 32-bit
// process) that glibc keeps after the thread ends, where a later call
// under an address-space cap needs it. In a freshly started process, with
// no arena of an earlier test's threads to reuse.
TEST_F(Replace, HelpersWhoseOutputOutgrowsItsRoomAllocateNothing) {
#if defined(CORVALEN_UNDER_SANITIZER)
  GTEST_SKIP() << "sanitizers allocate on every thread";
#else
  // Under an emulator the address space measured is the emulator's too.
  CORVALEN_SKIP_WITHOUT_ADDRESS_SPACE_CAP();
  std::string model;
  while (model.size() < (std::size_t(1) << 20)) model += "f 1 2 3 4\n";
  while (model.size() < (std::size_t(10) << 20)) model += "v 1\n";
  WriteBytes(Path("in.obj"), model);
  EXPECT_EQ(InFreshProcess("FreshProcess.DISABLED_HelpersAllocateNothing",
                           {{"CORVALEN_TEST_IN", Path("in.obj")},
                            {"CORVALEN_TEST_OUT", Path("out.obj")}}),
            "");
  leanobj::RescaleOptions one;
  one.threads = 1;
  ASSERT_TRUE(leanobj::Rescale(Path("in.obj").c_str(), 2.5f,
                               Path("alone.obj").c_str(), one)
                  .done());
  EXPECT_TRUE(ReadBytes(Path("out.obj")) == ReadBytes(Path("alone.obj")));
#endif
}

// The process's address space, from /proc/self/status.
std::size_t MappedKib() {
  std::size_t kib = 0;
  if (std::FILE* status = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, status) != nullptr)
      if (std::sscanf(line, "VmSize: %zu kB", &kib) == 1) break;
    std::fclose(status);
  }
  return kib;
}

// The call of the test above, in the fresh process it starts: four threads,
// and no more address space afterwards than a malloc arena takes.
TEST(FreshProcess, DISABLED_HelpersAllocateNothing) {
  const char* const in = std::getenv("CORVALEN_TEST_IN");
  const char* const out = std::getenv("CORVALEN_TEST_OUT");
  if (in == nullptr || out == nullptr)
    GTEST_SKIP() << "started by Replace.HelpersWhoseOutputOutgrows...";
  const std::size_t before = MappedKib();
  ASSERT_NE(before, 0u);
  leanobj::RescaleOptions four;
  four.threads = 4;
  EXPECT_TRUE(leanobj::Rescale(in, 2.5f, out, four).done());
  const std::size_t arena_kib = sizeof(void*) == 8 ? 64 << 10 : 1 << 10;
  EXPECT_LT(MappedKib(), before + arena_kib);
}

#endif  // __linux__

}  // namespace
