#include "LeanOBJ.h"

#include <mutex>

#include "FloatEnvironment.h"
#include "Store.h"
#include "line/LineSplitter.h"

std::vector<std::string> inOBJ;

bool LeanReadOBJ(const char* path, float scale) {
  const std::lock_guard<std::mutex> lock(leanobj::store_mutex);
  const leanobj::DefaultFloatEnvironment float_environment;
  return leanobj::ReadOBJ(inOBJ, path, leanobj::Fenced(scale),
                          leanobj::kPlatformLineEnds);
}

bool LeanWriteOBJ(const char* path) {
  const std::lock_guard<std::mutex> lock(leanobj::store_mutex);
  return leanobj::WriteOBJ(inOBJ, path, leanobj::kPlatformLineEnds);
}
