// Cutting bytes into OBJ lines, and what a line is: the line-end rules, the
// vertex line test and the header line. Every path (the store, the streaming
// rescale, every build) splits lines here.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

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

inline std::string_view LineEndText(LineEnds ends) {
  return ends == LineEnds::CrLf ? std::string_view("\r\n", 2)
                                : std::string_view("\n", 1);
}

// A geometric vertex line: "v" and a space; nothing else of it is looked at.
inline bool IsVertexLine(std::string_view line) {
  return line.size() >= 2 && line[0] == 'v' && line[1] == ' ';
}

// Where the line that starts at `line` and whose LF is at `lf` ends: at the
// LF, or under CrLf at a CR just before it.
inline const char* LineStop(const char* line, const char* lf, LineEnds ends) {
  return ends == LineEnds::CrLf && lf > line && lf[-1] == '\r' ? lf - 1 : lf;
}

// Hands every LF-ended line of `text` to `sink`, without its line end, and
// returns what follows the last LF (the start of a line not yet ended).
template <class Sink>
std::string_view SplitLines(std::string_view text, LineEnds ends, Sink&& sink) {
  const char* p = text.data();
  const char* const end = p + text.size();
  for (;;) {
    const void* lf = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
    if (lf == nullptr) break;
    const char* const line_end = static_cast<const char*>(lf);
    const char* const stop = LineStop(p, line_end, ends);
    sink(std::string_view(p, static_cast<std::size_t>(stop - p)));
    p = line_end + 1;
  }
  return std::string_view(p, static_cast<std::size_t>(end - p));
}

// The same for a byte stream handed over block by block. Lines that lie
// wholly inside one block reach the sink without a copy; only a line that
// straddles blocks is assembled in `pending_`.
class LineSplitter {
 public:
  explicit LineSplitter(LineEnds ends) : ends_(ends) {}

  template <class Sink>
  void Feed(std::string_view block, Sink&& sink) {
    if (!pending_.empty()) {
      const std::size_t lf = block.find('\n');
      if (lf == std::string_view::npos) {
        pending_.append(block.data(), block.size());
        return;
      }
      // The straddling line, assembled with its LF so the rule applies.
      pending_.append(block.data(), lf + 1);
      SplitLines(pending_, ends_, sink);
      pending_.clear();
      block.remove_prefix(lf + 1);
    }
    const std::string_view rest = SplitLines(block, ends_, sink);
    pending_.append(rest.data(), rest.size());
  }

  // A last line without an LF is a line like any other.
  template <class Sink>
  void Finish(Sink&& sink) {
    if (!pending_.empty()) sink(std::string_view(pending_));
    pending_.clear();
  }

 private:
  LineEnds ends_;
  std::string pending_;
};

}  // namespace leanobj
