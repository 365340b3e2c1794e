// The library as the host sees it: loaded by path, routines found by name,
// results checked bit for bit.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "LoadedLibrary.h"
#include "TestFiles.h"
#include "tools/PluginLibrary.h"

namespace {

using corvalen_test::BitsOf;

using corvalen_test::ReadBytes;
using corvalen_test::WriteBytes;
using corvalen_test::fs::exists;

using corvalen_test::LibraryPath;

const std::string& kHeader = corvalen_test::kHostHeaderLine;
const std::string& kEnd = corvalen_test::kHostLineEnd;

class Boundary : public corvalen_test::LoadedLibraryTest {
 protected:
  void SetUp() override {
    LoadedLibraryTest::SetUp();
    if (HasFatalFailure()) return;
    version_ = library_.Find<corvalen::VersionFn>("Version");
    delete_ = library_.Find<corvalen::FileDeleteFn>("FileDelete");
    ASSERT_NE(version_, nullptr);
    ASSERT_NE(delete_, nullptr);
  }
  float Scale(const std::string& in, double factor, const std::string& out) {
    return scale_(Path(in).c_str(), factor, Path(out).c_str());
  }

  corvalen::VersionFn version_ = nullptr;
  corvalen::FileDeleteFn delete_ = nullptr;
};

TEST_F(Boundary, VersionIsOnePointThreeInSinglePrecision) {
  EXPECT_EQ(BitsOf(version_()), 0x3FA66666u);
  EXPECT_EQ(BitsOf(version_()), 0x3FA66666u);
}

TEST_F(Boundary, FileDeleteResults) {
  WriteBytes(Path("doomed"), "x");
  EXPECT_EQ(BitsOf(delete_(Path("doomed").c_str())), 0x00000000u);
  EXPECT_FALSE(exists(Path("doomed")));
  EXPECT_EQ(BitsOf(delete_(Path("doomed").c_str())), 0xBF800000u);
  EXPECT_EQ(BitsOf(delete_("")), 0xBF800000u);
  EXPECT_EQ(BitsOf(delete_(nullptr)), 0xBF800000u);
  // Files only: an empty folder stays, in every build.
  corvalen_test::fs::create_directory(Path("empty"));
  EXPECT_EQ(BitsOf(delete_(Path("empty").c_str())), 0xBF800000u);
  EXPECT_TRUE(exists(Path("empty")));
}

TEST_F(Boundary, ScaleResultsAreExactBitPatterns) {
  WriteBytes(Path("in.obj"), "v 1 2 3\nf 1 1 1\n");
  EXPECT_EQ(BitsOf(Scale("in.obj", 2.5, "out.obj")), 0x00000000u);
  EXPECT_EQ(ReadBytes(Path("out.obj")),
            kHeader + kEnd + "v 2.5 5 7.5" + kEnd + "f 1 1 1" + kEnd);
  EXPECT_EQ(BitsOf(Scale("missing.obj", 2.5, "out.obj")), 0xBF800000u);
  EXPECT_EQ(BitsOf(Scale("in.obj", 2.5, "no/folder/out.obj")), 0xC0000000u);
}

// A failure leaves errno set to the system's reason for it, as the C
// library's calls do; a success leaves the caller's errno as it was.
TEST_F(Boundary, FailuresLeaveTheirReasonInErrnoAndSuccessesTheCallers) {
  WriteBytes(Path("in.obj"), "v 1 2 3\n");
  WriteBytes(Path("doomed"), "x");
  corvalen_test::fs::create_directory(Path("folder"));
  struct Call {
    const char* what;
    const char* in;  // null: FileDelete of `out`
    const char* out;
    float result;
    int error;  // 0: the caller's errno stays
  };
  const Call calls[] = {
      {"rescaled", "in.obj", "out.obj", 0.0f, 0},
      {"a missing input", "missing.obj", "out.obj", -1.0f, ENOENT},
      {"a folder as the input", "folder", "out.obj", -1.0f, EISDIR},
      {"a missing output folder", "in.obj", "no/folder/out.obj", -2.0f, ENOENT},
      {"a folder as the output", "in.obj", "folder", -2.0f, EISDIR},
      {"an empty output path", "in.obj", "", -2.0f, ENOENT},
      {"a folder's path ending in a separator as the output", "in.obj",
       "folder/", -2.0f, EISDIR},
      {"deleted", nullptr, "doomed", 0.0f, 0},
      {"nothing to delete", nullptr, "doomed", -1.0f, ENOENT},
  };
  for (const Call& c : calls) {
    errno = EDOM;  // the caller's own
    // An empty path is given as it is, not as the scratch folder's.
    const float result = c.in == nullptr    ? delete_(Path(c.out).c_str())
                         : c.out[0] == '\0' ? scale_(Path(c.in).c_str(), 2, "")
                                            : Scale(c.in, 2, c.out);
    const int error = errno;
    EXPECT_EQ(result, c.result) << c.what;
    EXPECT_EQ(error, c.error == 0 ? EDOM : c.error)
        << c.what << ": " << std::strerror(error);
  }
}

TEST_F(Boundary, FailedReadLeavesTheOutputAloneAndCreatesNone) {
  WriteBytes(Path("out.obj"), "precious");
  EXPECT_EQ(Scale("missing.obj", 2, "out.obj"), -1.0f);
  EXPECT_EQ(ReadBytes(Path("out.obj")), "precious");
  EXPECT_EQ(Scale("missing.obj", 2, "new.obj"), -1.0f);
  EXPECT_FALSE(exists(Path("new.obj")));
}

TEST_F(Boundary, NullPathsAreFailuresAndReachNoFile) {
  WriteBytes(Path("in.obj"), "v 1 2 3\n");
  EXPECT_EQ(BitsOf(scale_(nullptr, 2, Path("out.obj").c_str())), 0xBF800000u);
  EXPECT_FALSE(exists(Path("out.obj")));
  EXPECT_EQ(BitsOf(scale_(Path("in.obj").c_str(), 2, nullptr)), 0xC0000000u);
  EXPECT_EQ(BitsOf(scale_(nullptr, 2, nullptr)), 0xBF800000u);
}

TEST_F(Boundary, FailedWriteThenGoodWriteHoldsOneHeader) {
  WriteBytes(Path("in.obj"), "g a\n");
  EXPECT_EQ(Scale("in.obj", 1, "no/folder/out.obj"), -2.0f);
  EXPECT_EQ(Scale("in.obj", 1, "out.obj"), 0.0f);
  EXPECT_EQ(ReadBytes(Path("out.obj")), kHeader + kEnd + "g a" + kEnd);
}

TEST_F(Boundary, SamePathInAndOutHoldsTheRescaledModel) {
  WriteBytes(Path("model.obj"), "v 1 2 3\n");
  EXPECT_EQ(Scale("model.obj", 2, "model.obj"), 0.0f);
  EXPECT_EQ(ReadBytes(Path("model.obj")), kHeader + kEnd + "v 2 4 6" + kEnd);
}

// The factor is narrowed once, to nearest: what reaches the rewrite is the
// float, visible in the scaled coordinates.
TEST_F(Boundary, FactorIsNarrowedToTheNearestFloat) {
  struct Case {
    double factor;
    const char* line;
  };
  const Case cases[] = {
      // 0.1 narrows up to 0.100000001490116...; truncation to the float
      // below would make the last coordinate 0.580972.
      {0.1, "v 1e+06 3e+06 0.580973"},
      {std::ldexp(1.0, -150), "v 1e+07 3e+07 5.80973"},  // to 0: unscaled
      {std::ldexp(1.0, -149), "v 1.4013e-38 4.2039e-38 8.40779e-45"},
      {1e39, "v Infinity Infinity Infinity"},  // narrows to +inf
      {std::numeric_limits<double>::quiet_NaN(), "v 1e+07 3e+07 5.80973"},
      {-2, "v 1e+07 3e+07 5.80973"},
  };
  WriteBytes(Path("in.obj"), "v 1e7 3e7 5.80972528\n");
  for (const Case& c : cases) {
    ASSERT_EQ(Scale("in.obj", c.factor, "out.obj"), 0.0f);
    EXPECT_EQ(ReadBytes(Path("out.obj")), kHeader + kEnd + c.line + kEnd)
        << c.factor;
  }
}

#if defined(__GLIBC__)
// Bytes in use on the heap, large blocks (mapped on their own) included.
std::size_t HeapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}
#endif

// Many calls in one loaded library: successes, -1 and -2 in turn give the
// same results and output every time, and the heap does not grow.
TEST_F(Boundary, ThousandAlternatingCallsLeaveNothingBehind) {
  std::string model;
  for (int i = 0; i < 200; ++i)
    model += "v 1.5 -2 3e-3\nvt 0.5 0.5\nf 1/1 1/1 1/1\n";
  WriteBytes(Path("in.obj"), model);
  const std::string first = [&] {
    EXPECT_EQ(Scale("in.obj", 2, "out.obj"), 0.0f);
    return ReadBytes(Path("out.obj"));
  }();
  std::size_t heap_after_warm_up = 0;
  for (int i = 0; i < 1000; ++i) {
    switch (i % 3) {
      case 0:
        ASSERT_EQ(Scale("in.obj", 2, "out.obj"), 0.0f) << i;
        ASSERT_EQ(ReadBytes(Path("out.obj")), first) << i;
        break;
      case 1:
        ASSERT_EQ(Scale("missing.obj", 2, "out.obj"), -1.0f) << i;
        break;
      case 2:
        ASSERT_EQ(Scale("in.obj", 2, "no/folder/out.obj"), -2.0f) << i;
        break;
    }
#if defined(__GLIBC__)
    if (i == 30) heap_after_warm_up = HeapInUse();
#endif
  }
#if defined(__GLIBC__)
  // The store keeps its grown capacity between calls; nothing else stays.
  EXPECT_LE(HeapInUse(), heap_after_warm_up + 4096);
#else
  (void)heap_after_warm_up;
#endif
  EXPECT_EQ(ReadBytes(Path("out.obj")), first);
}

#if !defined(_WIN32)
// The Unix library also shows its store (LoadedLibrary.h), reader, writer
// and greeting.
using corvalen_test::kStoreSymbol;
using corvalen_test::StoreType;
using LeanWriteFn = bool (*)(const char*);
using LeanReadFn = bool (*)(const char*, float);
using HelloWorldFn = void (*)(void* self, const char* text);
const char kLeanReadSymbol[] = "_Z11LeanReadOBJPKcf";
const char kLeanWriteSymbol[] = "_Z12LeanWriteOBJPKc";
const char kHelloWorldSymbol[] = "_ZN8Corvalen10HelloWorldEPKc";
#endif

// Load and unload.

// Each load works as the first did: an output failure and a success, called
// from a thread that starts and ends while the library is loaded (on Windows
// the entry routine sees it come and go), give the same results and output.
// On Unix the store starts empty, the success empties what the failure left,
// and the lines a last failure leaves are gone after the next load.
TEST_F(Boundary, EveryLoadGivesTheFirstLoadsResultsAndStartsWithAnEmptyStore) {
  library_.Unload();
  WriteBytes(Path("in.obj"), "v 1 2 3\ng a\n");
  const std::string in = Path("in.obj");
  const std::string out = Path("out.obj");
  const std::string unwritable = Path("no/folder/out.obj");
  for (int load = 1; load <= 3; ++load) {
    SCOPED_TRACE("load " + std::to_string(load));
    corvalen::PluginLibrary library(LibraryPath());
    ASSERT_TRUE(library.loaded());
    const auto scale = library.Find<corvalen::ScaleOBJModelFn>("ScaleOBJModel");
    ASSERT_NE(scale, nullptr);
#if !defined(_WIN32)
    const auto* store = static_cast<StoreType*>(library.Symbol(kStoreSymbol));
    ASSERT_NE(store, nullptr);
    EXPECT_TRUE(store->empty());
#endif
    float refused = 1, written = 1;
    std::thread([&] {
      refused = scale(in.c_str(), 2, unwritable.c_str());
      written = scale(in.c_str(), 2, out.c_str());
    }).join();
    EXPECT_EQ(BitsOf(refused), 0xC0000000u);
    EXPECT_EQ(BitsOf(written), 0x00000000u);
    EXPECT_EQ(ReadBytes(out), kHeader + kEnd + "v 2 4 6" + kEnd + "g a" + kEnd);
    EXPECT_TRUE(corvalen_test::fs::remove(out));
#if !defined(_WIN32)
    EXPECT_TRUE(store->empty());
    EXPECT_EQ(scale(in.c_str(), 2, unwritable.c_str()), -2.0f);
    EXPECT_EQ(*store, (StoreType{kHeader, "v 2 4 6", "g a"}));
#endif
  }
}

TEST_F(Boundary, LoadingAndUnloadingTouchesNoFileAndPrintsNothing) {
  library_.Unload();
  testing::internal::CaptureStdout();
  {
    corvalen::PluginLibrary again(LibraryPath());
    ASSERT_TRUE(again.loaded());
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(corvalen_test::fs::is_empty(dir_));
}

#if !defined(_WIN32)
TEST_F(Boundary, StoreStartsEmptyAndUnallocated) {
  const auto* store = static_cast<StoreType*>(library_.Symbol(kStoreSymbol));
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->capacity(), 0u);
  const auto write = library_.Find<LeanWriteFn>(kLeanWriteSymbol);
  ASSERT_NE(write, nullptr);
  EXPECT_FALSE(write(Path("out.obj").c_str()));
  EXPECT_FALSE(exists(Path("out.obj")));
}

// A read never written, then unload and load: nothing survives. (Under
// valgrind or LeakSanitizer the unload must also free every line.)
TEST_F(Boundary, NothingSurvivesAReload) {
  WriteBytes(Path("in.obj"), "v 1 2 3\ng a\n");
  const auto read = library_.Find<LeanReadFn>(kLeanReadSymbol);
  ASSERT_NE(read, nullptr);
  ASSERT_TRUE(read(Path("in.obj").c_str(), 2));
  ASSERT_EQ(static_cast<StoreType*>(library_.Symbol(kStoreSymbol))->size(), 3u);
  library_.Unload();

  corvalen::PluginLibrary again(LibraryPath());
  ASSERT_TRUE(again.loaded());
  EXPECT_TRUE(static_cast<StoreType*>(again.Symbol(kStoreSymbol))->empty());
  const auto write = again.Find<LeanWriteFn>(kLeanWriteSymbol);
  ASSERT_NE(write, nullptr);
  EXPECT_FALSE(write(Path("out.obj").c_str()));
  EXPECT_FALSE(exists(Path("out.obj")));
}

TEST_F(Boundary, HelloWorldWritesTheTextAndALineEndAtOnce) {
  const auto hello = library_.Find<HelloWorldFn>(kHelloWorldSymbol);
  ASSERT_NE(hello, nullptr);
  char object = 0;  // the class has no data; any address will do
  for (const char* text :
       {"hello, sculptor", "", static_cast<const char*>(nullptr)}) {
    testing::internal::CaptureStdout();
    hello(&object, text);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              std::string(text != nullptr ? text : "") + "\n");
  }
  EXPECT_EQ(library_.Symbol("_ZN12CorvalenPriv14HelloWorldPrivEPKc"), nullptr);
}

// The store's reader and writer leave the caller's errno as it was when
// they succeed, as ScaleOBJModel does: a new output and one replaced.
TEST_F(Boundary, StoreReaderAndWriterLeaveTheCallersErrnoOnSuccess) {
  WriteBytes(Path("in.obj"), "v 1 2 3\n");
  const auto read = library_.Find<LeanReadFn>(kLeanReadSymbol);
  const auto write = library_.Find<LeanWriteFn>(kLeanWriteSymbol);
  ASSERT_NE(read, nullptr);
  ASSERT_NE(write, nullptr);
  for (const char* what : {"a new output", "an output replaced"}) {
    errno = EDOM;  // the caller's own
    EXPECT_TRUE(read(Path("in.obj").c_str(), 2)) << what;
    EXPECT_EQ(errno, EDOM) << what << ": read: " << std::strerror(errno);
    errno = EDOM;
    EXPECT_TRUE(write(Path("out.obj").c_str())) << what;
    EXPECT_EQ(errno, EDOM) << what << ": write: " << std::strerror(errno);
  }
  EXPECT_EQ(ReadBytes(Path("out.obj")), kHeader + kEnd + "v 2 4 6" + kEnd);
}
#endif

}  // namespace
