// The host's floating-point state around a call: whatever rounding mode,
// flush-to-zero or x87 precision the host runs in, the library writes the
// bytes of the default environment, and the host finds its own state again
// when the call returns. On arm64 the rounding mode and flush-to-zero live
// in FPCR, and the host sets them there.
#include <gtest/gtest.h>

#include <cfenv>
#include <cstdint>
#include <iterator>
#include <ostream>
#include <string>

#if defined(__i386__) || defined(__x86_64__)
#include <xmmintrin.h>
#define CORVALEN_TEST_X86 1
#elif defined(__aarch64__)
#define CORVALEN_TEST_ARM64 1
#endif

#include "LoadedLibrary.h"

namespace {

using corvalen_test::OutputOf;
using corvalen_test::ReadBytes;
using corvalen_test::WriteBytes;

#if defined(CORVALEN_TEST_X86)
constexpr std::uint32_t kMxcsrFlushToZero = 1u << 15;
constexpr std::uint32_t kMxcsrDenormalsAreZero = 1u << 6;
// Everything but the six sticky exception flags: masks, rounding, FTZ, DAZ.
constexpr std::uint32_t kMxcsrModeBits = 0xFFC0;
// x87 control word: precision control (bits 8-9, 00 is single) and rounding
// control (bits 10-11, 10 is upward).
constexpr std::uint16_t kX87PrecisionAndRounding = 0x0F00;
constexpr std::uint16_t kX87SingleRoundingUp = 0x0800;

std::uint16_t X87ControlWord() {
  std::uint16_t word;
  __asm__ __volatile__("fnstcw %0" : "=m"(word));
  return word;
}
void SetX87ControlWord(std::uint16_t word) {
  __asm__ __volatile__("fldcw %0" : : "m"(word));
}
#endif

#if defined(CORVALEN_TEST_ARM64)
// FPCR: flush-to-zero (bit 24) and the rounding mode (bits 22-23: 0 to
// nearest, 1 upward, 2 downward, 3 toward zero).
constexpr std::uint64_t kFpcrFlushToZero = std::uint64_t{1} << 24;
constexpr std::uint64_t kFpcrRounding = std::uint64_t{3} << 22;

// The memory clobbers keep the compiler from reusing a result of the C
// library's fegetround, which it may treat as a pure function, across them.
std::uint64_t Fpcr() {
  std::uint64_t value;
  __asm__ __volatile__("mrs %0, fpcr" : "=r"(value) : : "memory");
  return value;
}
void SetFpcr(std::uint64_t value) {
  __asm__ __volatile__("msr fpcr, %0" : : "r"(value) : "memory");
}
// FPSR's five sticky exception flags (invalid, divide by zero, overflow,
// underflow, inexact).
constexpr std::uint64_t kFpsrFlags = 0x1F;
std::uint64_t FpsrFlags() {
  std::uint64_t value;
  __asm__ __volatile__("mrs %0, fpsr" : "=r"(value) : : "memory");
  return value & kFpsrFlags;
}
std::uint64_t FpcrRounding(int rounding) {
  switch (rounding) {
    case FE_UPWARD:
      return std::uint64_t{1} << 22;
    case FE_DOWNWARD:
      return std::uint64_t{2} << 22;
    case FE_TOWARDZERO:
      return std::uint64_t{3} << 22;
    default:
      return 0;
  }
}
#endif

// Whether this thread's arithmetic flushes a subnormal result to zero: the
// proof that a flushing host state took hold (an emulator might ignore it).
bool FlushesSubnormals() {
  volatile float tiny = 1e-40f;
  volatile float one = 1.0f;
  return tiny * one == 0.0f;
}

// A state a host may run in.
struct HostState {
  const char* name;
  int rounding;
  // MXCSR flush-to-zero and denormals-are-zero; on arm64 FPCR flush-to-zero
  bool flush_denormals = false;
  bool x87_single_upward = false;  // x87 single precision, rounding upward
};

const HostState kHostStates[] = {
    {"to nearest", FE_TONEAREST},
    {"downward", FE_DOWNWARD},
    {"upward", FE_UPWARD},
    {"toward zero", FE_TOWARDZERO},
#if defined(CORVALEN_TEST_ARM64)
    {"flush-to-zero", FE_TONEAREST, true},
    {"upward, flushing", FE_UPWARD, true},
    {"toward zero, flushing", FE_TOWARDZERO, true},
#endif
#if defined(CORVALEN_TEST_X86)
    {"flush-to-zero and denormals-are-zero", FE_TONEAREST, true},
    // The library's float arithmetic is SSE even on 32-bit x86, but the x87
    // unit carries its results back: the host's control word must survive.
    {"x87 single precision rounding upward", FE_TONEAREST, false, true},
    {"downward, flushing, x87 single upward", FE_DOWNWARD, true, true},
#endif
};

// What the host sees of its float state.
struct Observed {
  int rounding;
#if defined(CORVALEN_TEST_X86)
  std::uint32_t mxcsr_modes;
  std::uint16_t x87_control;
#elif defined(CORVALEN_TEST_ARM64)
  std::uint64_t fpcr;
  std::uint64_t fpsr_flags;
#endif
  bool operator==(const Observed& other) const {
    return rounding == other.rounding
#if defined(CORVALEN_TEST_X86)
           && mxcsr_modes == other.mxcsr_modes &&
           x87_control == other.x87_control
#elif defined(CORVALEN_TEST_ARM64)
           && fpcr == other.fpcr && fpsr_flags == other.fpsr_flags
#endif
        ;
  }
};

Observed Observe() {
#if defined(CORVALEN_TEST_X86)
  return {std::fegetround(), _mm_getcsr() & kMxcsrModeBits, X87ControlWord()};
#elif defined(CORVALEN_TEST_ARM64)
  return {std::fegetround(), Fpcr(), FpsrFlags()};
#else
  return {std::fegetround()};
#endif
}

std::ostream& operator<<(std::ostream& out, const Observed& o) {
  out << "rounding " << o.rounding;
#if defined(CORVALEN_TEST_X86)
  out << std::hex << ", MXCSR modes 0x" << o.mxcsr_modes << ", x87 control 0x"
      << o.x87_control << std::dec;
#elif defined(CORVALEN_TEST_ARM64)
  out << std::hex << ", FPCR 0x" << o.fpcr << ", FPSR flags 0x" << o.fpsr_flags
      << std::dec;
#endif
  return out;
}

// Puts the thread into a host state and gives the test's own state back when
// it goes out of scope, whatever the library did.
class InHostState {
 public:
  explicit InHostState(const HostState& state) {
#if defined(CORVALEN_TEST_X86)
    saved_mxcsr_ = _mm_getcsr();
    saved_x87_ = X87ControlWord();
#endif
    saved_rounding_ = std::fegetround();
#if defined(CORVALEN_TEST_ARM64)
    // Written to FPCR as a host's own code would; the C library must then
    // read back the same rounding mode.
    saved_fpcr_ = Fpcr();
    SetFpcr((Fpcr() & ~(kFpcrRounding | kFpcrFlushToZero)) |
            FpcrRounding(state.rounding) |
            (state.flush_denormals ? kFpcrFlushToZero : 0));
    ok_ = std::fegetround() == state.rounding;
    // No flag raised: the library's own inexact results must not show.
    std::feclearexcept(FE_ALL_EXCEPT);
#else
    ok_ = std::fesetround(state.rounding) == 0;
#endif
#if defined(CORVALEN_TEST_X86)
    if (state.flush_denormals)
      _mm_setcsr(_mm_getcsr() | kMxcsrFlushToZero | kMxcsrDenormalsAreZero);
    if (state.x87_single_upward)
      SetX87ControlWord(static_cast<std::uint16_t>(
          (X87ControlWord() & ~kX87PrecisionAndRounding) |
          kX87SingleRoundingUp));
#endif
    if (ok_ && FlushesSubnormals() != state.flush_denormals) ok_ = false;
  }
  ~InHostState() {
    std::fesetround(saved_rounding_);
#if defined(CORVALEN_TEST_X86)
    _mm_setcsr(saved_mxcsr_);
    SetX87ControlWord(saved_x87_);
#elif defined(CORVALEN_TEST_ARM64)
    SetFpcr(saved_fpcr_);
#endif
  }
  InHostState(const InHostState&) = delete;
  InHostState& operator=(const InHostState&) = delete;
  bool ok() const { return ok_; }

 private:
  int saved_rounding_;
  bool ok_;
#if defined(CORVALEN_TEST_X86)
  std::uint32_t saved_mxcsr_;
  std::uint16_t saved_x87_;
#elif defined(CORVALEN_TEST_ARM64)
  std::uint64_t saved_fpcr_;
#endif
};

// Models whose bytes depend on the float environment: each one's output in
// the default environment.
struct SensitiveModel {
  const char* model;
  double factor;
  std::string expected;
};

const SensitiveModel kModels[] = {
    // 0.324651 read to nearest, times 2.5, is 0.81162750721 exactly, just
    // above the six-digit halfway point: read or multiplied rounding down it
    // prints 0.811627. The subnormals are read and multiplied inexactly
    // (upward: 2.50003e-40) and become 0 under flush-to-zero or
    // denormals-are-zero.
    {"v 0.324651 1 1\nv 1e-40 3e-39 1\n", 2.5,
     OutputOf({"v 0.811628 2.5 2.5", "v 2.49999e-40 7.5e-39 2.5"})},
    // 0.1 narrows upward to the float above it; narrowed down, the last
    // coordinate would be 0.580972.
    {"v 1e7 3e7 5.80972528\n", 0.1, OutputOf({"v 1e+06 3e+06 0.580973"})},
    // Ties: 3 times the least subnormal halved is 1.5 of it, to even 2; the
    // second number lies exactly halfway between the least subnormal and
    // twice it (to even: twice), then halves exactly; 2^-10 is 0.0009765625,
    // whose six-digit text ties to even.
    {"v 4.2039e-45 "
     "2.101947696487225606385594374934874196920392912814773657635602425834686"
     "624028790902229957282543182373046875e-45 0.001953125\ng tie\n",
     0.5, OutputOf({"v 2.8026e-45 1.4013e-45 0.000976562", "g tie"})},
};

class FloatEnvironment : public corvalen_test::LoadedLibraryTest {};

TEST_F(FloatEnvironment, ScaleWritesTheDefaultBytesAndKeepsTheHostState) {
  for (std::size_t m = 0; m < std::size(kModels); ++m) {
    const SensitiveModel& model = kModels[m];
    const std::string in = Path("in" + std::to_string(m) + ".obj");
    const std::string out = Path("out" + std::to_string(m) + ".obj");
    WriteBytes(in, model.model);
    for (const HostState& state : kHostStates) {
      SCOPED_TRACE(std::string(state.name) + ", model " + std::to_string(m));
      float result;
      Observed before, after;
      {
        InHostState host(state);
        ASSERT_TRUE(host.ok());
        before = Observe();
        result = scale_(in.c_str(), model.factor, out.c_str());
        after = Observe();
      }
      EXPECT_EQ(result, 0.0f);
      EXPECT_EQ(ReadBytes(out), model.expected);
      EXPECT_EQ(after, before);
    }
  }
}

// The host keeps its state on the failure paths too.
TEST_F(FloatEnvironment, FailedCallsKeepTheHostState) {
  WriteBytes(Path("in.obj"), "v 1 2 3\n");
  // Every path is made before the first observation: growing a path's
  // component list computes with floats in the C++ library itself.
  const std::string in = Path("in.obj");
  const std::string missing = Path("missing.obj");
  const std::string out = Path("out.obj");
  const std::string unwritable = Path("no/folder/out.obj");
  for (const HostState& state : kHostStates) {
    SCOPED_TRACE(state.name);
    InHostState host(state);
    ASSERT_TRUE(host.ok());
    const Observed before = Observe();
    EXPECT_EQ(scale_(missing.c_str(), 2.5, out.c_str()), -1.0f);
    EXPECT_EQ(Observe(), before);
    EXPECT_EQ(scale_(in.c_str(), 2.5, unwritable.c_str()), -2.0f);
    EXPECT_EQ(Observe(), before);
  }
}

#if !defined(_WIN32)
// The Unix library also exports the reader, which rewrites the vertex lines
// itself; the writer only copies stored text.
using LeanReadFn = bool (*)(const char*, float);
using LeanWriteFn = bool (*)(const char*);

TEST_F(FloatEnvironment, LeanReadWritesTheDefaultBytesAndKeepsTheHostState) {
  const auto read = library_.Find<LeanReadFn>("_Z11LeanReadOBJPKcf");
  const auto write = library_.Find<LeanWriteFn>("_Z12LeanWriteOBJPKc");
  ASSERT_NE(read, nullptr);
  ASSERT_NE(write, nullptr);
  for (std::size_t m = 0; m < std::size(kModels); ++m) {
    const SensitiveModel& model = kModels[m];
    const std::string in = Path("in" + std::to_string(m) + ".obj");
    const std::string out = Path("out" + std::to_string(m) + ".obj");
    WriteBytes(in, model.model);
    // Narrowed here, in the default environment: the reader takes a float.
    const volatile float factor = static_cast<float>(model.factor);
    for (const HostState& state : kHostStates) {
      SCOPED_TRACE(std::string(state.name) + ", model " + std::to_string(m));
      bool read_ok, write_ok;
      Observed before, after;
      {
        InHostState host(state);
        ASSERT_TRUE(host.ok());
        before = Observe();
        read_ok = read(in.c_str(), factor);
        after = Observe();
        write_ok = write(out.c_str());
      }
      EXPECT_TRUE(read_ok);
      EXPECT_TRUE(write_ok);
      EXPECT_EQ(ReadBytes(out), model.expected);
      EXPECT_EQ(after, before);
    }
  }
}
#endif

}  // namespace
