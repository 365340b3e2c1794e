// The character classes the number reads and the vertex line rewrite share:
// the C library's in the C locale, whatever locale the host has set.
#pragma once

namespace leanobj {

// The space and '\t' '\n' '\v' '\f' '\r', which are 9 to 13.
inline bool IsSpace(char c) {
  return c == ' ' || static_cast<unsigned char>(c - '\t') < 5;
}

inline bool IsDigit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

}  // namespace leanobj
