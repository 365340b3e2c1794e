// The streaming rewrite: the input read in segments of whole lines, the
// segments rewritten on up to kMaxThreads threads (the calling thread
// included), the result handed to a sink in input order as it is made.
#pragma once

#include <cstddef>
#include <cstdio>

#include "file/Files.h"
#include "line/LineSplitter.h"

namespace leanobj {

// More threads gained nothing measurable: reading and writing bound it.
inline constexpr int kMaxThreads = 8;
// What one thread rewrites at a time. Larger segments were no faster and
// take more memory; a model of one segment or less is rewritten by the
// calling thread alone.
inline constexpr std::size_t kSegmentSize = std::size_t(1) << 20;

struct StreamOptions {
  LineEnds ends = kPlatformLineEnds;
  int threads = 1;  // the calling thread and threads - 1 helpers
  std::size_t segment_size = kSegmentSize;
  // Once the sink has failed, read the input on to its end (without
  // rewriting) so that the read's own outcome is known; otherwise stop.
  bool read_on_after_sink_failure = true;
};

enum class StreamResult {
  kDone,        // the input read to its end, every byte taken by the sink
  kReadFailed,  // a read failed
  kSinkFailed,  // the sink failed (and the input, if read on, read cleanly)
};

// Writes the header line, then every line of `input`, vertex lines
// rewritten with `scale`, each with the line end of options.ends, to `sink`.
// Throws std::bad_alloc when memory runs out.
StreamResult Stream(std::FILE* input, float scale, const StreamOptions& options,
                    ByteSink& sink);

}  // namespace leanobj
