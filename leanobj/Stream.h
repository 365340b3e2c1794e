// The streaming rewrite: the input read in segments of whole lines, the
// segments rewritten on up to kMaxThreads threads (the calling thread
// included), the result handed to a sink in input order as it is made, by
// the calling thread.
#pragma once

#include <cstddef>
#include <cstdio>

#include "file/Files.h"
#include "line/LineSplitter.h"

namespace leanobj {

// Threads at the most, the calling thread included: it writes, and all of
// them read and rewrite. Ten were faster than eight and as fast as twelve,
// on the sculpt and on a model of vertex lines alone, where the rewrite sets
// the pace (bench/tune, results in bench/results/tune-*.md): the host keeps
// the cores beyond that. CORVALEN_MAX_THREADS and CORVALEN_SEGMENT_SIZE set
// other values for bench/tune only.
#if defined(CORVALEN_MAX_THREADS)
inline constexpr int kMaxThreads = CORVALEN_MAX_THREADS;
#else
inline constexpr int kMaxThreads = 10;
#endif
// What one thread rewrites at a time, and the longest line held whole.
// Segments of 256 KiB balance the threads' work better than 1 MiB ones
// (a vertex line costs far more than another line) and keep the ring of
// segments near 8 MB; 128 KiB ones were no faster. A model of one segment
// or less is rewritten by the calling thread alone.
#if defined(CORVALEN_SEGMENT_SIZE)
inline constexpr std::size_t kSegmentSize = CORVALEN_SEGMENT_SIZE;
#else
inline constexpr std::size_t kSegmentSize = std::size_t(1) << 18;
#endif

// The output goes to the sink in writes that end on a multiple of this
// many bytes from its start (the last one aside), the rest held back for
// the next write: a file system that caches a file in large pages takes
// whole ones far faster (106 MB written to ext4 in pieces of about 230 KB:
// 23.8 ms when they end anywhere, 19.0 ms when they end on 64 KiB
// boundaries). Only with segments larger than this: a smaller model goes
// in one write as it is.
inline constexpr std::size_t kWriteAlign = std::size_t(1) << 16;

// The stack each helper thread runs on: a helper's work touched 10 KB of it
// in a release build and 83 KB under AddressSanitizer (measured by
// Streaming.AHelpersWorkFitsAQuarterOfItsStack, which holds it to a
// quarter); the rest is margin. Far below the 8 MB of address space a
// default stack takes on Linux.
inline constexpr std::size_t kHelperStackSize = std::size_t(512) << 10;

struct StreamOptions {
  LineEnds ends = kPlatformLineEnds;
  int threads = 1;  // the calling thread and threads - 1 helpers
  std::size_t segment_size = kSegmentSize;
  // The input's size, when it is known (0 when not): a smaller input is
  // read into a segment of its own size. Only a hint: an input that turns
  // out longer is read on in segments of that size.
  unsigned long long size_hint = 0;
  // Once the sink has failed, read the input on to its end (without
  // rewriting) so that the read's own outcome is known; otherwise stop.
  bool read_on_after_sink_failure = true;
};

// Writes the header line, then every line of `input`, vertex lines
// rewritten with `scale`, each with the line end of options.ends, to `sink`.
// Done when the input was read to its end and the sink took every byte; a
// failed read (Step::kRead, and the read's errno); else the sink's failure
// (the input, if read on, read cleanly). Throws std::bad_alloc when memory
// runs out.
Outcome Stream(std::FILE* input, float scale, const StreamOptions& options,
               ByteSink& sink);

}  // namespace leanobj
