// The host's floating-point state is the host's: a rounding mode, flush-to-
// zero or an x87 precision it set for its own speed must not change a digit
// we read or write. Every entry point that computes with floats (and every
// worker thread) holds a DefaultFloatEnvironment while it runs: it installs
// the default state and gives the saved one back on every way out.
#pragma once

#include <cstdint>

#if !defined(__i386__) && !defined(__x86_64__)
#include <cfenv>
#endif

namespace leanobj {

#if defined(__i386__) || defined(__x86_64__)
// All exceptions masked, round to nearest, no flush-to-zero (bit 15) and no
// denormals-are-zero (bit 6).
inline constexpr std::uint32_t kDefaultMxcsr = 0x1F80;
// All exceptions masked, round to nearest; 53-bit precision is the Windows
// runtime's default, 64-bit the Unix one.
#if defined(_WIN32)
inline constexpr std::uint16_t kDefaultX87ControlWord = 0x027F;
#else
inline constexpr std::uint16_t kDefaultX87ControlWord = 0x037F;
#endif

class DefaultFloatEnvironment {
 public:
  DefaultFloatEnvironment() noexcept {
    // fnstenv saves control, status and tags whole (and masks exceptions);
    // fnclex drops any pending exception before the default control word.
    __asm__ __volatile__("fnstenv %0\n\tfnclex" : "=m"(x87_) : : "memory");
    __asm__ __volatile__("fldcw %0" : : "m"(kDefaultX87ControlWord) : "memory");
    __asm__ __volatile__("stmxcsr %0" : "=m"(mxcsr_) : : "memory");
    __asm__ __volatile__("ldmxcsr %0" : : "m"(kDefaultMxcsr) : "memory");
  }
  ~DefaultFloatEnvironment() {
    // The host's flags come back with its modes: ours are not its business.
    __asm__ __volatile__("ldmxcsr %0" : : "m"(mxcsr_) : "memory");
    __asm__ __volatile__("fldenv %0" : : "m"(x87_) : "memory");
  }
  DefaultFloatEnvironment(const DefaultFloatEnvironment&) = delete;
  DefaultFloatEnvironment& operator=(const DefaultFloatEnvironment&) = delete;

 private:
  struct X87Environment {  // the 28-byte protected-mode layout of fnstenv
    std::uint32_t words[7];
  };
  X87Environment x87_;
  std::uint32_t mxcsr_;
};
#else
class DefaultFloatEnvironment {
 public:
  DefaultFloatEnvironment() noexcept {
    std::fegetenv(&saved_);
    std::fesetenv(FE_DFL_ENV);
  }
  ~DefaultFloatEnvironment() { std::fesetenv(&saved_); }
  DefaultFloatEnvironment(const DefaultFloatEnvironment&) = delete;
  DefaultFloatEnvironment& operator=(const DefaultFloatEnvironment&) = delete;

 private:
  std::fenv_t saved_;
};
#endif

// The compiler does not know that the guard changes how arithmetic rounds and
// may move a conversion across it; a value passed through here is only used
// after the point where it passes.
template <class T>
inline T Fenced(T value) noexcept {
  __asm__ __volatile__("" : "+m"(value));
  return value;
}

}  // namespace leanobj
