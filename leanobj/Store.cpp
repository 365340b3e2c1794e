#include "Store.h"

#include <cstdio>
#include <memory>
#include <mutex>

#include "ByteBuffer.h"
#include "LeanOBJ.h"
#include "file/Output.h"
#include "line/VertexLine.h"

namespace leanobj {

std::mutex store_mutex;

namespace {

// The store reads and writes in blocks of this size: one system call per
// block, not per line.
constexpr std::size_t kIoBlockSize = std::size_t(1) << 20;

void ReleaseStore() { std::vector<std::string>().swap(inOBJ); }

// Every stored line and its line end, gathered into large blocks.
bool WriteStore(ByteSink& sink, LineEnds ends) {
  const std::string_view line_end = LineEndText(ends);
  ByteBuffer block;
  block.Grow(kIoBlockSize);
  for (const std::string& line : inOBJ) {
    if (block.size() + line.size() + line_end.size() > kIoBlockSize &&
        block.size() != 0) {
      if (!sink.Write(block.data(), block.size())) return false;
      block.clear();
    }
    if (line.size() + line_end.size() > kIoBlockSize) {
      // A line longer than a block goes as it is.
      if (!sink.Write(line.data(), line.size())) return false;
    } else {
      block.Append(line.data(), line.size());
    }
    block.Append(line_end.data(), line_end.size());
  }
  return sink.Write(block.data(), block.size());
}

}  // namespace

bool ReadOBJ(const char* path, float scale, LineEnds ends,
             const FileIdentity* expected) {
  inOBJ.clear();
  try {
    FilePtr file = OpenInput(path, nullptr, expected);
    if (!file) return false;
    std::unique_ptr<char[]> block(new char[kIoBlockSize]);

    inOBJ.emplace_back(kHeaderLine);
    LineSplitter splitter(ends);
    auto store_line = [scale](std::string_view line) {
      if (IsVertexLine(line))
        inOBJ.push_back(LeanRewriteVertexLine(line, scale));
      else
        inOBJ.emplace_back(line);
    };
    for (;;) {
      const std::size_t got = ReadBlock(file.get(), block.get(), kIoBlockSize);
      if (got == 0) break;
      splitter.Feed(std::string_view(block.get(), got), store_line);
      if (got < kIoBlockSize) break;
    }
    // A read error part way must not pass for a short model.
    if (std::ferror(file.get())) {
      ReleaseStore();
      return false;
    }
    splitter.Finish(store_line);
    return true;
  } catch (...) {
    ReleaseStore();
    return false;
  }
}

namespace {

class StoredModel final : public OutputSource {
 public:
  explicit StoredModel(LineEnds ends) : ends_(ends) {}
  Outcome WriteTo(ByteSink& sink) override {
    return WriteStore(sink, ends_) ? Outcome() : sink.failure();
  }

 private:
  LineEnds ends_;
};

}  // namespace

bool WriteOBJ(const char* path, LineEnds ends) {
  if (inOBJ.empty()) return false;
  try {
    StoredModel model(ends);
    if (!WriteOutput(path, model, OutputOptions()).done()) return false;
    inOBJ.clear();
    return true;
  } catch (...) {
    // Only the block can fail to be had: the lines go, memory comes back.
    ReleaseStore();
    return false;
  }
}

}  // namespace leanobj
