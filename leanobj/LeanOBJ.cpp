#include "LeanOBJ.h"

#include <memory>
#include <mutex>

#include "FloatEnvironment.h"
#include "Store.h"
#include "line/VertexLine.h"

std::vector<std::string> inOBJ;

bool LeanReadOBJ(const char* path, float scale) {
  const std::lock_guard<std::mutex> lock(leanobj::store_mutex);
  const leanobj::DefaultFloatEnvironment float_environment;
  return leanobj::ReadOBJ(path, leanobj::Fenced(scale),
                          leanobj::kPlatformLineEnds);
}

bool LeanWriteOBJ(const char* path) {
  const std::lock_guard<std::mutex> lock(leanobj::store_mutex);
  return leanobj::WriteOBJ(path, leanobj::kPlatformLineEnds);
}

std::string LeanRewriteVertexLine(std::string_view line, float scale) {
  // The text goes to the stack for the usual short line; a long line may
  // keep a long tail, so its text goes to the heap, and is copied out at
  // its length: the store must not keep the room of a tail that went.
  constexpr std::size_t kShortLine = 192;
  if (line.size() <= kShortLine) {
    char text[leanobj::RewrittenVertexLineRoom(kShortLine)];
    return std::string(text, leanobj::RewriteVertexLine(line, scale, text));
  }
  std::unique_ptr<char[]> text(
      new char[leanobj::RewrittenVertexLineRoom(line.size())]);
  return std::string(text.get(),
                     leanobj::RewriteVertexLine(line, scale, text.get()));
}
