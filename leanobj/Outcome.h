// What became of a rescale, a stream or a write: done, or the step that
// failed and the system's reason for it (errno), carried unchanged from the
// call that failed to the exported routine.
#pragma once

#include <cerrno>

namespace leanobj {

enum class Step {
  kDone,
  kOpenInput,  // the input could not be opened
  kRead,       // reading the input failed
  kExamine,    // the output was refused as found (a folder, no folder)
  // The new file (or the old output's metadata on it), or the output
  // itself, could not be made.
  kCreate,
  kWrite,
  kClose,
  kRename,  // the new file could not be put in the output's place
};

struct Outcome {
  Step step = Step::kDone;
  int error = 0;  // the failed call's errno; 0 where none is known

  bool done() const { return step == Step::kDone; }
  // The input's own failure: the output is as it was.
  bool read_failed() const {
    return step == Step::kOpenInput || step == Step::kRead;
  }
};

// The failure of `step`, with the reason the call that just failed left in
// errno.
inline Outcome FailedAt(Step step) { return Outcome{step, errno}; }

}  // namespace leanobj
