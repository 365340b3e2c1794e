// Build-side stand-in for std::from_chars on double, for libc++ versions that
// declare only the integer overloads (the LLVM 16 libc++ of the macOS SDK
// folder; Apple's libc++ has the same gap). Force-included by
// cmake/Platform.cmake only when <charconv> lacks the overload, so that the
// rest of the macOS build can be checked. It reads with strtod_l in the C
// locale (a null locale_t on Darwin), which is correctly rounded as well.
// The library's own code should not need it: see the README's macOS notes.
#pragma once

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <xlocale.h>

namespace std {
inline from_chars_result from_chars(const char* first, const char* last,
                                    double& value, chars_format) {
  // strtod_l wants a terminated text; number runs are short.
  char text[512];
  const size_t length = static_cast<size_t>(last - first);
  if (length >= sizeof text || length == 0 || *first == '+')
    return {first, errc::invalid_argument};
  memcpy(text, first, length);
  text[length] = '\0';
  char* end = nullptr;
  errno = 0;
  const double parsed = strtod_l(text, &end, nullptr);
  if (end == text) return {first, errc::invalid_argument};
  const char* ptr = first + (end - text);
  if (errno == ERANGE) return {ptr, errc::result_out_of_range};
  value = parsed;
  return {ptr, errc()};
}
}  // namespace std
