// The rescale as one pass: the input streamed in large segments, the lines
// rewritten on up to kMaxThreads threads, the output written as it is made
// into a new file that replaces the output only once it is complete.
#pragma once

#include <cstddef>

#include "Stream.h"

namespace leanobj {

// The threads a rescale chooses for itself: ThreadsToUse(), asked only for
// a model of more than one segment (a smaller one takes one thread
// whatever the count, so a host rescaling many small models asks the
// system nothing for it).
inline constexpr int kThreadsToUse = 0;

struct RescaleOptions {
  LineEnds ends = kPlatformLineEnds;
  int threads = 1;  // or kThreadsToUse
  std::size_t segment_size = kSegmentSize;
  // Write in place even where a new file could replace the output.
  bool force_in_place = false;
};

// Up to kMaxThreads, no more than the CPUs this thread may run on
// (cpus/Cpus.h); CORVALEN_THREADS in the environment (a whole number from 1
// to kMaxThreads) sets it.
int ThreadsToUse();

// What a rescale found out for its caller.
struct RescaleReport {
  FileIdentity input;              // the file that was read
  bool input_overwritten = false;  // written in place, and failed, over it
};

// Rescales `in_path` into `out_path` (file/Output.h says how the output is
// written), opening the input once. A failed read (read_failed(): the
// input could not be opened or read to its end, or memory ran out) leaves
// the output path as it was; any other failure is the output's: the output
// path is as it was, unless it had to be written in place. Either way the
// outcome carries the failed step and the system's reason. Where the output
// fails, a regular input is read on to its end, so that a failed read is
// reported as such; any other input (a FIFO, a device) is not read further. A
// new file made beside the output never outlives a failure.
Outcome Rescale(const char* in_path, float scale, const char* out_path,
                const RescaleOptions& options, RescaleReport* report = nullptr);

}  // namespace leanobj
