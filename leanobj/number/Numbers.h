// Reading and writing one coordinate: the number code's interface. The
// bodies live in ReadNumber-inl.h and WriteNumber-inl.h, inlined into the
// vertex line rewrite (line/VertexLine.cpp); these out-of-line forms are for
// tests, fuzzing and benchmarks.
#pragma once

#include <cstddef>

namespace leanobj {

// Room WriteCoordinate needs at `out`. Its longest text has 12 bytes
// ("-1.23457e-38", "-0.000123457"), but it copies digits in whole words, so
// it may write (not return) bytes past the text's end.
inline constexpr std::size_t kCoordinateBufferSize = 24;

// Writes the "%.6g" text of `value` (C locale) to `out` and returns its
// length. Zero of either sign is "0"; infinities are "Infinity" and
// "-Infinity"; NaN is "NaN".
std::size_t FormatCoordinate(float value, char* out);

// NUL bytes that must follow a text given to ReadCoordinate: it reads
// digits eight bytes at a time.
inline constexpr std::size_t kReadPadding = 8;

// Reads one coordinate from the text at `pos`, which ends in a NUL followed
// by readable bytes up to kReadPadding in all: skips whitespace, takes the
// longest run that can form a number and converts it, through double, to
// float. Returns false when no number can be read there. `pos` is left
// after the run.
bool ReadCoordinate(const char*& pos, float& value);

}  // namespace leanobj
