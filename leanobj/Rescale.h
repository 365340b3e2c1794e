// The rescale as one pass: the input streamed in large segments, the lines
// rewritten on up to kMaxThreads threads, the output written as it is made
// into a new file that replaces the output only once it is complete.
#pragma once

#include <cstddef>

#include "Stream.h"

namespace leanobj {

enum class RescaleResult { kWritten, kInputFailed, kOutputFailed };

struct RescaleOptions {
  LineEnds ends = kPlatformLineEnds;
  int threads = 1;
  std::size_t segment_size = kSegmentSize;
  // Write in place even where a new file could replace the output.
  bool force_in_place = false;
};

// Up to kMaxThreads, no more than the machine has; CORVALEN_THREADS in the
// environment (a whole number from 1) caps it.
int ThreadsToUse();

// Rescales `in_path` into `out_path` (file/Output.h says how the output is
// written), opening the input once. kInputFailed: the input could not be
// opened or read to its end (or memory ran out); the output path is as it
// was. kOutputFailed: the output could not be written; the output path is
// as it was, unless it had to be written in place. Where the output fails,
// a regular input is read on to its end, so that a failed read is reported
// as such; any other input (a FIFO, a device) is not read further. A new
// file made beside the output never outlives a failure.
struct RescaleReport {
  FileIdentity input;              // the file that was read
  bool input_overwritten = false;  // written in place, and failed, over it
};

RescaleResult Rescale(const char* in_path, float scale, const char* out_path,
                      const RescaleOptions& options,
                      RescaleReport* report = nullptr);

}  // namespace leanobj
