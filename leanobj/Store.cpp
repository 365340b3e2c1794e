#include "Store.h"

#include <cstdio>
#include <memory>
#include <mutex>

#include "ByteBuffer.h"
#include "file/Output.h"
#include "line/VertexLine.h"

namespace leanobj {

std::mutex store_mutex;

namespace {

// The store reads and writes in blocks of this size: one system call per
// block, not per line.
constexpr std::size_t kIoBlockSize = std::size_t(1) << 20;

void Release(LineStore& store) { LineStore().swap(store); }

// Every stored line and its line end, gathered into large blocks.
bool WriteStore(const LineStore& store, ByteSink& sink, LineEnds ends) {
  const std::string_view line_end = LineEndText(ends);
  ByteBuffer block;
  block.Grow(kIoBlockSize);
  for (const std::string& line : store) {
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

bool ReadOBJ(LineStore& store, const char* path, float scale, LineEnds ends,
             const FileIdentity* expected) {
  store.clear();
  try {
    FilePtr file = OpenInput(path, nullptr, expected);
    if (!file) return false;
    std::unique_ptr<char[]> block(new char[kIoBlockSize]);

    store.emplace_back(kHeaderLine);
    LineSplitter splitter(ends);
    auto store_line = [&store, scale](std::string_view line) {
      if (IsVertexLine(line))
        store.push_back(RewrittenVertexLine(line, scale));
      else
        store.emplace_back(line);
    };
    for (;;) {
      const std::size_t got = ReadBlock(file.get(), block.get(), kIoBlockSize);
      if (got == 0) break;
      splitter.Feed(std::string_view(block.get(), got), store_line);
      if (got < kIoBlockSize) break;
    }
    // A read error part way must not pass for a short model.
    if (std::ferror(file.get())) {
      Release(store);
      return false;
    }
    splitter.Finish(store_line);
    return true;
  } catch (...) {
    Release(store);
    return false;
  }
}

namespace {

class StoredModel final : public OutputSource {
 public:
  StoredModel(const LineStore& store, LineEnds ends)
      : store_(store), ends_(ends) {}
  Outcome WriteTo(ByteSink& sink) override {
    return WriteStore(store_, sink, ends_) ? Outcome() : sink.failure();
  }

 private:
  const LineStore& store_;
  LineEnds ends_;
};

}  // namespace

bool WriteOBJ(LineStore& store, const char* path, LineEnds ends) {
  if (store.empty()) return false;
  try {
    StoredModel model(store, ends);
    if (!WriteOutput(path, model, OutputOptions()).done()) return false;
    store.clear();
    return true;
  } catch (...) {
    // Only the block can fail to be had: the lines go, memory comes back.
    Release(store);
    return false;
  }
}

}  // namespace leanobj
