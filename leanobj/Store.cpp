#include "Store.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>

#include "ByteBuffer.h"
#include "LeanOBJ.h"
#include "file/Output.h"
#include "line/VertexLine.h"

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace leanobj {

std::mutex store_mutex;

namespace {

// The store reads and writes in blocks of this size: one system call per
// block, not per line.
constexpr std::size_t kIoBlockSize = std::size_t(1) << 20;

// The size of an opened file, or -1 when it cannot be told (a pipe, a file
// beyond the range of long). Returns false only when the file cannot be
// put back at its start, since reading on would then lose lines.
bool TellFileSize(std::FILE* file, long& size) {
  size = -1;
  if (std::fseek(file, 0, SEEK_END) != 0) return true;
  size = std::ftell(file);
  return std::fseek(file, 0, SEEK_SET) == 0;
}

// A guess at the line count from the first block, so the store is sized
// once instead of being copied as it doubles. Reserved but unused capacity
// is never touched, so it costs address space, not memory.
std::size_t EstimateLineCount(long file_size, std::string_view first_block) {
  if (file_size <= 0 || first_block.empty()) return 0;
  std::size_t lines = 1;
  for (const char c : first_block) lines += c == '\n';
  const double per_byte =
      static_cast<double>(lines) / static_cast<double>(first_block.size());
  const double estimate = per_byte * static_cast<double>(file_size) * 1.1 + 16;
  const double most = static_cast<double>(file_size) + 2;  // lines >= 1 byte
  return static_cast<std::size_t>(estimate < most ? estimate : most);
}

// The store of a large model spans hundreds of megabytes that are written
// once, front to back; large pages cut the page faults of filling it by a
// factor of 512. Only a hint, and only where the system takes it.
void AdviseHugePages(void* start, std::size_t size) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t kHugePage = std::uintptr_t(2) << 20;
  if (size < 4 * kHugePage) return;
  const auto begin = (reinterpret_cast<std::uintptr_t>(start) + kHugePage - 1) &
                     ~(kHugePage - 1);
  const auto end =
      (reinterpret_cast<std::uintptr_t>(start) + size) & ~(kHugePage - 1);
  if (end > begin)
    madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)start;
  (void)size;
#endif
}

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
    long file_size = -1;
    if (!TellFileSize(file.get(), file_size)) return false;
    std::unique_ptr<char[]> block(new char[kIoBlockSize]);

    inOBJ.emplace_back(kHeaderLine);
    LineSplitter splitter(ends);
    auto store_line = [scale](std::string_view line) {
      if (IsVertexLine(line))
        inOBJ.push_back(LeanRewriteVertexLine(line, scale));
      else
        inOBJ.emplace_back(line);
    };
    bool first = true;
    for (;;) {
      const std::size_t got =
          std::fread(block.get(), 1, kIoBlockSize, file.get());
      if (got == 0) break;
      const std::string_view data(block.get(), got);
      if (first) {
        first = false;
        try {
          inOBJ.reserve(EstimateLineCount(file_size, data));
          AdviseHugePages(inOBJ.data(), inOBJ.capacity() * sizeof(std::string));
        } catch (const std::exception&) {
          // Only a guess: without it the store grows as it goes.
        }
      }
      splitter.Feed(data, store_line);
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
  SourceResult WriteTo(ByteSink& sink) override {
    return WriteStore(sink, ends_) ? SourceResult::kDone
                                   : SourceResult::kSinkFailed;
  }

 private:
  LineEnds ends_;
};

}  // namespace

bool WriteOBJ(const char* path, LineEnds ends) {
  if (inOBJ.empty()) return false;
  try {
    StoredModel model(ends);
    if (WriteOutput(path, model, OutputOptions()) != OutputResult::kWritten)
      return false;
    inOBJ.clear();
    return true;
  } catch (...) {
    // Only the block can fail to be had: the lines go, memory comes back.
    ReleaseStore();
    return false;
  }
}

}  // namespace leanobj
