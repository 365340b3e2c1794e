// The vertex line rewrite: "v X Y Z" anew from a vertex line's first three
// numbers, each multiplied by the scale factor when it is greater than zero,
// in "%.6g" form, then what followed Z's text as it was (when set off by a
// space or a tab and not whitespace alone, less its trailing whitespace).
// And the rewrite of a whole run of lines, as the streaming rescale hands
// them over.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "../ByteBuffer.h"
#include "../number/Numbers.h"
#include "LineSplitter.h"

namespace leanobj {

// The most bytes RewriteVertexLine writes (not returns) for a line of
// `line_size` bytes: "v", three times a space and a coordinate's room, and
// the kept tail, which is shorter than the line.
inline constexpr std::size_t RewrittenVertexLineRoom(std::size_t line_size) {
  return 1 + 3 * (1 + kCoordinateBufferSize) + line_size;
}

// Writes the line that replaces the vertex line `line` to `out`, which has
// RewrittenVertexLineRoom(line.size()) bytes of room, and returns its
// length. Allocates nothing unless the line is longer than a few hundred
// bytes.
std::size_t RewriteVertexLine(std::string_view line, float scale, char* out);

// Appends to `out` every line of `text`, vertex lines rewritten, each with
// the line end of `ends`; a last line without an LF is left out unless
// `ends_input` says the input ends there. Nothing outside `text` is read.
// Throws std::bad_alloc when `out` cannot grow.
void RewriteLines(const char* text, std::size_t size, bool ends_input,
                  float scale, LineEnds ends, ByteBuffer& out);

// The text that replaces one vertex line: "v X Y Z" in "%.6g" form, each
// coordinate multiplied by `scale` when `scale` is greater than zero, then
// what followed the third number, as it was (above).
std::string RewrittenVertexLine(std::string_view line, float scale);

}  // namespace leanobj
