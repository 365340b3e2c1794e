// Differential fuzzing of the vertex line rewrite against a slow reference
// built from the C library: strtod on the collected number run, narrowing to
// float, snprintf("%.6g"), and the special texts; then the rest of the line
// as the rule keeps it.
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "leanobj/LeanOBJ.h"
#include "leanobj/line/VertexLine.h"
#include "leanobj/Store.h"

#include "tests/CLibraryReference.h"

namespace {

bool Space(char c) {
  return c != '\0' && std::strchr(" \t\n\v\f\r", c) != nullptr;
}
bool Digit(char c) { return c >= '0' && c <= '9'; }

// One coordinate, read the slow way. Returns false when the read fails.
bool ReferenceRead(const std::string& line, std::size_t& at, float& value) {
  while (at < line.size() && Space(line[at])) ++at;
  std::string run;
  std::size_t i = at;
  if (i < line.size() && (line[i] == '+' || line[i] == '-')) run += line[i++];
  int digits = 0, points = 0;
  while (i < line.size() &&
         (Digit(line[i]) || (line[i] == '.' && points == 0))) {
    if (line[i] == '.')
      ++points;
    else
      ++digits;
    run += line[i++];
  }
  if (digits > 0 && i < line.size() && (line[i] == 'e' || line[i] == 'E')) {
    run += line[i++];
    if (i < line.size() && (line[i] == '+' || line[i] == '-')) run += line[i++];
    while (i < line.size() && Digit(line[i])) run += line[i++];
  }
  at = i;
  if (run.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const double d = std::strtod(run.c_str(), &end);
  if (end == run.c_str()) return false;
  if (errno == ERANGE && std::isinf(d)) return false;  // beyond double
  value = static_cast<float>(d);  // below double: strtod's zero or subnormal
  return true;
}

std::string Reference(const std::string& line, float scale) {
  std::size_t at = 1;  // after the "v"
  float xyz[3] = {0, 0, 0};
  bool all_read = true;
  for (float& c : xyz)
    if (!ReferenceRead(line, at, c)) {
      all_read = false;
      break;
    }
  if (scale > 0)
    for (float& c : xyz) c = static_cast<float>(static_cast<double>(scale) * c);
  using corvalen_test::ReferenceCoordinateText;
  std::string rewritten = "v " + ReferenceCoordinateText(xyz[0]) + " " +
                          ReferenceCoordinateText(xyz[1]) + " " +
                          ReferenceCoordinateText(xyz[2]);
  // The rest of the line after Z's text stays, less trailing whitespace,
  // when it starts with a space or a tab and has a byte that is not
  // whitespace (a NUL is such a byte).
  const std::string rest = line.substr(at);
  const std::string_view whitespace(" \t\n\v\f\r");
  const std::size_t last = rest.find_last_not_of(whitespace);
  if (all_read && !rest.empty() && (rest[0] == ' ' || rest[0] == '\t') &&
      last != std::string::npos)
    rewritten += rest.substr(0, last + 1);
  return rewritten;
}

const float kScales[] = {1.0f,
                         2.5f,
                         0.1f,
                         -1.0f,
                         0.0f,
                         1e-30f,
                         3e38f,
                         std::numeric_limits<float>::infinity(),
                         std::numeric_limits<float>::quiet_NaN()};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  if (size == 0) return 0;
  const float scale = kScales[data[0] % (sizeof kScales / sizeof kScales[0])];
  const std::string_view text(reinterpret_cast<const char*>(data) + 1,
                              size - 1);
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string line(text.substr(start, end - start));
    if (leanobj::IsVertexLine(line)) {
      const std::string ours = leanobj::RewrittenVertexLine(line, scale);
      const std::string reference = Reference(line, scale);
      if (ours != reference) {
        std::fprintf(
            stderr,
            "line:      %s\nscale:     %g\nours:      %s\nreference: %s\n",
            line.c_str(), static_cast<double>(scale), ours.c_str(),
            reference.c_str());
        std::abort();
      }
    }
    start = end + 1;
  }
  return 0;
}
