#include "Stream.h"

#include <condition_variable>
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

namespace leanobj {

namespace {

// Just after the last LF of the text, or 0 when it has none.
std::size_t AfterLastLineEnd(const char* text, std::size_t size) {
  for (std::size_t i = size; i > 0; --i)
    if (text[i - 1] == '\n') return i;
  return 0;
}

// One segment of the input: whole lines read in one piece, and what they
// become once rewritten.
struct Segment {
  enum class State { kFree, kQueued, kRewriting, kRewritten };

  ByteBuffer in;
  ByteBuffer out;
  bool first = false;   // the output starts with the header line
  bool at_end = false;  // `in` ends the input (its last line may lack an LF)
  bool failed = false;  // memory ran out in the rewrite
  State state = State::kFree;

  // Any thread may run it, one thread per segment.
  void Rewrite(float scale, LineEnds ends, std::string_view header) {
    try {
      out.clear();
      // Room for the lines and some growth up front, not grown in steps.
      const std::size_t room = in.size() + in.size() / 4 + 4096;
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
// without helpers it rewrites them itself. Helpers (threads - 1 of them,
// started once the input proves longer than one segment) rewrite queued
// segments. Whichever thread finishes a rewrite writes every rewritten
// segment that is next in input order, one writer at a time: reading,
// rewriting and writing overlap, and one thread alone reads, rewrites and
// writes each segment in turn.
class Pipeline {
 public:
  Pipeline(float scale, const StreamOptions& options)
      : scale_(scale),
        ends_(options.ends),
        read_on_(options.read_on_after_sink_failure),
        helpers_wanted_(options.threads < 1 ? 0 : options.threads - 1),
        segment_size_(options.segment_size < 1 ? 1 : options.segment_size),
        // Two segments for each helper, so that one whose rewrite is slow
        // (a thread kept off its core) holds up neither the reading nor
        // the other helpers; a thread alone reads one ahead.
        ring_(static_cast<std::size_t>(2 * helpers_wanted_ + 2)) {
    const std::string_view line_end = LineEndText(ends_);
    header_.assign(kHeaderLine.data(), kHeaderLine.size());
    header_.append(line_end.data(), line_end.size());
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

  StreamResult Run(std::FILE* input, ByteSink& sink) {
    sink_ = &sink;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (out_of_memory_) throw std::bad_alloc();
      if (!writing_) break;
      Segment& next = Slot(read_);
      if (!at_end_ && next.state == Segment::State::kFree) {
        lock.unlock();
        if (read_ == 1) StartHelpers();
        const bool read = Fill(input, next);
        lock.lock();
        if (!read) return StreamResult::kReadFailed;
        next.state = Segment::State::kQueued;
        ++read_;
        if (!helpers_.empty()) work_.notify_one();
        continue;
      }
      if (at_end_ && written_ == read_) break;
      // With helpers at work the calling thread keeps to the reading: a
      // segment it rewrote would hold up the next read.
      if (helpers_.empty() && RewriteOne(lock)) continue;
      progress_.wait(lock);
    }
    if (!writing_ && !at_end_ && read_on_) {
      lock.unlock();
      return ReadToEnd(input) ? StreamResult::kSinkFailed
                              : StreamResult::kReadFailed;
    }
    return writing_ ? StreamResult::kDone : StreamResult::kSinkFailed;
  }

 private:
  Segment& Slot(unsigned long sequence) {
    return ring_[sequence % ring_.size()];
  }

  void StartHelpers() {
    try {
      helpers_.reserve(static_cast<std::size_t>(helpers_wanted_));
      for (int i = 0; i < helpers_wanted_; ++i)
        helpers_.emplace_back([this] { Help(); });
    } catch (...) {
      // No (further) thread to be had: the calling thread does their part.
    }
  }

  // Reads the next segment after the carried start of an unended line,
  // until it holds at least one whole line or the input's end; a line
  // longer than the buffer grows it. False when a read fails.
  bool Fill(std::FILE* input, Segment& segment) {
    ByteBuffer& in = segment.in;
    in.clear();
    // Room for a segment after the carried bytes, and some to spare so
    // that a longer carry does not grow it.
    const std::size_t wanted = segment_size_ + carry_.size();
    if (in.capacity() < wanted) in.Grow(wanted + segment_size_ / 16);
    in.Append(carry_.data(), carry_.size());
    carry_.clear();
    segment.first = read_ == 0;
    segment.failed = false;
    for (;;) {
      if (in.size() == in.capacity()) in.Grow(in.capacity() * 2);
      const std::size_t room = in.capacity() - in.size();
      const std::size_t got = std::fread(in.Reserve(room), 1, room, input);
      in.Commit(got);
      if (got < room) {
        if (std::ferror(input)) return false;
        at_end_ = true;
        segment.at_end = true;
        return true;
      }
      const std::size_t whole = AfterLastLineEnd(in.data(), in.size());
      if (whole != 0) {
        carry_.Append(in.data() + whole, in.size() - whole);
        in.Truncate(whole);
        segment.at_end = false;
        return true;
      }
    }
  }

  // Reads the rest of the input and drops it; false when a read fails. The
  // carried bytes' buffer is the one the calling thread alone uses.
  bool ReadToEnd(std::FILE* input) {
    ByteBuffer& block = carry_;
    if (block.capacity() < segment_size_) block.Grow(segment_size_);
    while (std::fread(block.data(), 1, block.capacity(), input) ==
           block.capacity()) {
    }
    return std::ferror(input) == 0;
  }

  // Rewrites the oldest queued segment, if there is one, then writes what
  // is due. Called and returns with the lock held.
  bool RewriteOne(std::unique_lock<std::mutex>& lock) {
    if (rewrite_ == read_) return false;
    Segment& segment = Slot(rewrite_++);
    segment.state = Segment::State::kRewriting;
    lock.unlock();
    segment.Rewrite(scale_, ends_, header_);
    lock.lock();
    segment.state = Segment::State::kRewritten;
    WriteDue(lock);
    return true;
  }

  // Hands every rewritten segment that is next in input order to the sink,
  // unless another thread is at it already (it sees these too, as it looks
  // again after each write).
  void WriteDue(std::unique_lock<std::mutex>& lock) {
    if (sink_busy_) return;
    sink_busy_ = true;
    while (written_ != rewrite_ &&
           Slot(written_).state == Segment::State::kRewritten) {
      Segment& segment = Slot(written_);
      const bool write = writing_ && !out_of_memory_;
      bool memory = !segment.failed;
      lock.unlock();
      bool ok = true;
      if (write && memory) {
        try {
          ok = sink_->Write(segment.out.data(), segment.out.size());
        } catch (...) {
          memory = false;  // only a sink in memory throws, and only that
        }
      }
      lock.lock();
      if (write && !memory) out_of_memory_ = true;
      if (!ok) writing_ = false;
      segment.state = Segment::State::kFree;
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
      RewriteOne(lock);
    }
  }

  const float scale_;
  const LineEnds ends_;
  const bool read_on_;
  const int helpers_wanted_;
  const std::size_t segment_size_;
  std::string header_;
  ByteBuffer carry_;  // the start of a line the last segment did not end
  ByteSink* sink_ = nullptr;

  std::vector<Segment> ring_;
  std::mutex mutex_;
  std::condition_variable work_;      // a segment queued, or stopping
  std::condition_variable progress_;  // a segment written
  // Sequence numbers of segments: read_ is the next to be read, rewrite_
  // the next to be rewritten, written_ the next to be written.
  unsigned long read_ = 0;
  unsigned long rewrite_ = 0;
  unsigned long written_ = 0;
  bool at_end_ = false;
  bool writing_ = true;  // the sink has taken every byte so far
  bool out_of_memory_ = false;
  bool sink_busy_ = false;
  bool stopping_ = false;
  // Declared last: they stop before what they work on goes.
  std::vector<std::thread> helpers_;
};

}  // namespace

StreamResult Stream(std::FILE* input, float scale, const StreamOptions& options,
                    ByteSink& sink) {
  Pipeline pipeline(scale, options);
  return pipeline.Run(input, sink);
}

}  // namespace leanobj
