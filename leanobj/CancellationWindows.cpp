#include "Cancellation.h"

namespace leanobj {

// Windows has no cancellation a call could hold off (TerminateThread runs
// nothing of the thread's): nothing to hold.
CancellationHeld::CancellationHeld() noexcept
    : caller_state_(0), caller_type_(0) {}

CancellationHeld::~CancellationHeld() noexcept(false) {}

}  // namespace leanobj
