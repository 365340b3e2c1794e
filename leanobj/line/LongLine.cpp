#include "LongLine.h"

#include <cstring>
#include <string_view>
#include <utility>

#include "../number/VertexHead.h"
#include "VertexLine.h"

namespace leanobj {

LongLinePass::End LongLinePass::Pass(ByteBuffer& held, ByteBuffer& carry) {
  std::swap(held, scan_);  // the line's start is read on from scan_
  piece_ = nullptr;
  const bool vertex = IsVertexLine(std::string_view(scan_.data(), 2));
  const std::string_view line_end = LineEndText(ends_);
  VertexHead head;
  enum class Stage {
    kHead,
    kTail,
    kSkip,
    kPlain
  } stage = vertex ? Stage::kHead : Stage::kPlain;
  bool held_cr = false;  // kPlain: a CR held back at a block's end
  std::string spaces;    // kTail: the whitespace held back
  std::int64_t run_start = -1, run_length = 0;  // a run not held
  std::size_t at = 0;                           // the next byte of scan_
  bool ended = false;
  while (!ended) {
    if (at == scan_.size()) {
      if (stream_.InputEnded()) break;  // the input's last line, no LF
      std::size_t got = 0;
      scan_.clear();
      if (scan_.capacity() < block_size_) scan_.Grow(block_size_);
      if (!stream_.ReadInput(scan_.data(), scan_.capacity(), got))
        return End::kReadFailed;
      scan_.Commit(got);
      at = 0;
      continue;
    }
    const char* const bytes = scan_.data() + at;
    const std::size_t left = scan_.size() - at;
    const void* lf = std::memchr(bytes, '\n', left);
    const std::size_t n =
        lf == nullptr
            ? left
            : static_cast<std::size_t>(static_cast<const char*>(lf) - bytes);
    ended = lf != nullptr;
    switch (stage) {
      case Stage::kPlain: {
        std::size_t keep = n;
        if (held_cr && !(ended && n == 0 && ends_ == LineEnds::CrLf)) {
          if (!Emit("\r", 1)) return Stop();
        }
        held_cr = false;
        // Under CR LF a CR just before the LF is the line end's.
        if (keep != 0 && bytes[keep - 1] == '\r' && ends_ == LineEnds::CrLf) {
          --keep;
          held_cr = !ended;
        }
        if (!Emit(bytes, keep)) return Stop();
        break;
      }
      case Stage::kHead: {
        std::size_t i = 0;
        while (i < n && head.Take(bytes[i])) ++i;
        if (i == n) break;  // the head goes on past this block
        // The head is complete, or nothing more of the line is read.
        stage = KeepsTail(head, bytes[i]) ? Stage::kTail : Stage::kSkip;
        if (!Emit(head_line_.data(), head_line_.size())) return Stop();
        at += i;
        ended = false;
        continue;  // the rest of this block in the new stage
      }
      case Stage::kTail: {
        std::size_t i = 0;
        while (i < n) {
          if (IsSpace(bytes[i])) {
            const std::size_t from = i;
            while (i < n && IsSpace(bytes[i])) ++i;
            if (run_start >= 0) {
              run_length += static_cast<std::int64_t>(i - from);
            } else {
              spaces.append(bytes + from, i - from);
              std::int64_t position = 0;
              if (spaces.size() > kHeldWhitespace && seekable_ &&
                  (seekable_ = stream_.TellInput(position))) {
                // Where the run began: the input's position less what of
                // scan_ is not taken yet, less the run so far.
                run_length = static_cast<std::int64_t>(spaces.size());
                run_start = position -
                            static_cast<std::int64_t>(scan_.size() - at - i) -
                            run_length;
                std::string().swap(spaces);
              }
            }
            continue;
          }
          // A byte that is not whitespace: the run before it is kept.
          if (run_start >= 0) {
            const std::int64_t resume = run_start + run_length;
            bool stopped = false;
            if (!EmitAgain(run_start, run_length, stopped))
              return End::kReadFailed;
            if (stopped) return Stop();
            if (!stream_.SeekInput(resume)) return End::kReadFailed;
            run_start = -1;
            run_length = 0;
            scan_.clear();
            at = 0;
            break;
          }
          if (!Emit(spaces.data(), spaces.size())) return Stop();
          spaces.clear();
          const std::size_t from = i;
          while (i < n && !IsSpace(bytes[i])) ++i;
          if (!Emit(bytes + from, i - from)) return Stop();
        }
        if (at == 0 && scan_.size() == 0) {
          ended = false;
          continue;  // read again after the run that was read twice
        }
        break;
      }
      case Stage::kSkip:
        break;
    }
    at += ended ? n + 1 : n;
  }
  // The line ends: its head, if still being taken, ends with it.
  if (stage == Stage::kHead) {
    head.End();
    head_line_ = LeanRewriteVertexLine(head.text(), scale_);
    if (!Emit(head_line_.data(), head_line_.size())) return Stop();
  }
  if (held_cr && !Emit("\r", 1)) return Stop();
  if (!Emit(line_end.data(), line_end.size())) return Stop();
  if (at < scan_.size()) carry.Append(scan_.data() + at, scan_.size() - at);
  ClosePiece();
  return ended ? End::kLineEnd : End::kInputEnd;
}

// Rewrites the head into head_line_, and tells whether the rewrite keeps
// what follows Z, a tail that starts with `first`. The rewrite itself is
// asked, with a short tail that it keeps if it keeps this line's tail at
// all: the numbers were all read and the tail is set off by a space or a
// tab (whether it holds more than whitespace is seen as it passes).
bool LongLinePass::KeepsTail(const VertexHead& head, char first) {
  if (!head.complete() || (first != ' ' && first != '\t')) {
    head_line_ = LeanRewriteVertexLine(head.text(), scale_);
    return false;
  }
  head_line_ = LeanRewriteVertexLine(head.text() + first + "x", scale_);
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
