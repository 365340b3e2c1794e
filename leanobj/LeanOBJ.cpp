#include "LeanOBJ.h"

#include <cerrno>
#include <mutex>

#include "Cancellation.h"
#include "FloatEnvironment.h"
#include "Store.h"
#include "line/LineSplitter.h"

std::vector<std::string> inOBJ;

// A cancel of the calling thread waits for the call's end, as in the
// plug-in's routines.
// A success leaves the caller's errno, as ScaleOBJModel's does.
bool LeanReadOBJ(const char* path, float scale) {
  const leanobj::CancellationHeld cancellation;
  const int caller_errno = errno;
  const std::lock_guard<std::mutex> lock(leanobj::store_mutex);
  const leanobj::DefaultFloatEnvironment float_environment;
  const bool read = leanobj::ReadOBJ(inOBJ, path, leanobj::Fenced(scale),
                                     leanobj::kPlatformLineEnds);
  if (read) errno = caller_errno;
  return read;
}

bool LeanWriteOBJ(const char* path) {
  const leanobj::CancellationHeld cancellation;
  const int caller_errno = errno;
  const std::lock_guard<std::mutex> lock(leanobj::store_mutex);
  const bool written =
      leanobj::WriteOBJ(inOBJ, path, leanobj::kPlatformLineEnds);
  if (written) errno = caller_errno;
  return written;
}
