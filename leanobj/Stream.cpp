#include "Stream.h"

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "ByteBuffer.h"
#include "FloatEnvironment.h"
#include "line/LongLine.h"
#include "line/VertexLine.h"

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
// is never held whole: the calling thread passes it through in pieces
// (line/LongLine.h), each piece a segment of output, written in its turn.
//
// The lock: a function that takes the unique_lock as a parameter is called
// with it held and returns with it held, whatever it releases in between.
// (A public base: a private one needs a kind of type information more from
// the C++ runtime, which the macOS build's own does not give.)
class Pipeline final : public LongLineStream {
 public:
  Pipeline(float scale, const StreamOptions& options)
      : scale_(scale),
        ends_(options.ends),
        read_on_(options.read_on_after_sink_failure),
        segment_size_(SegmentSizeFor(options)),
        helpers_wanted_(options.threads < 1
                            ? 0
                            : static_cast<std::size_t>(options.threads - 1)),
        long_lines_(*this, scale, options.ends, segment_size_),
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
      if (rewrite_ != read_ && idle_helpers_ == 0 &&
          helpers_.size() < helpers_wanted_)
        StartHelper(lock);
      Segment& next = Slot(read_);
      lock.unlock();
      const Read read = Fill(next);
      if (read == Read::kFailed) return FailedAt(Step::kRead);
      if (read == Read::kLongLine) {
        // Its pieces take the lock to be queued, one by one.
        const LongLinePass::End end = long_lines_.Pass(next.in, carry_);
        if (end == LongLinePass::End::kReadFailed)
          return FailedAt(Step::kRead);
        if (end == LongLinePass::End::kInputEnd) at_end_ = true;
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

  // Hands the next segment in the ring over to be rewritten and written;
  // the lock held.
  void Queue(Segment& segment) {
    segment.rewritten = false;
    ++read_;
    if (!helpers_.empty()) work_.notify_one();
  }

  // Starts one more helper; the lock is released while the thread starts.
  void StartHelper(std::unique_lock<std::mutex>& lock) {
    // Counted as free from now on, so that it is not started twice.
    ++idle_helpers_;
    lock.unlock();
    try {
      helpers_.emplace_back([this] { Help(); });
    } catch (...) {
      // No (further) thread to be had: the helpers there are (or else the
      // calling thread) take on its share.
      lock.lock();
      --idle_helpers_;
      helpers_wanted_ = helpers_.size();
      return;
    }
    lock.lock();
  }

  // --- LongLineStream: the calling thread's, while it passes a long line

  // Up to `room` bytes of the input at `to`; sets eof_ at its end. False
  // when a read fails.
  bool ReadInput(char* to, std::size_t room, std::size_t& got) override {
    got = eof_ ? 0 : ReadBlock(input_, to, room);
    if (got < room) {
      if (!eof_ && std::ferror(input_)) return false;
      eof_ = true;
    }
    return true;
  }

  bool InputEnded() const override { return eof_; }

  bool TellInput(std::int64_t& offset) override {
    return TellFile(input_, offset);
  }

  bool SeekInput(std::int64_t offset) override {
    if (!SeekFile(input_, offset)) return false;
    eof_ = false;  // what was read up to the end comes again
    return true;
  }

  // The next sequence's segment, as a piece of output written as it is: a
  // long line's first piece takes the segment that held its start.
  ByteBuffer* OpenPiece() override {
    Segment* piece = nullptr;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (!WaitForRoom(lock)) return nullptr;
      piece = &Slot(read_);
    }
    // Not queued yet: no other thread looks at it.
    ByteBuffer& out = piece->in;
    out.clear();
    if (out.capacity() < segment_size_) out.Grow(segment_size_);
    piece->first = false;
    piece->at_end = false;
    piece->verbatim = true;
    piece->failed = false;
    if (read_ == 0) out.Append(header_.data(), header_.size());
    return &out;
  }

  void QueuePiece() override {
    const std::lock_guard<std::mutex> lock(mutex_);
    Queue(Slot(read_));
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

  // Constants: set before any helper starts, then only read.
  const float scale_;
  const LineEnds ends_;
  const bool read_on_;
  const std::size_t segment_size_;
  std::string header_;
  ByteSink* sink_ = nullptr;  // set by Run; used by one writer at a time

  // The calling thread's own (Run and what it calls without the lock).
  std::FILE* input_ = nullptr;
  bool eof_ = false;     // the input has no more bytes to give
  bool at_end_ = false;  // the input was read to its end
  ByteBuffer carry_;     // the start of a line the last segment did not end
  std::size_t helpers_wanted_;  // lowered when a thread cannot be started
  LongLinePass long_lines_;

  // The segments. Each belongs to one thread at a time, handed on under
  // mutex_ by sequence number: to the calling thread from WaitForRoom until
  // Queue, then to the thread that rewrites it, then to the writer
  // (sink_busy_), then back among the spare ones.
  std::vector<Segment> ring_;

  // Guarded by mutex_. read_ and assigned_ change on the calling thread
  // alone, which reads them without the lock too.
  std::mutex mutex_;
  std::condition_variable work_;      // a segment queued, or stopping
  std::condition_variable progress_;  // a segment written
  // The segment of each sequence number in flight, by sequence modulo the
  // ring's size; the free ones, the last freed on top.
  std::vector<Segment*> order_;
  std::vector<Segment*> spare_;
  // Sequence numbers of segments: read_ is the next to be read, rewrite_
  // the next to be rewritten, written_ the next to be written.
  unsigned long read_ = 0;
  unsigned long rewrite_ = 0;
  unsigned long written_ = 0;
  unsigned long assigned_ = 0;  // sequences given a segment: read_ or one more
  bool writing_ = true;  // the sink has taken every byte so far
  bool out_of_memory_ = false;
  bool sink_busy_ = false;  // a thread is writing, the lock released
  bool stopping_ = false;
  // Helpers started and not at a rewrite (or about to be started).
  std::size_t idle_helpers_ = 0;

  // The calling thread's own, started and joined by it. Declared last: the
  // helpers stop before what they work on goes.
  std::vector<std::thread> helpers_;
};

}  // namespace

Outcome Stream(std::FILE* input, float scale, const StreamOptions& options,
               ByteSink& sink) {
  Pipeline pipeline(scale, options);
  return pipeline.Run(input, sink);
}

}  // namespace leanobj
