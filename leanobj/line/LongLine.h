// A line too long to be held in a segment's buffer, passed through the
// streaming rewrite in pieces as it is read, never held whole. A line that
// is not a vertex line passes as it is (less a CR before the LF under CR LF
// line ends). A vertex line's start becomes a short line (VertexHead) that
// the rewrite turns into "v X Y Z"; when the rewrite keeps what follows Z
// (see VertexLine.h), that tail passes in pieces, with a run of whitespace
// held back until a byte that is not whitespace follows it (then it is
// written) or the line ends (then it is dropped). A run longer than
// kHeldWhitespace is not held but read a second time; an input that cannot
// be read twice (a pipe) holds it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "../ByteBuffer.h"
#include "LineSplitter.h"

namespace leanobj {

class VertexHead;

// What a long line needs of the stream it passes through: the input, read
// on from where the line's start was read, and the output, in pieces that
// the stream writes in order after what it read before the line. Only the
// reading thread calls it.
class LongLineStream {
 public:
  // Up to `room` bytes of the input at `to`, fewer only at the input's end
  // (then InputEnded()). False when a read fails.
  virtual bool ReadInput(char* to, std::size_t room, std::size_t& got) = 0;
  // The input has no more bytes to give.
  virtual bool InputEnded() const = 0;
  // Where the next read starts; false when the input cannot tell (a pipe).
  virtual bool TellInput(std::int64_t& offset) = 0;
  // Reads go on from `offset`, as if the input's end was not met yet.
  // False when the input cannot go there.
  virtual bool SeekInput(std::int64_t offset) = 0;

  // The buffer for the next piece of the output: empty, or holding what
  // must come first (the header line, when the line starts the output). A
  // piece is full at the buffer's capacity. Null once the sink has failed.
  virtual ByteBuffer* OpenPiece() = 0;
  // Hands the piece opened last over to be written.
  virtual void QueuePiece() = 0;

 protected:
  ~LongLineStream() = default;
};

// Passes long lines from one input, one after another; the buffers it
// reads into are kept from one line to the next.
class LongLinePass {
 public:
  // A run of whitespace in a tail longer than this is read twice, not held.
  static constexpr std::size_t kHeldWhitespace = std::size_t(1) << 16;

  enum class End {
    kLineEnd,     // the LF was met; what followed it was carried
    kInputEnd,    // the input ended the line, without an LF
    kSinkFailed,  // stopped before the line's end; what was made is dropped
    kReadFailed,  // a read (or a seek back) failed
  };

  // Reads in blocks of `block_size` bytes (1 at the least).
  LongLinePass(LongLineStream& stream, float scale, LineEnds ends,
               std::size_t block_size)
      : stream_(stream), scale_(scale), ends_(ends), block_size_(block_size) {}
  LongLinePass(const LongLinePass&) = delete;
  LongLinePass& operator=(const LongLinePass&) = delete;

  // Passes the line whose start fills `held` (2 bytes at the least) and
  // the rest of it from the input; what follows its LF is appended to
  // `carry`. `held`'s buffer is taken, another left in its place.
  End Pass(ByteBuffer& held, ByteBuffer& carry);

 private:
  struct Line;
  // How a stage left the block it was given.
  enum class Next {
    kBlockTaken,  // its bytes up to the LF (or the block's end) are taken
    kSameBlock,   // go on from Line::at: a new stage, or the block read anew
    kStop,        // the pass ends; Line::stop says why
  };
  bool Refill();
  Next PassStage(Line& line, const char* bytes, std::size_t n);
  Next PassPlain(Line& line, const char* bytes, std::size_t n);
  Next PassHead(Line& line, const char* bytes, std::size_t n);
  Next PassTail(Line& line, const char* bytes, std::size_t n);
  // Holds back a run of whitespace in the tail, or, once too long to hold,
  // notes where it began so that it can be read again (`unread`: the bytes
  // of scan_ after it).
  void HoldWhitespace(Line& line, const char* run, std::size_t count,
                      std::size_t unread);
  Next PassRunAgain(Line& line);
  End EndLine(Line& line, ByteBuffer& carry);
  Next Stopped(Line& line);
  bool KeepsTail(const VertexHead& head, char first);
  bool EmitAgain(std::int64_t start, std::int64_t length, bool& stopped);
  bool Emit(const char* bytes, std::size_t count);
  void ClosePiece();
  End Stop();

  LongLineStream& stream_;
  const float scale_;
  const LineEnds ends_;
  const std::size_t block_size_;
  bool seekable_ = true;  // as far as is known: a run can be read twice
  ByteBuffer scan_;       // the line's bytes, refilled from the input
  std::string head_line_;         // the vertex line's start, rewritten
  ByteBuffer* piece_ = nullptr;   // the piece of output being filled
};

}  // namespace leanobj
