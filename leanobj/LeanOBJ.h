// LeanOBJ: loads a Wavefront OBJ file into a store of lines, rewriting every
// geometric vertex line ("v x y z") with its coordinates scaled, and writes the
// store back out under a one-line header comment. Every other line passes
// through byte for byte.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#if defined(_WIN32)
#define LEANOBJ_API
#else
#define LEANOBJ_API __attribute__((visibility("default")))
#endif

// The line store: one element per line, without its line end. Filled by
// LeanReadOBJ, emptied by a successful LeanWriteOBJ.
LEANOBJ_API extern std::vector<std::string> inOBJ;

// Empties the store, then loads the file at `path` into it: the header line,
// then every line of the file, vertex lines rewritten with `scale`. Returns
// false (store empty) when the file cannot be opened or read.
LEANOBJ_API bool LeanReadOBJ(const char* path, float scale);

// Writes every stored line and a line end to `path`, then empties the store.
// Returns false, keeping the store, when the store is empty or the file cannot
// be opened or fully written.
LEANOBJ_API bool LeanWriteOBJ(const char* path);

// The text that replaces one vertex line: "v X Y Z" in "%.6g" form, each
// coordinate multiplied by `scale` when `scale` is greater than zero.
std::string LeanRewriteVertexLine(std::string_view line, float scale);

namespace leanobj {

inline constexpr std::string_view kHeaderLine =
    "# Resized by Corvalen plugin for ZBrush";

// How text files end their lines. Input: LF ends a line; under CrLf a CR just
// before the LF belongs to the line end. A lone CR is an ordinary byte.
// Output: every line is followed by LF, or by CR LF.
enum class LineEnds { Lf, CrLf };

#if defined(_WIN32)
inline constexpr LineEnds kPlatformLineEnds = LineEnds::CrLf;
#else
inline constexpr LineEnds kPlatformLineEnds = LineEnds::Lf;
#endif

inline bool IsVertexLine(std::string_view line) {
  return line.size() >= 2 && line[0] == 'v' && line[1] == ' ';
}

// Cuts a byte stream, handed over block by block, into lines. Lines that lie
// wholly inside one block are handed to the sink without a copy; only a line
// that straddles blocks is assembled in `pending_`.
class LineSplitter {
 public:
  explicit LineSplitter(LineEnds ends) : ends_(ends) {}

  template <class Sink>
  void Feed(std::string_view block, Sink&& sink) {
    while (!block.empty()) {
      const std::size_t lf = block.find('\n');
      if (lf == std::string_view::npos) {
        pending_.append(block.data(), block.size());
        return;
      }
      if (pending_.empty()) {
        sink(WithoutLineEnd(block.substr(0, lf)));
      } else {
        pending_.append(block.data(), lf);
        sink(WithoutLineEnd(pending_));
        pending_.clear();
      }
      block.remove_prefix(lf + 1);
    }
  }

  // A last line without an LF is a line like any other.
  template <class Sink>
  void Finish(Sink&& sink) {
    if (!pending_.empty()) sink(std::string_view(pending_));
    pending_.clear();
  }

 private:
  std::string_view WithoutLineEnd(std::string_view line) const {
    if (ends_ == LineEnds::CrLf && !line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    return line;
  }

  LineEnds ends_;
  std::string pending_;
};

inline std::string_view LineEndText(LineEnds ends) {
  return ends == LineEnds::CrLf ? std::string_view("\r\n", 2)
                                : std::string_view("\n", 1);
}

// Loads the stream at `path` into the store as LeanReadOBJ does, splitting
// lines by `ends`. LeanReadOBJ is this with the platform's rule.
bool ReadOBJ(const char* path, float scale, LineEnds ends);
// Writes the store as LeanWriteOBJ does, ending lines by `ends`.
bool WriteOBJ(const char* path, LineEnds ends);

// Room FormatCoordinate needs at `out`. Its longest text has 12 bytes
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

// Reads one coordinate from the text at `pos`, which ends in kReadPadding
// NUL bytes: skips whitespace, takes the longest run that can form a number
// and converts it, through double, to float. Returns false when no number
// can be read there. `pos` is left after the run.
bool ReadCoordinate(const char*& pos, float& value);

}  // namespace leanobj
