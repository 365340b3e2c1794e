#include "LongLine.h"

#include <cstring>
#include <string_view>
#include <utility>

#include "../number/VertexHead.h"
#include "VertexLine.h"

namespace leanobj {

// What a pass keeps of the line it passes, from one block to the next.
struct LongLinePass::Line {
  enum class Stage {
    kPlain,  // not a vertex line: passed as it is
    kHead,   // a vertex line's numbers, being taken
    kTail,   // what follows Z, kept
    kSkip,   // what follows Z, dropped
  } stage = Stage::kPlain;
  VertexHead head;
  bool held_cr = false;  // kPlain: a CR held back at a block's end
  std::string spaces;    // kTail: the whitespace held back
  // kTail: a run of whitespace too long to hold, to be read again.
  std::int64_t run_start = -1, run_length = 0;
  std::size_t at = 0;  // the next byte of scan_
  bool ended = false;  // its LF was met
  End stop = End::kSinkFailed;  // why a stage stopped the pass
};

LongLinePass::End LongLinePass::Pass(ByteBuffer& held, ByteBuffer& carry) {
  std::swap(held, scan_);  // the line's start is read on from scan_
  piece_ = nullptr;
  Line line;
  if (IsVertexLine(std::string_view(scan_.data(), 2)))
    line.stage = Line::Stage::kHead;
  while (!line.ended) {
    if (line.at == scan_.size()) {
      if (stream_.InputEnded()) break;  // the input's last line, no LF
      if (!Refill()) return End::kReadFailed;
      line.at = 0;
      continue;
    }
    // The block's bytes up to the LF, or to its end.
    const char* const bytes = scan_.data() + line.at;
    const std::size_t left = scan_.size() - line.at;
    const void* lf = std::memchr(bytes, '\n', left);
    const std::size_t n =
        lf == nullptr
            ? left
            : static_cast<std::size_t>(static_cast<const char*>(lf) - bytes);
    line.ended = lf != nullptr;
    const Next next = PassStage(line, bytes, n);
    if (next == Next::kStop) return line.stop;
    if (next == Next::kBlockTaken) line.at += line.ended ? n + 1 : n;
  }
  return EndLine(line, carry);
}

bool LongLinePass::Refill() {
  std::size_t got = 0;
  scan_.clear();
  if (scan_.capacity() < block_size_) scan_.Grow(block_size_);
  if (!stream_.ReadInput(scan_.data(), scan_.capacity(), got)) return false;
  scan_.Commit(got);
  return true;
}

LongLinePass::Next LongLinePass::PassStage(Line& line, const char* bytes,
                                           std::size_t n) {
  switch (line.stage) {
    case Line::Stage::kPlain:
      return PassPlain(line, bytes, n);
    case Line::Stage::kHead:
      return PassHead(line, bytes, n);
    case Line::Stage::kTail:
      return PassTail(line, bytes, n);
    case Line::Stage::kSkip:
      break;
  }
  return Next::kBlockTaken;
}

LongLinePass::Next LongLinePass::PassPlain(Line& line, const char* bytes,
                                           std::size_t n) {
  std::size_t keep = n;
  if (line.held_cr && !(line.ended && n == 0 && ends_ == LineEnds::CrLf)) {
    if (!Emit("\r", 1)) return Stopped(line);
  }
  line.held_cr = false;
  // Under CR LF a CR just before the LF is the line end's.
  if (keep != 0 && bytes[keep - 1] == '\r' && ends_ == LineEnds::CrLf) {
    --keep;
    line.held_cr = !line.ended;
  }
  if (!Emit(bytes, keep)) return Stopped(line);
  return Next::kBlockTaken;
}

LongLinePass::Next LongLinePass::PassHead(Line& line, const char* bytes,
                                          std::size_t n) {
  std::size_t i = 0;
  while (i < n && line.head.Take(bytes[i])) ++i;
  if (i == n) return Next::kBlockTaken;  // the head goes on past this block
  // The head is complete, or nothing more of the line is read.
  line.stage = KeepsTail(line.head, bytes[i]) ? Line::Stage::kTail
                                              : Line::Stage::kSkip;
  if (!Emit(head_line_.data(), head_line_.size())) return Stopped(line);
  line.at += i;
  line.ended = false;
  return Next::kSameBlock;  // the rest of this block in the new stage
}

LongLinePass::Next LongLinePass::PassTail(Line& line, const char* bytes,
                                          std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    if (IsSpace(bytes[i])) {
      const std::size_t from = i;
      while (i < n && IsSpace(bytes[i])) ++i;
      HoldWhitespace(line, bytes + from, i - from,
                     scan_.size() - line.at - i);
      continue;
    }
    // A byte that is not whitespace: the run before it is kept.
    if (line.run_start >= 0) return PassRunAgain(line);
    if (!Emit(line.spaces.data(), line.spaces.size())) return Stopped(line);
    line.spaces.clear();
    const std::size_t from = i;
    while (i < n && !IsSpace(bytes[i])) ++i;
    if (!Emit(bytes + from, i - from)) return Stopped(line);
  }
  return Next::kBlockTaken;
}

void LongLinePass::HoldWhitespace(Line& line, const char* run,
                                  std::size_t count, std::size_t unread) {
  if (line.run_start >= 0) {
    line.run_length += static_cast<std::int64_t>(count);
    return;
  }
  line.spaces.append(run, count);
  std::int64_t position = 0;
  if (line.spaces.size() > kHeldWhitespace && seekable_ &&
      (seekable_ = stream_.TellInput(position))) {
    // Where the run began: the input's position less what of scan_ is not
    // taken yet, less the run so far.
    line.run_length = static_cast<std::int64_t>(line.spaces.size());
    line.run_start =
        position - static_cast<std::int64_t>(unread) - line.run_length;
    std::string().swap(line.spaces);
  }
}

LongLinePass::Next LongLinePass::PassRunAgain(Line& line) {
  const std::int64_t resume = line.run_start + line.run_length;
  bool stopped = false;
  if (!EmitAgain(line.run_start, line.run_length, stopped) ||
      (!stopped && !stream_.SeekInput(resume))) {
    line.stop = End::kReadFailed;
    return Next::kStop;
  }
  if (stopped) return Stopped(line);
  line.run_start = -1;
  line.run_length = 0;
  // Read again from after the run.
  scan_.clear();
  line.at = 0;
  line.ended = false;
  return Next::kSameBlock;
}

LongLinePass::End LongLinePass::EndLine(Line& line, ByteBuffer& carry) {
  // The line ends: its head, if still being taken, ends with it.
  if (line.stage == Line::Stage::kHead) {
    line.head.End();
    head_line_ = RewrittenVertexLine(line.head.text(), scale_);
    if (!Emit(head_line_.data(), head_line_.size())) return Stop();
  }
  const std::string_view line_end = LineEndText(ends_);
  if (line.held_cr && !Emit("\r", 1)) return Stop();
  if (!Emit(line_end.data(), line_end.size())) return Stop();
  if (line.at < scan_.size())
    carry.Append(scan_.data() + line.at, scan_.size() - line.at);
  ClosePiece();
  return line.ended ? End::kLineEnd : End::kInputEnd;
}

LongLinePass::Next LongLinePass::Stopped(Line& line) {
  line.stop = Stop();
  return Next::kStop;
}

// Rewrites the head into head_line_, and tells whether the rewrite keeps
// what follows Z, a tail that starts with `first`. The rewrite itself is
// asked, with a short tail that it keeps if it keeps this line's tail at
// all: the numbers were all read and the tail is set off by a space or a
// tab (whether it holds more than whitespace is seen as it passes).
bool LongLinePass::KeepsTail(const VertexHead& head, char first) {
  if (!head.complete() || (first != ' ' && first != '\t')) {
    head_line_ = RewrittenVertexLine(head.text(), scale_);
    return false;
  }
  head_line_ = RewrittenVertexLine(head.text() + first + "x", scale_);
  const bool kept = head_line_.size() >= 2 &&
                    head_line_[head_line_.size() - 2] == first &&
                    head_line_.back() == 'x';
  if (kept) head_line_.resize(head_line_.size() - 2);
  return kept;
}

// Writes `length` bytes of the input from `start` once more: a run of
// whitespace in a tail too long to have been held. False when a read
// fails; `stopped` once the sink has failed.
bool LongLinePass::EmitAgain(std::int64_t start, std::int64_t length,
                             bool& stopped) {
  stopped = false;
  if (!stream_.SeekInput(start)) return false;
  scan_.clear();
  if (scan_.capacity() < block_size_) scan_.Grow(block_size_);
  while (length > 0) {
    const std::size_t room =
        length < static_cast<std::int64_t>(scan_.capacity())
            ? static_cast<std::size_t>(length)
            : scan_.capacity();
    std::size_t got = 0;
    // The run was read once: it comes again whole, or the input changed.
    if (!stream_.ReadInput(scan_.data(), room, got) || got != room)
      return false;
    if (!Emit(scan_.data(), got)) {
      stopped = true;
      return true;
    }
    length -= static_cast<std::int64_t>(got);
  }
  return true;
}

// Adds output bytes to the open piece, queueing it when full. False once
// the sink has failed.
bool LongLinePass::Emit(const char* bytes, std::size_t count) {
  while (count != 0) {
    if (piece_ == nullptr && (piece_ = stream_.OpenPiece()) == nullptr)
      return false;
    std::size_t take = piece_->capacity() - piece_->size();
    if (take > count) take = count;
    piece_->Append(bytes, take);
    bytes += take;
    count -= take;
    if (piece_->size() == piece_->capacity()) ClosePiece();
  }
  return true;
}

void LongLinePass::ClosePiece() {
  if (piece_ == nullptr) return;
  stream_.QueuePiece();
  piece_ = nullptr;
}

// The sink failed before the line's end: the piece being filled is
// dropped, and the outcome is the stream's to tell.
LongLinePass::End LongLinePass::Stop() {
  piece_ = nullptr;
  return End::kSinkFailed;
}

}  // namespace leanobj
