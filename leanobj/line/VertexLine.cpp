// The one unit that compiles the number code (number/*-inl.h), so that
// reading and writing coordinates inline into the vertex line rewrite, which
// runs once per vertex of a model.
#include <cstring>
#include <memory>
#include <string>

#include "../number/ReadNumber-inl.h"
#include "../number/WriteNumber-inl.h"
#include "VertexLine.h"

namespace leanobj {

std::size_t FormatCoordinate(float value, char* out) {
  return detail::FormatCoordinateInline(value, out);
}

bool ReadCoordinate(const char*& pos, float& value) {
  return detail::ReadCoordinateInline(pos, nullptr, value);
}

namespace {

// "v X Y Z" from a vertex line's coordinates, each multiplied by `scale`
// when it is greater than zero; returns its length. The coordinates come
// by value, not as an array, so that they stay in registers (fewer
// instructions, measured).
[[gnu::always_inline]] inline std::size_t WriteVertex(float x, float y, float z,
                                                      float scale, char* out) {
  if (scale > 0.0f) {
    // The double product of two floats is exact, so one rounding to float
    // follows, whatever precision the FPU keeps.
    const double factor = static_cast<double>(scale);
    x = static_cast<float>(factor * x);
    y = static_cast<float>(factor * y);
    z = static_cast<float>(factor * z);
  }
  char* o = out;
  *o++ = 'v';
  *o++ = ' ';
  o += detail::FormatCoordinateInline(x, o);
  *o++ = ' ';
  o += detail::FormatCoordinateInline(y, o);
  *o++ = ' ';
  o += detail::FormatCoordinateInline(z, o);
  return static_cast<std::size_t>(o - out);
}

// The rewrite proper, of a vertex line that ends at `end`, where a byte
// that no number holds stands (a NUL, or the line's own LF or CR) with
// kReadPadding bytes readable from it on, from `p` just after its marker.
// A NUL inside the line ends what is read of it, as at the end.
[[gnu::always_inline]] inline std::size_t RewriteTerminatedVertexLine(
    const char* p, const char* end, float scale, char* out) {
  // A coordinate the line does not supply is 0; after the first unreadable
  // number nothing more of the line is read.
  float xyz[3] = {0.0f, 0.0f, 0.0f};
  const bool all_read = detail::ReadCoordinateInline(p, end, xyz[0]) &&
                        detail::ReadCoordinateInline(p, end, xyz[1]) &&
                        detail::ReadCoordinateInline(p, end, xyz[2]);

  // What follows Z's text (colours, a weight, a comment) is kept as bytes
  // when it is set off by a space or a tab and is not whitespace alone, less
  // its trailing whitespace. A NUL there is a byte like any other: the end
  // is `end`, not the first NUL. Found before the numbers are written and
  // copied only when there is something to keep, the plain line costs no
  // more than before (fewer instructions, measured).
  const char* const tail = p;
  std::size_t kept = 0;
  if (all_read && (*p == ' ' || *p == '\t')) {
    const char* tail_end = end;
    while (tail_end != p && IsSpace(tail_end[-1])) --tail_end;
    kept = static_cast<std::size_t>(tail_end - p);
  }

  char* o = out + WriteVertex(xyz[0], xyz[1], xyz[2], scale, out);
  if (kept != 0) {
    std::memcpy(o, tail, kept);
    o += kept;
  }
  return static_cast<std::size_t>(o - out);
}

}  // namespace

// The longest padded line RewriteVertexLine copies on the stack.
constexpr std::size_t kStackCopy = 256;

std::size_t RewriteVertexLine(std::string_view line, float scale, char* out) {
  // The reads want a NUL and padding after the line: a copy on the stack
  // for the usual short line, on the heap for a long one.
  char local[kStackCopy];
  std::string long_line;
  char* p = local;
  if (line.size() + kReadPadding > sizeof local) {
    long_line.resize(line.size() + kReadPadding);
    p = &long_line[0];
  }
  std::memcpy(p, line.data(), line.size());
  std::memset(p + line.size(), '\0', kReadPadding);
  // The marker (the "v") is read as one character and not used.
  const char* const end = p + line.size();
  while (p != end && IsSpace(*p)) ++p;
  if (p != end && *p != '\0') ++p;
  return RewriteTerminatedVertexLine(p, end, scale, out);
}

namespace {

// The start of the first line after the one at `line` that starts with
// "v ", or `end` when there is none before it. `end` is just after an LF,
// with a byte readable there. Found by its 'v': the usual lines in between
// (faces) hold none.
inline const char* FindVertexLineAfter(const char* line, const char* end) {
  for (const char* v = line + 1; v < end; ++v) {
    v = static_cast<const char*>(
        std::memchr(v, 'v', static_cast<std::size_t>(end - v)));
    if (v == nullptr) break;
    if (v[-1] == '\n' && v[1] == ' ') return v;
  }
  return end;
}

// Just after the last LF of the text with kReadPadding bytes of the text
// after it, or the text's start when there is none. Up to there every line
// has an LF that stops the fast reads, with their loads inside the text.
inline const char* EndOfPaddedLines(const char* text, std::size_t size) {
  const char* const text_end = text + size;
  for (const char* q = text_end - (size > kReadPadding ? kReadPadding : size);
       q != text; --q) {
    if (q[-1] == '\n') return q;
  }
  return text;
}

// The LF of the plain vertex line at `line` (before EndOfPaddedLines), its
// numbers read: "v", three numbers that take the fast path, and its LF (or
// CR LF) just after Z's text. Null for any other line. Such a line keeps no
// tail, and under either line end a CR before its LF is dropped; so it is
// rewritten as the general way would, without its end being searched for.
[[gnu::always_inline]] inline const char* ReadPlainVertexLine(const char* line,
                                                              float& x,
                                                              float& y,
                                                              float& z) {
  if (line[0] != 'v' || line[1] != ' ') return nullptr;  // an LF is no 'v'
  const char* q = line + 1;
  if (!detail::ReadShortDecimal(q, x) || !detail::ReadShortDecimal(q, y) ||
      !detail::ReadShortDecimal(q, z))
    return nullptr;
  q += *q == '\r';
  return *q == '\n' ? q : nullptr;
}

// One block's lines rewritten into `out`. Lines that pass through, followed
// in the text by the very line end they get, leave as the bytes they came
// in: a run of them is copied at once when a line that changes ends it,
// not line by line. Every member is inlined into RewriteLines, whose
// object this is, so that a line costs no call and the state stays in
// registers.
class BlockRewrite {
 public:
  BlockRewrite(const char* text, std::size_t size, float scale, LineEnds ends,
               ByteBuffer& out)
      : out_(out),
        line_end_(LineEndText(ends)),
        text_end_(text + size),
        scale_(scale),
        run_(text),
        run_end_(text) {}

  // Writes out the run of lines passed through so far.
  [[gnu::always_inline]] void Flush() {
    out_.Append(run_, static_cast<std::size_t>(run_end_ - run_));
    run_ = run_end_;
  }

  // Any line, without its line end, as the splitter hands it over.
  [[gnu::always_inline]] void Emit(std::string_view line) {
    if (IsVertexLine(line)) {
      RewriteOne(line);
    } else {
      PassOne(line);
    }
  }

  // The plain vertex lines from `p` on (none, one or a run), rewritten; the
  // line after them. A run is written through a local cursor, committed
  // once: the buffer's size and capacity, which a byte store might alias,
  // are not reloaded line by line.
  [[gnu::always_inline]] const char* RewritePlainLines(const char* p,
                                                       const char* padded_end) {
    float x, y, z;
    const char* lf = ReadPlainVertexLine(p, x, y, z);
    if (lf == nullptr) return p;
    Flush();
    constexpr std::size_t kPlainRoom = RewrittenVertexLineRoom(0) + 2;
    const char end0 = line_end_[0];
    const char end1 = line_end_[line_end_.size() - 1];
    const std::size_t end_size = line_end_.size();
    char* base = out_.Reserve(kPlainRoom);
    char* o = base;
    char* room_end = out_.data() + out_.capacity();
    do {
      if (static_cast<std::size_t>(room_end - o) < kPlainRoom) {
        out_.Commit(static_cast<std::size_t>(o - base));
        o = base = out_.Reserve(kPlainRoom);
        room_end = out_.data() + out_.capacity();
      }
      const std::size_t n = WriteVertex(x, y, z, scale_, o);
      // Two bytes whatever the line end's length: a fixed-size store.
      o[n] = end0;
      o[n + 1] = end1;
      o += n + end_size;
      p = lf + 1;
    } while (p < padded_end && (lf = ReadPlainVertexLine(p, x, y, z)) != nullptr);
    out_.Commit(static_cast<std::size_t>(o - base));
    run_ = run_end_ = p;
    return p;
  }

  // Under LF every line but a vertex line leaves as it came, its LF
  // included: the run reaches from `line` (no vertex line) on to the next
  // vertex line, which this returns, not line by line. (Under CR LF a line
  // ended by a lone LF changes.)
  [[gnu::always_inline]] const char* PassUpToVertexLine(const char* line,
                                                        const char* padded_end) {
    if (line != run_end_) {
      Flush();
      run_ = line;
    }
    run_end_ = FindVertexLineAfter(line, padded_end);
    return run_end_;
  }

 private:
  [[gnu::always_inline]] void PassOne(std::string_view line) {
    const char* const stop = line.data() + line.size();
    // The first byte tells: under CrLf a CR there is the one before the
    // LF, and only the last line of a text has no LF after it.
    if (stop != text_end_ && *stop == line_end_[0]) {
      if (line.data() != run_end_) {  // not next to the run
        Flush();
        run_ = line.data();
      }
      run_end_ = stop + line_end_.size();
      return;
    }
    Flush();
    char* const o = out_.Reserve(line.size() + line_end_.size());
    std::memcpy(o, line.data(), line.size());
    std::memcpy(o + line.size(), line_end_.data(), line_end_.size());
    out_.Commit(line.size() + line_end_.size());
  }

  [[gnu::always_inline]] void RewriteOne(std::string_view line) {
    Flush();
    const char* const stop = line.data() + line.size();
    // Two bytes of room for the line end, which is stored as two bytes
    // whatever its length: a fixed-size store, not a call.
    char* const o = out_.Reserve(RewrittenVertexLineRoom(line.size()) + 2);
    // The line's own end (its LF or CR) stops the reads, where their
    // padding still lies inside the text; the last lines of a text are
    // copied instead. No NUL is stored: a load of bytes just stored
    // byte-wise would wait for the store.
    std::size_t n;
    if (stop + kReadPadding <= text_end_) {
      // A vertex line's marker is its first byte.
      n = RewriteTerminatedVertexLine(line.data() + 1, stop, scale_, o);
    } else {
      // A long line's copy would come from the heap, which the rewrite into
      // a fixed buffer (a helper thread's) must not touch: it overflows.
      if (line.size() + kReadPadding > kStackCopy && out_.fixed()) {
        out_.Overflow();
        n = 0;
      } else {
        n = RewriteVertexLine(line, scale_, o);
      }
    }
    o[n] = line_end_[0];
    o[n + 1] = line_end_[line_end_.size() - 1];
    out_.Commit(n + line_end_.size());
  }

  ByteBuffer& out_;
  // Copies, not references to load through.
  const std::string_view line_end_;
  const char* const text_end_;
  const float scale_;
  // The run of lines passed through and not yet written.
  const char* run_;
  const char* run_end_;
};

}  // namespace

void RewriteLines(const char* text, std::size_t size, bool ends_input,
                  float scale, LineEnds ends, ByteBuffer& out) {
  BlockRewrite rewrite(text, size, scale, ends, out);
  // Up to the padded lines' end a vertex line is read before its end is
  // known; any other line is found and handed over as the splitter does.
  const char* const padded_end = EndOfPaddedLines(text, size);
  const char* p = text;
  while (p < padded_end) {
    p = rewrite.RewritePlainLines(p, padded_end);
    if (p == padded_end) break;
    if (ends == LineEnds::Lf && (p[0] != 'v' || p[1] != ' ')) {
      p = rewrite.PassUpToVertexLine(p, padded_end);
      continue;
    }
    // An LF is found: the one before padded_end at the latest.
    const char* const lf = static_cast<const char*>(
        std::memchr(p, '\n', static_cast<std::size_t>(padded_end - p)));
    rewrite.Emit(std::string_view(
        p, static_cast<std::size_t>(LineStop(p, lf, ends) - p)));
    p = lf + 1;
  }
  const auto emit = [&rewrite](std::string_view line)
                        __attribute__((always_inline)) { rewrite.Emit(line); };
  const std::string_view rest = SplitLines(
      std::string_view(p, size - static_cast<std::size_t>(p - text)),
      ends, emit);
  if (ends_input && !rest.empty()) rewrite.Emit(rest);
  rewrite.Flush();
}

std::string RewrittenVertexLine(std::string_view line, float scale) {
  // The text goes to the stack for the usual short line; a long line may
  // keep a long tail, so its text goes to the heap, and is copied out at
  // its length: the store must not keep the room of a tail that went.
  constexpr std::size_t kShortLine = 192;
  if (line.size() <= kShortLine) {
    char text[RewrittenVertexLineRoom(kShortLine)];
    return std::string(text, RewriteVertexLine(line, scale, text));
  }
  std::unique_ptr<char[]> text(
      new char[RewrittenVertexLineRoom(line.size())]);
  return std::string(text.get(),
                     RewriteVertexLine(line, scale, text.get()));
}

}  // namespace leanobj
