#include "Stream.h"

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "ByteBuffer.h"
#include "FloatEnvironment.h"
#include "line/VertexLine.h"
#include "number/VertexHead.h"

namespace leanobj {

namespace {

// Just after the last LF of the text, or 0 when it has none.
std::size_t AfterLastLineEnd(const char* text, std::size_t size) {
  for (std::size_t i = size; i > 0; --i)
    if (text[i - 1] == '\n') return i;
  return 0;
}

// The fewest bytes a segment's buffer holds: a line that fills it can be
// told to be a vertex line or not.
constexpr std::size_t kLeastSegment = 2;

// Offsets in the input, for reading a run of it a second time.
bool TellInput(std::FILE* input, std::int64_t& offset) {
#if defined(_WIN32)
  offset = _ftelli64(input);
#else
  offset = static_cast<std::int64_t>(ftello(input));
#endif
  return offset >= 0;
}

bool SeekInput(std::FILE* input, std::int64_t offset) {
#if defined(_WIN32)
  return _fseeki64(input, offset, SEEK_SET) == 0;
#else
  return fseeko(input, static_cast<off_t>(offset), SEEK_SET) == 0;
#endif
}

// One segment of the input: whole lines read in one piece, and what they
// become once rewritten; or a piece of the output of a line too long to be
// held, made as the line was read.
struct Segment {
  ByteBuffer in;
  ByteBuffer out;
  bool first = false;      // the output starts with the header line
  bool at_end = false;     // `in` ends the input (its last line may lack an LF)
  bool verbatim = false;   // `in` is output already, to be written as it is
  bool failed = false;     // memory ran out in the rewrite
  bool rewritten = false;  // queued and rewritten, not yet written

  const ByteBuffer& output() const { return verbatim ? in : out; }

  // Any thread may run it, one thread per segment.
  void Rewrite(float scale, LineEnds ends, std::string_view header) {
    if (verbatim) return;
    try {
      out.clear();
      // Room for the lines and some growth up front, not grown in steps;
      // from the input buffer's capacity, not its size, so that the next
      // segment in this slot, a few bytes longer, does not grow it again.
      const std::size_t room = in.capacity() + in.capacity() / 4 + 4096;
      if (out.capacity() < room) out.Grow(room);
      if (first) out.Append(header.data(), header.size());
      RewriteLines(in.data(), in.size(), at_end, scale, ends, out);
    } catch (...) {
      failed = true;
    }
  }
};

// The one loop of the streaming rewrite, for one thread and for many. The
// calling thread reads segments into a ring while there is room in it;
// without helpers it rewrites them itself. Helpers (up to threads - 1)
// rewrite queued segments; one more is started whenever a segment waits
// and none is free to take it, so a model of a few segments costs no more
// threads than it can keep busy. Whichever thread finishes a rewrite writes
// every rewritten segment that is next in input order, one writer at a time:
// reading, rewriting and writing overlap, and one thread alone reads, rewrites
// and writes each segment in turn. A line that does not fit a segment's buffer
// is never held whole: the calling thread passes it through in pieces (see
// PassLongLine).
class Pipeline {
 public:
  Pipeline(float scale, const StreamOptions& options)
      : scale_(scale),
        ends_(options.ends),
        read_on_(options.read_on_after_sink_failure),
        helpers_wanted_(options.threads < 1
                            ? 0
                            : static_cast<std::size_t>(options.threads - 1)),
        segment_size_(SegmentSizeFor(options)),
        // A segment for each helper, one being read, one being written and
        // one to spare. A larger ring was no faster: each segment's memory
        // is new to the process the first time round, and faulting its
        // pages in costs several times what reading them does.
        ring_(helpers_wanted_ + 3),
        order_(ring_.size()) {
    // The last segment freed is the next one taken: its pages are in.
    for (auto it = ring_.rbegin(); it != ring_.rend(); ++it)
      spare_.push_back(&*it);
    const std::string_view line_end = LineEndText(ends_);
    header_.assign(kHeaderLine.data(), kHeaderLine.size());
    header_.append(line_end.data(), line_end.size());
  }

  // A model smaller than a segment takes a buffer of its size and a byte
  // more (to meet its end in the first read), not a whole segment's: a
  // host that rescales many small models then neither touches nor gives
  // back a segment's memory for each.
  static std::size_t SegmentSizeFor(const StreamOptions& options) {
    std::size_t size = options.segment_size;
    if (options.size_hint != 0 && options.size_hint < size) {
      size = static_cast<std::size_t>(options.size_hint) + 1;
    }
    return size < kLeastSegment ? kLeastSegment : size;
  }

  ~Pipeline() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    work_.notify_all();
    for (std::thread& helper : helpers_) helper.join();
  }
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  Outcome Run(std::FILE* input, ByteSink& sink) {
    input_ = input;
    sink_ = &sink;
    std::unique_lock<std::mutex> lock(mutex_);
    while (!at_end_ && WaitForRoom(lock)) {
      Segment& next = Slot(read_);
      const bool another_helper = rewrite_ != read_ && idle_helpers_ == 0 &&
                                  helpers_.size() < helpers_wanted_;
      // Counted as free from now on, so that it is not started twice.
      if (another_helper) ++idle_helpers_;
      lock.unlock();
      if (another_helper) StartHelper(lock);
      const Read read = Fill(next);
      if (read == Read::kFailed) return FailedAt(Step::kRead);
      if (read == Read::kLongLine) {
        if (!PassLongLine(next, lock)) return FailedAt(Step::kRead);
        lock.lock();
        continue;
      }
      lock.lock();
      Queue(next);
    }
    // What was read is written before the outcome is known.
    while (writing_ && written_ != read_) {
      if (out_of_memory_) throw std::bad_alloc();
      if (helpers_.empty() && RewriteOne(lock)) continue;
      progress_.wait(lock);
    }
    if (out_of_memory_) throw std::bad_alloc();
    if (!writing_ && !at_end_ && read_on_) {
      lock.unlock();
      return ReadToEnd() ? sink_->failure() : FailedAt(Step::kRead);
    }
    return writing_ ? Outcome() : sink_->failure();
  }

 private:
  enum class Read { kLines, kLongLine, kFailed };

  Segment& Slot(unsigned long sequence) {
    return *order_[sequence % order_.size()];
  }

  // Segments in flight: two for each helper started (the one it rewrites
  // and one waiting for it or for the writer), and the three the calling
  // thread reads, writes and keeps to spare. Fewer than the ring holds
  // while fewer helpers run, so that a model of a few megabytes touches the
  // memory of the segments it keeps busy, not of the ring (one segment per
  // helper was as fast there and slower on a 100 MB model, measured).
  std::size_t InFlightLimit() const {
    const std::size_t limit = 2 * helpers_.size() + 3;
    return limit < ring_.size() ? limit : ring_.size();
  }

  // Waits, with the lock held, until there is room for one more segment in
  // flight, and gives the next sequence number a free segment (once: a long
  // line's first piece asks again for the segment that held its start); a
  // thread alone rewrites and writes what is queued meanwhile. False once
  // the sink has failed. Throws std::bad_alloc when memory ran out in a
  // rewrite or in the sink.
  bool WaitForRoom(std::unique_lock<std::mutex>& lock) {
    for (;;) {
      if (out_of_memory_) throw std::bad_alloc();
      if (!writing_) return false;
      if (assigned_ != read_) return true;  // taken already, for a long line
      if (read_ - written_ < InFlightLimit()) {
        order_[read_ % order_.size()] = spare_.back();
        spare_.pop_back();
        ++assigned_;
        return true;
      }
      // With helpers at work the calling thread keeps to the reading: a
      // segment it rewrote would hold up the next read.
      if (helpers_.empty() && RewriteOne(lock)) continue;
      progress_.wait(lock);
    }
  }

  // Hands the next segment in the ring over to be rewritten and written.
  void Queue(Segment& segment) {
    segment.rewritten = false;
    ++read_;
    if (!helpers_.empty()) work_.notify_one();
  }

  // Called without the lock, after Run counted the helper as free.
  void StartHelper(std::unique_lock<std::mutex>& lock) {
    try {
      helpers_.emplace_back([this] { Help(); });
    } catch (...) {
      // No (further) thread to be had: the helpers there are (or else the
      // calling thread) do its part.
      lock.lock();
      --idle_helpers_;
      helpers_wanted_ = helpers_.size();
      lock.unlock();
    }
  }

  // Up to `room` bytes of the input at `to`; sets eof_ at its end. False
  // when a read fails.
  bool ReadInput(char* to, std::size_t room, std::size_t& got) {
    got = eof_ ? 0 : ReadBlock(input_, to, room);
    if (got < room) {
      if (!eof_ && std::ferror(input_)) return false;
      eof_ = true;
    }
    return true;
  }

  // Reads the next segment after the carried start of an unended line,
  // until it holds at least one whole line or the input's end. kLongLine:
  // the buffer filled up inside one line, which starts at its first byte.
  Read Fill(Segment& segment) {
    ByteBuffer& in = segment.in;
    in.clear();
    // Room for a segment after the carried bytes, and some to spare so
    // that a longer carry does not grow it.
    const std::size_t wanted = segment_size_ + carry_.size();
    if (in.capacity() < wanted) in.Grow(wanted + segment_size_ / 16);
    in.Append(carry_.data(), carry_.size());
    carry_.clear();
    segment.first = read_ == 0;
    segment.verbatim = false;
    segment.failed = false;
    for (;;) {
      const std::size_t room = in.capacity() - in.size();
      std::size_t got = 0;
      if (!ReadInput(in.Reserve(room), room, got)) return Read::kFailed;
      in.Commit(got);
      if (eof_) {
        at_end_ = true;
        segment.at_end = true;
        return Read::kLines;
      }
      const std::size_t whole = AfterLastLineEnd(in.data(), in.size());
      if (whole != 0) {
        carry_.Append(in.data() + whole, in.size() - whole);
        in.Truncate(whole);
        segment.at_end = false;
        return Read::kLines;
      }
      if (in.size() == in.capacity()) return Read::kLongLine;
    }
  }

  // Reads the rest of the input and drops it; false when a read fails. The
  // carried bytes' buffer is the one the calling thread alone uses.
  bool ReadToEnd() {
    ByteBuffer& block = carry_;
    if (block.capacity() < segment_size_) block.Grow(segment_size_);
    std::size_t got = 0;
    while (!eof_)
      if (!ReadInput(block.data(), block.capacity(), got)) return false;
    return true;
  }

  // --- Lines too long to be held -------------------------------------
  // The line's bytes are taken from scan_, refilled from the input, and
  // its output goes out in verbatim segments of segment_size_ bytes. A
  // line that is not a vertex line passes as it is (less a CR before the
  // LF under CR LF line ends). A vertex line's start becomes a short line
  // (VertexHead) that the rewrite turns into "v X Y Z"; when the rewrite
  // keeps what follows Z (see line/VertexLine.h), that tail passes in
  // pieces, with a run of whitespace held back until a byte that is not
  // whitespace follows it (then it is written) or the line ends (then it
  // is dropped). A run longer than kHeldWhitespace is not held but read a
  // second time; an input that cannot be read twice (a pipe) holds it.

  static constexpr std::size_t kHeldWhitespace = std::size_t(1) << 16;

  // Passes the line that starts `segment`'s buffer and the rest of it from
  // the input; whatever follows its LF is carried to the next segment.
  // Returns with the lock released; false when a read fails. Stops early,
  // with the line unfinished, once the sink has failed.
  bool PassLongLine(Segment& segment, std::unique_lock<std::mutex>& lock) {
    std::swap(segment.in, scan_);  // the slot's buffer takes the output
    lock_ = &lock;
    piece_ = nullptr;
    const bool vertex = IsVertexLine(std::string_view(scan_.data(), 2));
    const std::string_view line_end = LineEndText(ends_);
    VertexHead head;
    enum class Part {
      kHead,
      kTail,
      kSkip,
      kPlain
    } part = vertex ? Part::kHead : Part::kPlain;
    bool held_cr = false;  // kPlain: a CR held back at a block's end
    std::string spaces;    // kTail: the whitespace held back
    std::int64_t run_start = -1, run_length = 0;  // a run not held
    std::size_t at = 0;                           // the next byte of scan_
    bool ended = false;
    while (!ended) {
      if (at == scan_.size()) {
        if (eof_) break;  // the last line of the input, without an LF
        std::size_t got = 0;
        scan_.clear();
        if (scan_.capacity() < segment_size_) scan_.Grow(segment_size_);
        if (!ReadInput(scan_.data(), scan_.capacity(), got)) return false;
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
      switch (part) {
        case Part::kPlain: {
          std::size_t keep = n;
          if (held_cr && !(ended && n == 0 && ends_ == LineEnds::CrLf)) {
            if (!Emit("\r", 1)) return StopLongLine();
          }
          held_cr = false;
          // Under CR LF a CR just before the LF is the line end's.
          if (keep != 0 && bytes[keep - 1] == '\r' && ends_ == LineEnds::CrLf) {
            --keep;
            held_cr = !ended;
          }
          if (!Emit(bytes, keep)) return StopLongLine();
          break;
        }
        case Part::kHead: {
          std::size_t i = 0;
          while (i < n && head.Take(bytes[i])) ++i;
          if (i == n) break;  // the head goes on past this block
          // The head is complete, or nothing more of the line is read.
          part = KeepsTail(head, bytes[i]) ? Part::kTail : Part::kSkip;
          if (!Emit(head_line_.data(), head_line_.size()))
            return StopLongLine();
          at += i;
          ended = false;
          continue;  // the rest of this block as the new part
        }
        case Part::kTail: {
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
                    (seekable_ = TellInput(input_, position))) {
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
              if (!EmitAgain(run_start, run_length, stopped)) return false;
              if (stopped) return StopLongLine();
              if (!SeekInput(input_, resume)) return false;
              run_start = -1;
              run_length = 0;
              scan_.clear();
              at = 0;
              break;
            }
            if (!Emit(spaces.data(), spaces.size())) return StopLongLine();
            spaces.clear();
            const std::size_t from = i;
            while (i < n && !IsSpace(bytes[i])) ++i;
            if (!Emit(bytes + from, i - from)) return StopLongLine();
          }
          if (at == 0 && scan_.size() == 0) {
            ended = false;
            continue;  // read again after the run that was read twice
          }
          break;
        }
        case Part::kSkip:
          break;
      }
      at += ended ? n + 1 : n;
    }
    // The line ends: its head, if still being taken, ends with it.
    if (part == Part::kHead) {
      head.End();
      head_line_ = LeanRewriteVertexLine(head.text(), scale_);
      if (!Emit(head_line_.data(), head_line_.size())) return StopLongLine();
    }
    if (held_cr && !Emit("\r", 1)) return StopLongLine();
    if (!Emit(line_end.data(), line_end.size())) return StopLongLine();
    if (at < scan_.size()) carry_.Append(scan_.data() + at, scan_.size() - at);
    if (!ended) at_end_ = true;  // the input ended the line
    ClosePiece();
    return true;
  }

  // Rewrites the head into head_line_, and tells whether the rewrite keeps
  // what follows Z, a tail that starts with `first`. The rewrite itself is
  // asked, with a short tail that it keeps if it keeps this line's tail at
  // all: the numbers were all read and the tail is set off by a space or
  // a tab (whether it holds more than whitespace is seen as it passes).
  bool KeepsTail(const VertexHead& head, char first) {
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
  bool EmitAgain(std::int64_t start, std::int64_t length, bool& stopped) {
    stopped = false;
    if (!SeekInput(input_, start)) return false;
    eof_ = false;  // what was read up to the end comes again
    scan_.clear();
    if (scan_.capacity() < segment_size_) scan_.Grow(segment_size_);
    while (length > 0) {
      const std::size_t room =
          length < static_cast<std::int64_t>(scan_.capacity())
              ? static_cast<std::size_t>(length)
              : scan_.capacity();
      const std::size_t got = ReadBlock(input_, scan_.data(), room);
      if (got != room) return false;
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
  bool Emit(const char* bytes, std::size_t count) {
    while (count != 0) {
      if (piece_ == nullptr && !OpenPiece()) return false;
      ByteBuffer& out = piece_->in;
      std::size_t part = out.capacity() - out.size();
      if (part > count) part = count;
      out.Append(bytes, part);
      bytes += part;
      count -= part;
      if (out.size() == out.capacity()) ClosePiece();
    }
    return true;
  }

  bool OpenPiece() {
    lock_->lock();
    const bool room = WaitForRoom(*lock_);
    lock_->unlock();
    if (!room) return false;
    piece_ = &Slot(read_);
    ByteBuffer& out = piece_->in;
    out.clear();
    if (out.capacity() < segment_size_) out.Grow(segment_size_);
    piece_->first = false;
    piece_->at_end = false;
    piece_->verbatim = true;
    piece_->failed = false;
    if (read_ == 0) out.Append(header_.data(), header_.size());
    return true;
  }

  void ClosePiece() {
    if (piece_ == nullptr) return;
    lock_->lock();
    Queue(*piece_);
    lock_->unlock();
    piece_ = nullptr;
  }

  // The sink failed part way through a long line: what was made of it is
  // dropped, and the outcome is Run's to tell.
  bool StopLongLine() {
    piece_ = nullptr;
    at_end_ = false;
    return true;
  }

  // Rewrites the oldest queued segment, if there is one, then writes what
  // is due. Called and returns with the lock held.
  bool RewriteOne(std::unique_lock<std::mutex>& lock) {
    if (rewrite_ == read_) return false;
    Segment& segment = Slot(rewrite_++);
    lock.unlock();
    segment.Rewrite(scale_, ends_, header_);
    lock.lock();
    segment.rewritten = true;
    WriteDue(lock);
    return true;
  }

  // Hands every rewritten segment that is next in input order to the sink,
  // unless another thread is at it already (it sees these too, as it looks
  // again after each write).
  void WriteDue(std::unique_lock<std::mutex>& lock) {
    if (sink_busy_) return;
    sink_busy_ = true;
    while (written_ != rewrite_ && Slot(written_).rewritten) {
      Segment& segment = Slot(written_);
      const bool write = writing_ && !out_of_memory_;
      bool memory = !segment.failed;
      lock.unlock();
      bool ok = true;
      if (write && memory) {
        try {
          const ByteBuffer& bytes = segment.output();
          ok = sink_->Write(bytes.data(), bytes.size());
        } catch (...) {
          memory = false;  // only a sink in memory throws, and only that
        }
      }
      lock.lock();
      if (write && !memory) out_of_memory_ = true;
      if (!ok) writing_ = false;
      spare_.push_back(&segment);
      ++written_;
      progress_.notify_one();
    }
    sink_busy_ = false;
  }

  void Help() {
    const DefaultFloatEnvironment float_environment;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      work_.wait(lock, [this] { return stopping_ || rewrite_ != read_; });
      if (stopping_) return;
      --idle_helpers_;
      RewriteOne(lock);
      ++idle_helpers_;
    }
  }

  const float scale_;
  const LineEnds ends_;
  const bool read_on_;
  std::size_t helpers_wanted_;  // lowered when a thread cannot be started
  const std::size_t segment_size_;
  std::string header_;
  std::FILE* input_ = nullptr;
  bool eof_ = false;      // the input has no more bytes to give
  bool seekable_ = true;  // as far as is known: a run can be read twice
  ByteBuffer carry_;      // the start of a line the last segment did not end
  ByteSink* sink_ = nullptr;

  // The calling thread's own, for a line too long to be held.
  ByteBuffer scan_;
  std::string head_line_;
  Segment* piece_ = nullptr;
  std::unique_lock<std::mutex>* lock_ = nullptr;

  std::vector<Segment> ring_;
  // The segment of each sequence number in flight, by sequence modulo the
  // ring's size; the free ones, the last freed on top.
  std::vector<Segment*> order_;
  std::vector<Segment*> spare_;
  std::mutex mutex_;
  std::condition_variable work_;      // a segment queued, or stopping
  std::condition_variable progress_;  // a segment written
  // Sequence numbers of segments: read_ is the next to be read, rewrite_
  // the next to be rewritten, written_ the next to be written.
  unsigned long read_ = 0;
  unsigned long rewrite_ = 0;
  unsigned long written_ = 0;
  unsigned long assigned_ = 0;  // sequences given a segment: read_ or one more
  bool at_end_ = false;
  bool writing_ = true;  // the sink has taken every byte so far
  bool out_of_memory_ = false;
  bool sink_busy_ = false;
  bool stopping_ = false;
  // Helpers started and not at a rewrite (or about to be started).
  std::size_t idle_helpers_ = 0;
  // Declared last: they stop before what they work on goes.
  std::vector<std::thread> helpers_;
};

}  // namespace

Outcome Stream(std::FILE* input, float scale, const StreamOptions& options,
               ByteSink& sink) {
  Pipeline pipeline(scale, options);
  return pipeline.Run(input, sink);
}

}  // namespace leanobj
