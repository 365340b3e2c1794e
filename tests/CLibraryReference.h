// The C library's "%.6g" text of a float, with the special values spelt as
// the library spells them: the reference for the number text in tests,
// fuzzing and the exhaustive check.
#pragma once

#include <cmath>
#include <cstdio>
#include <string>

namespace corvalen_test {

inline std::string ReferenceCoordinateText(float value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-Infinity" : "Infinity";
  if (value == 0) return "0";
  char text[64];
  std::snprintf(text, sizeof text, "%.6g", static_cast<double>(value));
  return text;
}

}  // namespace corvalen_test
