#include "Stream.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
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

// Just after the first LF at or after `from`, or `size` when none follows.
std::size_t AfterNextLineEnd(const char* text, std::size_t from,
                             std::size_t size) {
  const void* lf = std::memchr(text + from, '\n', size - from);
  return lf == nullptr ? size
                       : static_cast<std::size_t>(
                             static_cast<const char*>(lf) - text) + 1;
}

// One batch of whole lines read from the input, cut into segments at line
// ends, and what each segment becomes once rewritten.
class Batch {
 public:
  Batch(std::size_t capacity, int segments)
      : outs_(static_cast<std::size_t>(segments)) {
    in.Grow(capacity);
  }

  ByteBuffer in;
  std::size_t whole = 0;  // bytes of `in` that end at a line end (or the input)
  bool at_end = false;    // `in` holds the input's last byte

  // Cuts in[0, whole) into `pieces` segments at line ends, for Rewrite.
  void Cut(int pieces, float scale, LineEnds ends) {
    pieces_ = pieces;
    scale_ = scale;
    ends_ = ends;
    bounds_[0] = 0;
    for (int i = 1; i < pieces; ++i) {
      const std::size_t near = whole / static_cast<std::size_t>(pieces) *
                               static_cast<std::size_t>(i);
      bounds_[i] = near <= bounds_[i - 1]
                       ? bounds_[i - 1]
                       : AfterNextLineEnd(in.data(), near - 1, whole);
    }
    bounds_[pieces] = whole;
    for (int i = 0; i < pieces; ++i) {
      // Room for the segment and some growth up front, not grown in steps.
      const std::size_t size = bounds_[i + 1] - bounds_[i];
      const std::size_t room = size + size / 4 + 4096;
      if (Out(i).capacity() < room) Out(i).Grow(room);
      failed_[i] = false;
    }
  }
  int pieces() const { return pieces_; }

  // Rewrites segment i; any thread may run it, one thread per segment.
  void Rewrite(int i) {
    try {
      Out(i).clear();
      RewriteLines(in.data() + bounds_[i], bounds_[i + 1] - bounds_[i],
                   at_end && bounds_[i + 1] == in.size(), scale_, ends_,
                   Out(i));
    } catch (...) {
      failed_[i] = true;
    }
  }

  // Once every segment is rewritten: throws std::bad_alloc when memory ran
  // out in one of them.
  void CheckRewritten() const {
    for (int i = 0; i < pieces_; ++i)
      if (failed_[i]) throw std::bad_alloc();
  }

  // Hands the rewritten segments to `sink` in input order.
  bool WriteTo(ByteSink& sink) {
    bool ok = true;
    for (int i = 0; i < pieces_ && ok; ++i)
      ok = sink.Write(Out(i).data(), Out(i).size());
    pieces_ = 0;
    return ok;
  }

 private:
  ByteBuffer& Out(int i) { return outs_[static_cast<std::size_t>(i)].bytes; }

  // Each segment's output on a cache line of its own: the workers move
  // their ends once per line, and must not make each other wait for it.
  struct alignas(64) Output {
    ByteBuffer bytes;
  };
  std::vector<Output> outs_;
  int pieces_ = 0;
  float scale_ = 0;
  LineEnds ends_ = LineEnds::Lf;
  std::size_t bounds_[kMaxThreads + 1] = {};
  bool failed_[kMaxThreads] = {};
};

// Threads that rewrite the segments of one batch after another: started
// once per rescale, worker i takes segment i. While they work, the calling
// thread writes the batch before and reads the batch after.
class Workers {
 public:
  explicit Workers(int count) {
    try {
      threads_.reserve(static_cast<std::size_t>(count));
      for (int i = 0; i < count; ++i)
        threads_.emplace_back([this, i] { Serve(i); });
    } catch (...) {
      // No (further) thread to be had: the calling thread does their part.
    }
  }
  ~Workers() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Starts the rewrite of every segment of `batch` that has a worker; the
  // calling thread rewrites the rest before it returns.
  void Start(Batch& batch) {
    const int running =
        std::min(batch.pieces(), static_cast<int>(threads_.size()));
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      batch_ = &batch;
      running_ = running;
      unfinished_ = running;
      ++round_;
    }
    wake_.notify_all();
    for (int i = running; i < batch.pieces(); ++i) batch.Rewrite(i);
  }

  // Waits until the workers are done with the batch of the last Start.
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [this] { return unfinished_ == 0; });
  }

 private:
  void Serve(int i) {
    const DefaultFloatEnvironment float_environment;
    unsigned long seen = 0;
    for (;;) {
      Batch* batch;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [&] { return stopping_ || round_ != seen; });
        if (stopping_) return;
        seen = round_;
        // A worker without a segment in this round leaves the batch alone:
        // the calling thread may be done with it before this one wakes.
        if (i >= running_) continue;
        batch = batch_;
      }
      batch->Rewrite(i);
      bool last;
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        last = --unfinished_ == 0;
      }
      if (last) done_.notify_one();
    }
  }

  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  Batch* batch_ = nullptr;
  int running_ = 0;  // workers with a segment in this round
  unsigned long round_ = 0;
  int unfinished_ = 0;
  bool stopping_ = false;
};

// Reads into `batch` after the carried bytes until it holds at least one
// whole line or the input's end; a line longer than the buffer grows it.
// False when a read fails.
bool Fill(std::FILE* input, Batch& batch) {
  ByteBuffer& in = batch.in;
  for (;;) {
    if (in.size() == in.capacity()) in.Grow(in.capacity() * 2);
    const std::size_t room = in.capacity() - in.size();
    const std::size_t got = std::fread(in.Reserve(room), 1, room, input);
    in.Commit(got);
    if (got < room) {
      if (std::ferror(input)) return false;
      batch.at_end = true;
      batch.whole = in.size();
      return true;
    }
    batch.whole = AfterLastLineEnd(in.data(), in.size());
    if (batch.whole != 0) return true;
  }
}

}  // namespace

StreamResult Stream(std::FILE* input, float scale, const StreamOptions& options,
                    ByteSink& sink) {
  const int threads = options.threads < 1            ? 1
                      : options.threads > kMaxThreads ? kMaxThreads
                                                      : options.threads;
  const std::size_t segment =
      options.segment_size < 1 ? 1 : options.segment_size;
  const std::size_t capacity = segment * static_cast<std::size_t>(threads);

  const std::string_view line_end = LineEndText(options.ends);
  std::string header(kHeaderLine);
  header.append(line_end.data(), line_end.size());
  bool writing = sink.Write(header.data(), header.size());

  Batch first(capacity, threads);
  if (!Fill(input, first)) return StreamResult::kReadFailed;
  // A model that fits one segment is rewritten here and now: a thread
  // would cost more than it saves.
  if (threads == 1 || (first.at_end && first.whole <= segment)) {
    Batch& batch = first;
    for (;;) {
      if (writing) {
        batch.Cut(1, scale, options.ends);
        batch.Rewrite(0);
        batch.CheckRewritten();
        writing = batch.WriteTo(sink);
        if (!writing && !options.read_on_after_sink_failure)
          return StreamResult::kSinkFailed;
      }
      if (batch.at_end) break;
      batch.in.Consume(batch.whole);
      if (!Fill(input, batch)) return StreamResult::kReadFailed;
    }
  } else {
    Batch second(capacity, threads);
    Batch* current = &first;
    Batch* next = &second;
    // Declared after the batches: the workers stop before they go.
    Workers workers(threads);
    for (;;) {
      bool started = false;
      if (writing) {
        const std::size_t pieces =
            std::min<std::size_t>((current->whole + segment - 1) / segment,
                                  static_cast<std::size_t>(threads));
        current->Cut(static_cast<int>(pieces), scale, options.ends);
        workers.Start(*current);
        started = true;
      }
      // While the current batch is rewritten: the previous one goes out and
      // the next one comes in, starting with the current one's unended line.
      if (writing) writing = next->WriteTo(sink);
      const bool stop = !writing && !options.read_on_after_sink_failure;
      bool read = true;
      if (!current->at_end && !stop) {
        next->in.clear();
        next->in.Append(current->in.data() + current->whole,
                        current->in.size() - current->whole);
        next->at_end = false;
        read = Fill(input, *next);
      }
      if (started) {
        workers.Wait();
        current->CheckRewritten();
      }
      if (!read) return StreamResult::kReadFailed;
      if (stop) return StreamResult::kSinkFailed;
      if (current->at_end) {
        if (writing) writing = current->WriteTo(sink);
        break;
      }
      std::swap(current, next);
    }
  }
  return writing ? StreamResult::kDone : StreamResult::kSinkFailed;
}


}  // namespace leanobj
