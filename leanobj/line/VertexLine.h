// The vertex line rewrite: "v X Y Z" anew from a vertex line's first three
// numbers, each multiplied by the scale factor when it is greater than zero,
// in "%.6g" form. And the rewrite of a whole run of lines, as the streaming
// rescale hands them over.
#pragma once

#include <cstddef>
#include <string_view>

#include "../ByteBuffer.h"
#include "../number/Numbers.h"
#include "LineSplitter.h"

namespace leanobj {

// The most bytes RewriteVertexLine writes (not returns): "v", then three
// times a space and a coordinate's room.
inline constexpr std::size_t kRewrittenVertexLineRoom =
    1 + 3 * (1 + kCoordinateBufferSize);

// Writes the line that replaces the vertex line `line` to `out`, which has
// kRewrittenVertexLineRoom bytes of room, and returns its length. Allocates
// nothing unless the line is longer than a few hundred bytes.
std::size_t RewriteVertexLine(std::string_view line, float scale, char* out);

// Appends to `out` every line of `text`, vertex lines rewritten, each with
// the line end of `ends`; a last line without an LF is left out unless
// `ends_input` says the input ends there. Nothing outside `text` is read
// or written; inside it the reads briefly put a NUL at the end of a vertex
// line and restore the byte. Throws std::bad_alloc when `out` cannot grow.
void RewriteLines(char* text, std::size_t size, bool ends_input, float scale,
                  LineEnds ends, ByteBuffer& out);

}  // namespace leanobj
