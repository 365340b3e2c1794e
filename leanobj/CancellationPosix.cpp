#include "Cancellation.h"

#include <pthread.h>

namespace leanobj {

// Held off (disabled), and deferred meanwhile, so that giving the state
// back never acts by itself.
CancellationHeld::CancellationHeld() noexcept
    : caller_state_(PTHREAD_CANCEL_ENABLE),
      caller_type_(PTHREAD_CANCEL_DEFERRED) {
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &caller_state_);
  pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, &caller_type_);
}

CancellationHeld::~CancellationHeld() noexcept(false) {
  int ours;
  pthread_setcancelstate(caller_state_, &ours);
  if (caller_type_ != PTHREAD_CANCEL_ASYNCHRONOUS) return;
  // A caller that takes a cancel at any moment takes one that came during
  // the call now. Acted on by pthread_testcancel rather than by restoring
  // the type: glibc (2.36) ends a thread that setcanceltype or
  // setcancelstate cancels without PTHREAD_CANCELED as its result.
  if (caller_state_ == PTHREAD_CANCEL_ENABLE) pthread_testcancel();
  pthread_setcanceltype(caller_type_, &ours);
}

}  // namespace leanobj
