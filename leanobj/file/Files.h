// The file handling: opening the input, deciding how an output path gets
// its new content, and the sinks that take the output bytes (a new file
// that replaces the output, the output opened as it is, a chain of blocks
// in memory).
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace leanobj {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Opened untranslated: line ends are handled by the line splitter, the same
// way on every platform (a Windows text-mode read would also stop at the
// byte 0x1A). Null when it cannot be opened.
FilePtr OpenInput(const char* path);

// Reads the rest of `file` and drops it; false when a read fails.
bool ReadToEnd(std::FILE* file);

// Where output bytes go. Write reports false once anything has failed.
class ByteSink {
 public:
  virtual bool Write(const char* bytes, std::size_t count) = 0;

 protected:
  ~ByteSink() = default;
};

// How an output path gets its new content.
enum class OutputWay {
  kReplace,  // a new file beside it, renamed over it when complete
  kInPlace,  // opened and truncated as it is: not a regular file, hard
             // linked, someone else's, or no new file can be made beside it
  kRefuse,   // a folder, a null path, or a file that cannot be written
};

struct OutputPlan {
  OutputWay way = OutputWay::kInPlace;
  std::string target;  // the file to replace: a symbolic link's destination
  bool keep_mode = false;  // an existing file's permissions go to the new one
  unsigned mode = 0;
  unsigned group = 0;
};

OutputPlan PlanOutput(const char* path);

// An output file written front to back in the caller's blocks (the stream
// itself buffers nothing). Close reports whether every byte reached the
// system and the file closed cleanly.
class OutputFile final : public ByteSink {
 public:
  bool Open(const char* path);  // created or truncated, as it is
  bool Write(const char* bytes, std::size_t count) override;
  bool Close();
  bool is_open() const { return file_ != nullptr; }

 private:
  friend class ReplacingFile;
  bool Adopt(std::FILE* file);
  FilePtr file_;
  bool ok_ = false;
};

// A new file beside the plan's target, created exclusively (never over an
// existing file) with a name that starts with the target's own. Commit
// renames it over the target; until then the target is untouched, and a
// file not committed is removed.
class ReplacingFile final : public ByteSink {
 public:
  ~ReplacingFile();
  bool Create(const OutputPlan& plan);  // false: none can be made there
  bool Write(const char* bytes, std::size_t count) override;
  bool Commit();
  const std::string& path() const { return path_; }

 private:
  void Discard();
  OutputFile file_;
  std::string path_;
  std::string target_;
};

// The output held in memory, in blocks of a fixed size (never one block for
// the whole model: a 32-bit address space is too fragmented for that), until
// it can be written where it must be written in place.
class BlockChain final : public ByteSink {
 public:
  static constexpr std::size_t kBlockSize = std::size_t(4) << 20;
  // Throws std::bad_alloc when memory runs out.
  bool Write(const char* bytes, std::size_t count) override;
  bool WriteTo(ByteSink& sink) const;

 private:
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::size_t used_in_last_ = kBlockSize;
};

}  // namespace leanobj
