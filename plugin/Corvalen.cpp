#include "Corvalen.h"

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>

#include "../leanobj/Cancellation.h"
#include "../leanobj/FloatEnvironment.h"
#include "../leanobj/LeanOBJ.h"
#include "../leanobj/Rescale.h"
#include "../leanobj/Store.h"
#include "../leanobj/file/Files.h"

#if defined(_WIN32)
#include <windows.h>

// Nothing to set up or tear down per process or thread: the C++ runtime
// constructs and destroys the line store around this.
BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
#endif

extern "C" {

float CORVALEN_CALL Version() { return corvalen::kVersion; }

float CORVALEN_CALL FileDelete(const char* path) {
  // A cancel of the calling thread waits for the call's end.
  const leanobj::CancellationHeld cancellation;
  // A failure leaves errno as the failed call set it; a success leaves the
  // caller's.
  const int caller_errno = errno;
  if (path == nullptr) {
    errno = EINVAL;
    return corvalen::kDeleteFailed;
  }
  if (!leanobj::RemoveFile(path)) return corvalen::kDeleteFailed;
  errno = caller_errno;
  return corvalen::kSuccess;
}

float CORVALEN_CALL ScaleOBJModel(const char* in_path, double scale,
                                  const char* out_path) {
  // A cancel of the calling thread waits for the call's end: the output
  // is whole or untouched and the store's lock released when it acts.
  const leanobj::CancellationHeld cancellation;
  // A failure leaves errno set to the system's reason for it (0 where it
  // gives none); a success leaves the caller's.
  const int caller_errno = errno;
  // Nothing may escape into the host: a failure is only ever a result code.
  // The rescale catches what it raises; only taking the lock is left, and
  // it fails before anything was read.
  try {
    // One call at a time owns the store; the host's float state waits
    // outside until the call returns.
    const std::lock_guard<std::mutex> lock(leanobj::store_mutex);
    const leanobj::DefaultFloatEnvironment float_environment;
    // Narrowed once, to nearest (ties to even); all later arithmetic is
    // float.
    const float factor = static_cast<float>(leanobj::Fenced(scale));
    inOBJ.clear();
    leanobj::RescaleOptions options;
    options.threads = leanobj::kThreadsToUse;
    leanobj::RescaleReport report;
    const leanobj::Outcome outcome =
        leanobj::Rescale(in_path, factor, out_path, options, &report);
    if (outcome.done()) {
      errno = caller_errno;
      return corvalen::kSuccess;
    }
    // Where code outside the library can see the store, it gets the lines
    // that were not written: read again from the same file. An input with
    // no second reading (a FIFO, a device), an input the failed write went
    // into, or lines that do not fit in memory leave it empty.
    if (!outcome.read_failed() && leanobj::kStoreIsVisible &&
        report.input.regular && !report.input_overwritten)
      leanobj::ReadOBJ(inOBJ, in_path, factor, leanobj::kPlatformLineEnds,
                       &report.input);
    errno = outcome.error;
    return outcome.read_failed() ? corvalen::kInputFailed
                                 : corvalen::kOutputFailed;
  } catch (...) {
    errno = ENOMEM;
    return corvalen::kInputFailed;
  }
}

}  // extern "C"

#if !defined(_WIN32)
void Corvalen::HelloWorld(const char* text) {
  const leanobj::CancellationHeld cancellation;
  const auto greeter = std::make_unique<CorvalenPriv>();
  greeter->HelloWorldPriv(text);
}

void CorvalenPriv::HelloWorldPriv(const char* text) {
  if (text != nullptr) std::cout << text;
  std::cout << std::endl;
}
#endif
