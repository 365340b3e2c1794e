// A host thread may be cancelled (pthread_cancel) while it is in one of the
// exported calls. A cancel acting inside the call would leave the output
// cut, and glibc's forced unwind ends the process where it meets a catch-all
// block that keeps exceptions from the host, or a function that may not
// throw. So each exported call holds the calling thread's cancellation off
// while it runs and gives the caller's state back as it returns: a cancel
// that came meanwhile acts at the host's next cancellation point, after the
// call. Each platform defines the guard in a file of its own
// (CancellationPosix.cpp; CancellationWindows.cpp, where there is nothing
// to hold).
#pragma once

namespace leanobj {

class CancellationHeld {
 public:
  CancellationHeld() noexcept;
  // Gives the caller its cancellation state and type back. Where the
  // caller takes a cancel at any moment (asynchronous) and one came during
  // the call, it acts here, as the call returns: this is the one place in
  // the call that may unwind, and the call's work is done and its lock
  // released by then.
  ~CancellationHeld() noexcept(false);
  CancellationHeld(const CancellationHeld&) = delete;
  CancellationHeld& operator=(const CancellationHeld&) = delete;

 private:
  int caller_state_;
  int caller_type_;
};

}  // namespace leanobj
