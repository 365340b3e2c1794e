// Bytes cut into lines by the library's own splitter, for tests that compare
// files line by line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "leanobj/line/LineSplitter.h"

namespace corvalen_test {

using Lines = std::vector<std::string>;

// The lines of `bytes` under the line-end rule `ends`, the bytes fed to the
// splitter `block_size` at a time (all at once by default).
inline Lines LinesOf(const std::string& bytes, leanobj::LineEnds ends,
                     std::size_t block_size = std::string::npos) {
  Lines lines;
  leanobj::LineSplitter splitter(ends);
  auto sink = [&](std::string_view line) { lines.emplace_back(line); };
  for (std::size_t at = 0; at < bytes.size(); at += block_size)
    splitter.Feed(std::string_view(bytes).substr(at, block_size), sink);
  splitter.Finish(sink);
  return lines;
}

}  // namespace corvalen_test
