#include "LeanOBJ.h"

#include <mutex>

#include "Cancellation.h"
#include "FloatEnvironment.h"
#include "Store.h"
#include "line/LineSplitter.h"

std::vector<std::string> inOBJ;

// A cancel of the calling thread waits for the call's end, as in the
// plug-in's routines.
bool LeanReadOBJ(const char* path, float scale) {
  const leanobj::CancellationHeld cancellation;
  const std::lock_guard<std::mutex> lock(leanobj::store_mutex);
  const leanobj::DefaultFloatEnvironment float_environment;
  return leanobj::ReadOBJ(inOBJ, path, leanobj::Fenced(scale),
                          leanobj::kPlatformLineEnds);
}

bool LeanWriteOBJ(const char* path) {
  const leanobj::CancellationHeld cancellation;
  const std::lock_guard<std::mutex> lock(leanobj::store_mutex);
  return leanobj::WriteOBJ(inOBJ, path, leanobj::kPlatformLineEnds);
}
