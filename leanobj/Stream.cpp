#include "Stream.h"

#include <array>
#include <atomic>
#include <chrono>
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
#include "line/LongLine.h"
#include "line/VertexLine.h"
#include "thread/Thread.h"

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
  enum class Stage {
    kFree,       // spare, or being filled by the calling thread
    kQueued,     // read, for any thread to rewrite
    kTaken,      // being rewritten
    kDone,       // rewritten (or a piece of output), to be written
    kGivenBack,  // its rewrite ran out of memory: the calling thread's now
  };

  ByteBuffer in;
  ByteBuffer out;  // its first `headroom` bytes are room, not output
  std::size_t headroom = 0;
  Stage stage = Stage::kFree;
  bool first = false;     // the output starts with the header line
  bool at_end = false;    // `in` ends the input (its last line may lack an LF)
  bool verbatim = false;  // `in` is output already, to be written as it is
  bool touched = false;   // its buffers' pages are in (TouchPages)

  // Room before the output for what the writes before it held back (the
  // writer puts it there, so that it goes out in the same write).
  void StartOutput() {
    out.clear();
    out.Reserve(headroom);
    out.Commit(headroom);
  }

  // Any thread may run it, one thread per segment. False when `out` had to
  // grow and could not, or (`may_grow` false) would have had to.
  bool Rewrite(float scale, LineEnds ends, std::string_view header,
               bool may_grow) noexcept {
    out.Fix(!may_grow);
    bool rewritten = true;
    try {
      StartOutput();
      if (first) out.Append(header.data(), header.size());
      RewriteLines(in.data(), in.size(), at_end, scale, ends, out);
    } catch (...) {
      rewritten = false;
    }
    if (out.overflowed()) rewritten = false;
    out.Fix(false);
    return rewritten;
  }

  // Rewrites the lines from `done` on, about `part` bytes of them (whole
  // lines, at least one), and moves `done` past them; the first call
  // starts `out` afresh. False when `out` had to grow and could not.
  bool RewritePart(std::size_t& done, std::size_t part, float scale,
                   LineEnds ends, std::string_view header) noexcept {
    try {
      if (done == 0) {
        StartOutput();
        if (first) out.Append(header.data(), header.size());
      }
      const char* const text = in.data() + done;
      const std::size_t left = in.size() - done;
      std::size_t n = left;
      if (left > part + part / 2) {
        // Up to the last LF within `part`, or else the first after it.
        n = AfterLastLineEnd(text, part);
        if (n == 0) {
          const void* lf = std::memchr(text + part, '\n', left - part);
          n = lf == nullptr ? left
                            : static_cast<std::size_t>(
                                  static_cast<const char*>(lf) - text) + 1;
        }
      }
      RewriteLines(text, n, at_end && n == left, scale, ends, out);
      done += n;
      return true;
    } catch (...) {
      return false;
    }
  }

  void Release() {
    in = ByteBuffer();
    out = ByteBuffer();
    touched = false;
  }

  // Brings in the pages of the input buffer and of as much of the output's
  // as the room before it and an output the input's size take (the rest
  // is spare room a rewrite seldom uses): the system maps a page at its
  // first touch.
  void TouchPages() {
    const std::size_t out_used = headroom + in.capacity();
    TouchEachPage(in.data(), in.capacity());
    TouchEachPage(out.data(),
                  out_used < out.capacity() ? out_used : out.capacity());
    touched = true;
  }

  static void TouchEachPage(char* bytes, std::size_t count) {
    for (std::size_t at = 0; at < count; at += kTouchStep) bytes[at] = 0;
  }

  // The smallest page of the systems built for: one touch each.
  static constexpr std::size_t kTouchStep = 4096;
};

// The output room a segment is first given, per KiB of input.
constexpr std::uint64_t kAloneRoomPerKib = 1280;

// The longest a helper waits awake for another thread's read to end.
constexpr std::chrono::microseconds kReadWait{100};

// What the calling thread rewrites at a time while helpers run.
constexpr std::size_t kOwnPart = std::size_t(1) << 15;

// Segments in flight for `threads` threads at work. One thread alone reads,
// rewrites and writes each segment in turn: a second would only be more
// memory to touch. With helpers, three for every two threads and two more:
// the reads go ahead while the threads rewrite, and the writes while they
// rewrite the segments after. With one for each thread and two more, the
// threads took turns to wait: the ring filled while the oldest segment was
// still rewritten, the helpers slept, and the writer then waited for a
// round of segments begun together (8 threads on the vertices model: the
// writer waited a third of the time). Deeper, the first round of reads
// into new memory took 5 ms, unless idle helpers bring in its pages
// meanwhile (TouchSpare); both together: traced, 14 ms down to 9.3 ms.
// Two for each thread were no faster than three for two, only more memory
// to bring in and give back (about 0.75 ms for ten segments at the end of
// a call): the vertices model took 4 to 9% longer on 8 and 15 CPUs.
std::size_t SegmentsInFlight(std::size_t threads) {
  return threads <= 1 ? 1 : 3 * threads / 2 + 2;
}

// The one loop of the streaming rewrite, for one thread and for many.
// Segments are read in input order into a ring while there is room in it,
// rewritten by any thread, and written by the calling thread in input order
// as each is done. One thread reads at a time: an idle helper when the
// segment's buffers need not grow (it then rewrites what it read, still in
// its cache), else the calling thread (which, while helpers work, reads such
// a segment only for its own rewrite); so the reads go on while the calling
// thread writes. The calling thread rewrites whenever it has nothing to read
// or write, a few lines at a time while helpers run, so that its rewriting
// never holds up a write. A model of a known size starts its helpers at
// once, one fewer than its segments at the most; otherwise a helper is
// started only when more segments wait than the threads at work take next,
// or when every helper is busy and a segment could be read: a model of a
// few segments costs no more threads than it keeps busy. Only the calling
// thread allocates: it grows a segment's buffers (and the carry's) before a
// helper reads into them, and a helper whose rewrite outgrows its buffer
// gives the segment back to it and goes on. A
// line that does not fit a segment's buffer is never held whole: the calling
// thread passes it through in pieces (line/LongLine.h), each piece a segment
// of output, written in its turn.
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
        long_lines_(*this, scale, options.ends, segment_size_),
        headroom_(segment_size_ > kWriteAlign ? kWriteAlign : 0),
        helpers_wanted_(HelpersFor(options.threads, options.size_hint,
                                   segment_size_)),
        size_hint_(options.size_hint),
        segments_(SegmentsInFlight(helpers_wanted_ + 1)),
        segment_cap_(segments_.size()),
        order_(segments_.size()) {
    for (Segment& segment : segments_) segment.headroom = headroom_;
    if (headroom_ != 0) held_.Grow(headroom_);
    // The last segment freed is the next one taken: its pages are in.
    spare_.reserve(segments_.size());
    for (auto it = segments_.rbegin(); it != segments_.rend(); ++it)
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

  // One fewer than the threads, and than the segments of a model of a
  // known size.
  static std::size_t HelpersFor(int threads, unsigned long long size_hint,
                                std::size_t segment_size) {
    if (threads <= 1) return 0;
    std::size_t helpers = static_cast<std::size_t>(
        (threads < kMaxThreads ? threads : kMaxThreads) - 1);
    const unsigned long long segments =
        (size_hint + segment_size - 1) / segment_size;
    if (size_hint != 0 && segments - 1 < helpers)
      helpers = static_cast<std::size_t>(segments - 1);
    return helpers;
  }

  ~Pipeline() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    WakeAll();
    for (std::size_t i = helpers_joined_; i < helpers_started_; ++i)
      helpers_[i].thread.Join();
  }
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  Outcome Run(std::FILE* input, ByteSink& sink) {
    input_ = input;
    sink_ = &sink;
    std::unique_lock<std::mutex> lock(mutex_);
    StartHelpersAtOnce(lock);
    // Writing first: it frees a segment for the next read. Reading before
    // rewriting: it gives the helpers their work; but an idle helper reads
    // when it can (it then rewrites what it read, in its own cache), so
    // that the reads go on while this thread writes.
    while (writing_) {
      if (read_failed_) return Outcome{Step::kRead, read_error_};
      if (WriteNext(lock) || RewriteGivenBack(lock)) continue;
      if (long_line_ != nullptr) {
        if (!PassLongLine(lock)) return Outcome{Step::kRead, read_error_};
        continue;
      }
      if (ReadsHere()) {
        // Every helper busy and one more to be had: it reads instead.
        if (idle_ == 0 && helpers_started_ < helpers_wanted_ &&
            ReadyForHelper()) {
          StartHelper(lock);
          continue;
        }
        if (!ReadNext(lock)) return Outcome{Step::kRead, read_error_};
        continue;
      }
      if (CanRead()) WakeOne();
      if (RewriteQueued(lock)) continue;
      if (at_end_ && written_ == read_ && !reading_) {
        if (WriteHeld()) return Outcome();
        writing_ = false;
        break;
      }
      WaitForProgress(lock);
    }
    // A helper's read in progress ends before the input is read on.
    while (reading_) WaitForProgress(lock);
    lock.unlock();
    if (!at_end_ && read_on_)
      return ReadToEnd() ? sink_->failure() : FailedAt(Step::kRead);
    return sink_->failure();
  }

 private:
  enum class Read { kLines, kLongLine, kFailed, kNoMemory };
  using Stage = Segment::Stage;

  Segment& Slot(unsigned long sequence) {
    return *order_[sequence % order_.size()];
  }

  std::size_t InFlightLimit() const {
    const std::size_t limit =
        SegmentsInFlight(1 + helpers_started_ - helpers_ended_);
    return limit < segment_cap_ ? limit : segment_cap_;
  }

  // Room for the next sequence's segment (or it has one already: a long
  // line's first piece takes the segment that held its start).
  bool HasRoom() const {
    return assigned_ != read_ ||
           (!spare_.empty() && read_ - written_ < InFlightLimit());
  }

  // One thread reads at a time. Reading stops while memory is short,
  // until what was read is written, and while a segment given back or a
  // long line waits for the calling thread.
  bool CanRead() const {
    return !reading_ && ReadsGoOn() &&
           (!short_of_memory_ || written_ == read_) && HasRoom();
  }

  // Nothing stops the reads: the input and the sink go on, and no segment
  // given back or long line waits for the calling thread.
  bool ReadsGoOn() const {
    return writing_ && !at_end_ && !read_failed_ && long_line_ == nullptr &&
           given_back_ == 0;
  }

  // A helper reads only into a segment whose buffers need not grow, with
  // room in the carry's buffer for what the read leaves over.
  bool ReadyForHelper() const {
    if (assigned_ != read_ || spare_.empty()) return false;
    const Segment& next = *spare_.back();
    return next.in.capacity() >= segment_size_ + carry_.size() &&
           next.out.capacity() >=
               OutputRoom(next.in.capacity(), room_per_kib_) &&
           carry_.capacity() >= next.in.capacity();
  }

  // The calling thread reads when no idle helper can. With helpers at
  // work, a segment a helper could read it reads only to rewrite itself,
  // when it has none: a segment is rewritten fastest by the thread that
  // read it, in its cache. Read here for a helper, it came to the helper's
  // core from this one's (on 4 CPUs this thread made five of six reads,
  // and the helpers' rewrites took a sixth longer than one thread's).
  bool ReadsHere() const {
    if (!CanRead()) return false;
    if (!ReadyForHelper()) return true;
    return idle_ == 0 && (!HelpersAtWork() || ReadsOwn());
  }

  bool HelpersAtWork() const { return helpers_started_ != helpers_ended_; }

  // The next read is for this thread's own rewrite.
  bool ReadsOwn() const {
    return own_ == nullptr && queued_ == 0 && given_back_ == 0 &&
           HelpersAtWork() && ReadyForHelper();
  }

  // The segment of the next sequence number, given one if it has none.
  Segment& Assign() {
    if (assigned_ == read_) {
      order_[read_ % order_.size()] = spare_.back();
      spare_.pop_back();
      ++assigned_;
    }
    return Slot(read_);
  }

  // Fills `next` (reading_ set) with the lock let go meanwhile; a failed
  // read's reason is kept for the call's outcome.
  Read ReadUnlocked(std::unique_lock<std::mutex>& lock, Segment& next,
                    std::uint64_t room_per_kib) {
    lock.unlock();
    const Read read = Fill(next, room_per_kib);
    const int error = errno;
    lock.lock();
    Reading(false);
    if (read == Read::kFailed) {
      read_failed_ = true;
      read_error_ = error;
    }
    return read;
  }

  // The calling thread reads the next segment and queues it (or passes the
  // long line it starts); false when a read failed.
  bool ReadNext(std::unique_lock<std::mutex>& lock) {
    const bool own = ReadsOwn();
    Reading(true);
    Segment& next = Assign();
    // Alone, the calling thread grows the output as its rewrite needs, as
    // one thread does; helpers must not have to.
    const std::uint64_t room_per_kib =
        HelpersAtWork() ? room_per_kib_ : kAloneRoomPerKib;
    const Read read = ReadUnlocked(lock, next, room_per_kib);
    if (read == Read::kFailed) return false;
    if (read == Read::kLongLine) {
      long_line_ = &next;
      return PassLongLine(lock);
    }
    if (read == Read::kNoMemory) {
      // Nothing was read into it: it goes back among the spare ones.
      spare_.push_back(&next);
      --assigned_;
      // Once all that was in flight is written, one more try with every
      // buffer freed (this one too): one thread would have no more memory
      // than that.
      if (short_of_memory_ && written_ == read_) {
        if (tried_alone_) throw std::bad_alloc();
        tried_alone_ = true;
      }
      ShortOfMemory(lock);
      return true;
    }
    short_of_memory_ = false;
    tried_alone_ = false;
    at_end_ = next.at_end;
    if (own) {
      next.stage = Stage::kTaken;
      own_ = &next;
      own_done_ = 0;
      ++read_;
      return true;
    }
    next.stage = Stage::kQueued;
    ++read_;
    ++queued_;
    CallHelper(lock);
    return true;
  }

  // A helper reads the next segment and takes it for its own rewrite; or
  // null, when the read failed or met a line too long for the segment,
  // which the calling thread then passes.
  Segment* ReadOnHelper(std::unique_lock<std::mutex>& lock,
                        unsigned long& sequence) {
    Reading(true);
    Segment& next = Assign();
    const Read read = ReadUnlocked(lock, next, 0);
    if (waiting_) progress_.notify_one();
    if (read == Read::kFailed) return nullptr;
    if (read == Read::kLongLine) {
      long_line_ = &next;
      return nullptr;
    }
    at_end_ = next.at_end;
    next.stage = Stage::kTaken;
    sequence = read_++;
    // Another idle helper reads on meanwhile.
    if (CanRead()) WakeOne();
    return &next;
  }

  // The calling thread passes the long line whose start fills long_line_;
  // false when a read failed.
  bool PassLongLine(std::unique_lock<std::mutex>& lock) {
    Segment& held = *long_line_;
    long_line_ = nullptr;
    Reading(true);
    lock.unlock();
    // Its pieces take the lock to be queued, one by one.
    const LongLinePass::End end = long_lines_.Pass(held.in, carry_);
    const int error = errno;
    lock.lock();
    Reading(false);
    if (end == LongLinePass::End::kReadFailed) {
      read_failed_ = true;
      read_error_ = error;
      return false;
    }
    if (end == LongLinePass::End::kInputEnd) at_end_ = true;
    return true;
  }

  // The threads at a rewrite take the next segments as they finish; one
  // more is called when more wait than they take next (the calling thread
  // is one of them once it has nothing left to read).
  void CallHelper(std::unique_lock<std::mutex>& lock) {
    const std::size_t takers = running_ + (at_end_ ? 1 : 0);
    if (queued_ <= takers) return;
    if (idle_ != 0) {
      WakeOne();
    } else if (helpers_started_ < helpers_wanted_) {
      StartHelper(lock);
    }
  }

  // A model of a known size has its helpers started at once, no more than
  // it has segments after the first (nor any later): a new thread takes from
  // tens of microseconds to a few milliseconds to first run (while the
  // scheduler finds it a CPU), which then passes while the first segments
  // are read. Started one by one as segments waited, the last of eight
  // helpers first ran 9 ms into a call of 16 ms.
  void StartHelpersAtOnce(std::unique_lock<std::mutex>& lock) {
    if (size_hint_ == 0) return;
    while (helpers_started_ < helpers_wanted_)
      StartHelper(lock);  // none started: helpers_wanted_ is lowered
    // The spare segments' buffers, grown here (this thread alone
    // allocates), so that helpers read into them from the first segment
    // on and bring in their pages meanwhile (TouchSpare).
    if (helpers_started_ == 0) return;
    const std::size_t limit = InFlightLimit();
    for (std::size_t i = 0; i < limit && i < spare_.size(); ++i)
      if (!Prepare(*spare_[spare_.size() - 1 - i], segment_size_,
                   room_per_kib_))
        break;
  }

  // Starts one more helper; the lock is released while the thread starts.
  void StartHelper(std::unique_lock<std::mutex>& lock) {
    // Counted as idle from now on, so that it is not started twice.
    ++idle_;
    Helper& helper = helpers_[helpers_started_];
    helper.pipeline = this;
    lock.unlock();
    const bool started = helper.thread.Start(&Pipeline::HelpOn, &helper,
                                             kHelperStackSize);
    lock.lock();
    if (started) {
      ++helpers_started_;
    } else {
      // No (further) thread to be had: the threads there are (or else the
      // calling thread) take on its share.
      --idle_;
      helpers_wanted_ = helpers_started_;
    }
  }

  // Memory ran out on the calling thread: it goes on alone, as one thread
  // would. Every spare segment's buffers are freed, the call holds no more
  // segments than are in flight now, and the helpers end once their
  // segments are rewritten, their stacks freed.
  void ShortOfMemory(std::unique_lock<std::mutex>& lock) {
    short_of_memory_ = true;
    for (Segment* spare : spare_) spare->Release();
    const std::size_t in_flight = assigned_ - written_;
    segment_cap_ = in_flight > 1 ? in_flight : 1;
    helpers_wanted_ = helpers_started_;
    ending_ = true;
    WakeAll();
    while (helpers_ended_ != helpers_started_) WaitForProgress(lock);
    const std::size_t started = helpers_started_;
    lock.unlock();
    for (std::size_t i = helpers_joined_; i < started; ++i)
      helpers_[i].thread.Join();
    lock.lock();
    helpers_joined_ = started;
  }

  // Writes the next segment in input order, when it is done.
  bool WriteNext(std::unique_lock<std::mutex>& lock) {
    if (written_ == read_) return false;
    Segment& segment = Slot(written_);
    if (segment.stage != Stage::kDone) return false;
    lock.unlock();
    // Only a sink in memory throws, and only std::bad_alloc: the call
    // fails then, as it would on one thread.
    const bool ok = WriteAligned(segment);
    lock.lock();
    if (!segment.verbatim) NoteGrowth(segment);
    if (!ok) writing_ = false;
    segment.stage = Stage::kFree;
    spare_.push_back(&segment);
    ++written_;
    return true;
  }

  // Hands a segment's output to the sink after what was held back, up to
  // the last kWriteAlign boundary from the output's start, and holds back
  // the rest. What was held goes into the room before a rewritten segment's
  // output; before a piece of a long line (which has none), it is filled up
  // to a boundary from the piece and written on its own.
  bool WriteAligned(Segment& segment) {
    ByteBuffer& buffer = segment.verbatim ? segment.in : segment.out;
    const std::size_t room = segment.verbatim ? 0 : segment.headroom;
    char* bytes = buffer.data() + room;
    std::size_t count = buffer.size() - room;
    if (headroom_ == 0) return sink_->Write(bytes, count);
    const std::size_t held = held_.size();
    if (held != 0 && held <= room) {
      bytes -= held;
      std::memcpy(bytes, held_.data(), held);
      count += held;
      held_.clear();
    } else if (held != 0) {
      const std::size_t take =
          count < kWriteAlign - held ? count : kWriteAlign - held;
      held_.Append(bytes, take);
      bytes += take;
      count -= take;
      if (held_.size() < kWriteAlign) return true;
      if (!sink_->Write(held_.data(), held_.size())) return false;
      held_.clear();
    }
    const std::size_t keep = count % kWriteAlign;
    if (count != keep && !sink_->Write(bytes, count - keep)) return false;
    held_.Append(bytes + count - keep, keep);
    return true;
  }

  // What was held back, once every segment is written.
  bool WriteHeld() {
    if (held_.size() == 0) return true;
    const bool ok = sink_->Write(held_.data(), held_.size());
    held_.clear();
    return ok;
  }

  // The oldest queued segment, taken for a rewrite; or null.
  Segment* TakeQueued(unsigned long& sequence) {
    if (take_ < written_) take_ = written_;
    while (take_ != read_ && Slot(take_).stage != Stage::kQueued) ++take_;
    if (take_ == read_) return nullptr;
    sequence = take_++;
    Segment& segment = Slot(sequence);
    segment.stage = Stage::kTaken;
    --queued_;
    return &segment;
  }

  // The calling thread rewrites the oldest queued segment, if there is
  // one, or goes on with the one it set aside: with helpers, a few lines at
  // a time, setting it aside as soon as a segment can be written or read,
  // so that its rewriting never holds up the reads and writes it alone does.
  bool RewriteQueued(std::unique_lock<std::mutex>& lock) {
    if (own_ == nullptr) {
      unsigned long sequence = 0;
      own_ = TakeQueued(sequence);
      if (own_ == nullptr) return false;
      own_done_ = 0;
    }
    Segment& segment = *own_;
    // Alone, it rewrites the segment whole: nothing else waits for it.
    const std::size_t part =
        helpers_started_ == 0 ? segment.in.size() : kOwnPart;
    for (;;) {
      lock.unlock();
      const bool rewritten =
          segment.RewritePart(own_done_, part, scale_, ends_, header_);
      lock.lock();
      if (!rewritten) {
        own_ = nullptr;
        segment.stage = Stage::kGivenBack;
        ++given_back_;
        ShortOfMemory(lock);
        return true;
      }
      if (own_done_ == segment.in.size()) {
        own_ = nullptr;
        segment.stage = Stage::kDone;
        return true;
      }
      if (CanWrite() || ReadsHere() || given_back_ != 0 ||
          long_line_ != nullptr || read_failed_)
        return true;
    }
  }

  bool CanWrite() {
    return written_ != read_ && Slot(written_).stage == Stage::kDone;
  }

  // The calling thread rewrites a segment given back. While memory is
  // short, only once every segment before it is written (and its buffers
  // free to be had); if it cannot even then, the call fails as one thread
  // would.
  bool RewriteGivenBack(std::unique_lock<std::mutex>& lock) {
    if (given_back_ == 0) return false;
    unsigned long sequence = written_;
    while (Slot(sequence).stage != Stage::kGivenBack) ++sequence;
    if (short_of_memory_ && sequence != written_) return false;
    const bool last_try = short_of_memory_;
    Segment& segment = Slot(sequence);
    segment.stage = Stage::kTaken;
    --given_back_;
    lock.unlock();
    const bool rewritten = segment.Rewrite(scale_, ends_, header_, true);
    lock.lock();
    if (rewritten) {
      segment.stage = Stage::kDone;
      short_of_memory_ = false;
      return true;
    }
    segment.stage = Stage::kGivenBack;
    ++given_back_;
    if (last_try) throw std::bad_alloc();
    ShortOfMemory(lock);
    return true;
  }

  // Nothing to do until a helper finishes the next segment to be written,
  // or gives one back.
  void WaitForProgress(std::unique_lock<std::mutex>& lock) {
    waiting_ = true;
    progress_.wait(lock);
    waiting_ = false;
  }

  // An idle helper brings in the pages of a spare segment not read into
  // yet (1.5 to 2.5 us a page here, most of a first read's time), so that
  // the reads, one at a time, do not wait for that; meanwhile the segment
  // is out of the spare ones and the helper not idle.
  bool TouchSpare(std::unique_lock<std::mutex>& lock) {
    for (auto it = spare_.begin(); it != spare_.end(); ++it) {
      Segment& segment = **it;
      if (segment.touched || segment.in.capacity() == 0) continue;
      spare_.erase(it);
      --idle_;
      lock.unlock();
      segment.TouchPages();
      lock.lock();
      ++idle_;
      // Reserved for every segment: no allocation. On top, to be read next.
      spare_.push_back(&segment);
      if (short_of_memory_) segment.Release();
      if (waiting_) progress_.notify_one();
      return true;
    }
    return false;
  }

  // Each helper sleeps on a condition of its own, woken by name: a
  // condition many threads wait on may, in some C libraries, lose a
  // notify_one to a thread that was not yet waiting (glibc bug 25847; seen
  // here as a helper left asleep beside a segment to read).
  struct Helper {
    Thread thread;
    Pipeline* pipeline = nullptr;
    std::condition_variable wake;
    bool asleep = false;
    bool called = false;
  };

  // Wakes one sleeping helper not called yet; false when there is none.
  bool WakeOne() {
    for (std::size_t i = 0; i < helpers_started_; ++i) {
      Helper& helper = helpers_[i];
      if (helper.asleep && !helper.called) {
        helper.called = true;
        helper.wake.notify_one();
        return true;
      }
    }
    return false;
  }

  void WakeAll() {
    for (std::size_t i = 0; i < helpers_started_; ++i)
      helpers_[i].wake.notify_one();
  }

  // reading_ and its copy that WaitForRead looks at without the lock.
  void Reading(bool on) {
    reading_ = on;
    read_busy_.store(on, std::memory_order_release);
  }

  // Another thread's read is all that keeps this helper from reading the
  // next segment: room for it in the ring once that read is in.
  bool ReadsNextOnceRead() const {
    return reading_ && !read_waited_for_ && ReadsGoOn() &&
           !short_of_memory_ && spare_.size() > (assigned_ != read_ ? 0 : 1) &&
           read_ + 1 - written_ < InFlightLimit();
  }

  // A read takes tens of microseconds; to sleep and be woken when it ends
  // takes as long again, while no thread reads. So a helper that would read
  // next waits for the read awake, for a while, the lock let go; one helper
  // at a time, as only one reads next (with every helper of ten waiting
  // so, a call's system time grew by a tenth, and it took no less time).
  void WaitForRead(std::unique_lock<std::mutex>& lock) {
    read_waited_for_ = true;
    lock.unlock();
    const auto until = std::chrono::steady_clock::now() + kReadWait;
    while (read_busy_.load(std::memory_order_acquire) &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::yield();
    lock.lock();
    read_waited_for_ = false;
  }

  void Sleep(Helper& self, std::unique_lock<std::mutex>& lock) {
    self.asleep = true;
    while (!self.called && !stopping_ && !ending_) self.wake.wait(lock);
    self.called = false;
    self.asleep = false;
  }

  static void HelpOn(void* helper) {
    Helper& self = *static_cast<Helper*>(helper);
    self.pipeline->Help(self);
  }

  void Help(Helper& self) {
    const DefaultFloatEnvironment float_environment;
    std::unique_lock<std::mutex> lock(mutex_);
    bool waited_for_read = false;
    while (!stopping_ && !ending_) {
      unsigned long sequence = 0;
      Segment* segment = nullptr;
      if (CanRead() && ReadyForHelper()) {
        --idle_;
        segment = ReadOnHelper(lock, sequence);
        if (segment == nullptr) {
          ++idle_;
          continue;
        }
      } else {
        segment = TakeQueued(sequence);
        if (segment == nullptr) {
          if (!waited_for_read && ReadsNextOnceRead()) {
            WaitForRead(lock);
            waited_for_read = true;
          } else if (!TouchSpare(lock)) {
            Sleep(self, lock);
          }
          continue;
        }
        --idle_;
      }
      waited_for_read = false;
      ++running_;
      lock.unlock();
      // A helper allocates nothing: memory it took would come from a
      // malloc arena of its own, whose address space stays reserved after
      // the call (1 MB in a 32-bit process, 64 MB in a 64-bit one: three
      // helpers whose output grew left 195 MB behind).
      const bool rewritten = segment->Rewrite(scale_, ends_, header_, false);
      lock.lock();
      --running_;
      ++idle_;
      if (!rewritten) {
        // Its output outgrew the room it was given: the calling thread
        // grows it and rewrites the segment, and notes the growth for the
        // room the next segments are given.
        segment->stage = Stage::kGivenBack;
        ++given_back_;
        if (waiting_) progress_.notify_one();
        continue;
      }
      segment->stage = Stage::kDone;
      if (waiting_ && sequence == written_) progress_.notify_one();
    }
    --idle_;
    ++helpers_ended_;
    if (waiting_) progress_.notify_one();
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
  // long line's first piece takes the segment that held its start. While
  // there is no room, the calling thread writes and rewrites.
  ByteBuffer* OpenPiece() override {
    Segment* piece = nullptr;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      for (;;) {
        if (!writing_) return nullptr;
        if (HasRoom()) break;
        if (WriteNext(lock) || RewriteGivenBack(lock) || RewriteQueued(lock))
          continue;
        WaitForProgress(lock);
      }
      piece = &Assign();
    }
    // Not queued yet: no other thread looks at it.
    ByteBuffer& out = piece->in;
    out.clear();
    if (out.capacity() < segment_size_) out.Grow(segment_size_);
    piece->first = false;
    piece->at_end = false;
    piece->verbatim = true;
    if (read_ == 0) out.Append(header_.data(), header_.size());
    return &out;
  }

  void QueuePiece() override {
    const std::lock_guard<std::mutex> lock(mutex_);
    Slot(read_).stage = Stage::kDone;
    ++read_;
  }

  // Room for the rewrite of a segment read into `in_capacity` bytes, grown
  // up front so that a helper need not grow it: `per_kib` bytes for each
  // KiB (room_per_kib_, the most a segment has grown by so far and some to
  // spare), and some more.
  std::size_t OutputRoom(std::size_t in_capacity,
                         std::uint64_t per_kib) const {
    return static_cast<std::size_t>(
               static_cast<std::uint64_t>(in_capacity) * per_kib / 1024) +
           header_.size() + 4096 + headroom_;
  }

  // What a segment's rewrite grew by, for the room given the next ones.
  void NoteGrowth(const Segment& segment) {
    if (segment.in.size() == 0) return;
    std::uint64_t per_kib =
        static_cast<std::uint64_t>(segment.out.size() - segment.headroom) *
            1024 / segment.in.size() + 1;
    per_kib += per_kib / 8;
    if (per_kib > room_per_kib_) room_per_kib_ = per_kib;
  }

  // Grows a segment's buffers for `wanted` bytes of input and their
  // rewrite, and the carry's for what a read leaves over; false when memory
  // ran out.
  bool Prepare(Segment& segment, std::size_t wanted, std::uint64_t per_kib) {
    try {
      ByteBuffer& in = segment.in;
      // Some to spare, so that a longer carry does not grow it.
      if (in.capacity() < wanted) in.Grow(wanted + segment_size_ / 16);
      if (carry_.capacity() < in.capacity()) carry_.Grow(in.capacity());
      // From the input buffer's capacity, not what it is to hold, so that
      // the next segment in this slot, a few bytes longer, does not grow it
      // again.
      const std::size_t room = OutputRoom(in.capacity(), per_kib);
      segment.out.clear();
      if (segment.out.capacity() < room) segment.out.Grow(room);
      return true;
    } catch (const std::bad_alloc&) {
      return false;
    }
  }

  // Reads the next segment after the carried start of an unended line,
  // until it holds at least one whole line or the input's end. kLongLine:
  // the buffer filled up inside one line, which starts at its first byte.
  // Only the calling thread grows the buffers, with `room_per_kib` for the
  // output (0 for a helper, which reads only into buffers that need not
  // grow: ReadyForHelper).
  Read Fill(Segment& segment, std::uint64_t room_per_kib) {
    ByteBuffer& in = segment.in;
    in.clear();
    // Room for a segment after the carried bytes.
    if (room_per_kib != 0 &&
        !Prepare(segment, segment_size_ + carry_.size(), room_per_kib))
      return Read::kNoMemory;
    segment.out.clear();
    in.Append(carry_.data(), carry_.size());
    carry_.clear();
    segment.first = read_ == 0;
    segment.verbatim = false;
    for (;;) {
      const std::size_t room = in.capacity() - in.size();
      std::size_t got = 0;
      if (!ReadInput(in.Reserve(room), room, got)) return Read::kFailed;
      in.Commit(got);
      if (eof_) {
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

  // Constants: set before any helper starts, then only read.
  const float scale_;
  const LineEnds ends_;
  const bool read_on_;
  const std::size_t segment_size_;
  std::string header_;

  // The reading thread's (reading_ says which reads): handed on under
  // mutex_ from one read to the next.
  std::FILE* input_ = nullptr;
  bool eof_ = false;  // the input has no more bytes to give
  ByteBuffer carry_;  // the start of a line the last segment did not end
  LongLinePass long_lines_;  // the calling thread's alone
  // The calling thread's own.
  ByteSink* sink_ = nullptr;
  const std::size_t headroom_;  // room before each output; 0: no alignment
  ByteBuffer held_;  // the output's bytes after its last kWriteAlign boundary

  // Guarded by mutex_ from here on. read_ and assigned_ change on the
  // calling thread alone, which reads them without the lock too.
  std::mutex mutex_;
  std::condition_variable progress_;  // the next to write done, or one given back
  std::size_t helpers_wanted_;        // lowered when no more can be had
  const unsigned long long size_hint_;  // the input's size, or 0
  bool at_end_ = false;  // the input was read to its end
  bool writing_ = true;  // the sink has taken every byte so far
  bool reading_ = false;  // a thread reads (or passes a long line)
  std::atomic<bool> read_busy_{false};  // reading_, for WaitForRead
  bool read_waited_for_ = false;        // a helper is in WaitForRead
  bool read_failed_ = false;
  int read_error_ = 0;              // the failed read's errno
  Segment* long_line_ = nullptr;    // read by a helper, to be passed
  std::uint64_t room_per_kib_ = kAloneRoomPerKib;  // output room per KiB of input

  // The segments. Each belongs to one thread at a time, handed on under
  // mutex_ by its stage: to the calling thread while free (it fills it),
  // to the thread that takes it from the queue, to the calling thread again
  // once done (it writes it) or given back.
  std::vector<Segment> segments_;
  std::size_t segment_cap_;  // the most in flight, lowered when memory is short
  // The segment of each sequence number in flight, by sequence modulo the
  // ring's size; the free ones, the last freed on top.
  std::vector<Segment*> order_;
  std::vector<Segment*> spare_;
  // Sequence numbers of segments: read_ is the next to be read, written_
  // the next to be written; before take_, none is queued.
  unsigned long read_ = 0;
  unsigned long written_ = 0;
  unsigned long take_ = 0;
  unsigned long assigned_ = 0;  // sequences given a segment: read_ or one more
  std::size_t queued_ = 0;      // segments queued and not taken
  std::size_t given_back_ = 0;  // segments given back, not taken again
  std::size_t running_ = 0;     // helpers at a rewrite
  std::size_t idle_ = 0;        // helpers started and not at a rewrite
  std::size_t helpers_ended_ = 0;
  bool short_of_memory_ = false;
  bool ending_ = false;  // the helpers end: memory ran short
  bool tried_alone_ = false;  // a read failed with nothing else held
  // The segment the calling thread set aside, rewritten up to own_done_.
  Segment* own_ = nullptr;
  std::size_t own_done_ = 0;
  bool waiting_ = false;  // the calling thread waits for progress_
  bool stopping_ = false;

  // Started and joined by the calling thread. Declared last: the helpers
  // stop before what they work on goes.
  std::array<Helper, kMaxThreads - 1> helpers_;
  std::size_t helpers_started_ = 0;
  std::size_t helpers_joined_ = 0;  // ended and joined early
};

}  // namespace

Outcome Stream(std::FILE* input, float scale, const StreamOptions& options,
               ByteSink& sink) {
  Pipeline pipeline(scale, options);
  return pipeline.Run(input, sink);
}

}  // namespace leanobj
