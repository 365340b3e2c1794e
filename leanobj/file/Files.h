// The file handling's building blocks: opening the input, the output file
// written as it is, and the sinks that take output bytes (a file, a chain
// of blocks in memory). How an output path gets its content is Output.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "../Outcome.h"

namespace leanobj {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Which file an open stream reads: the same file however it was reached.
struct FileIdentity {
  unsigned long long device = 0;
  unsigned long long inode = 0;
  bool regular = false;         // a file on disk, which can be read again
  unsigned long long size = 0;  // a file on disk's size when it was opened
  bool operator==(const FileIdentity& other) const {
    // The kind too: a FIFO made in a removed file's place may get its
    // inode number.
    return device == other.device && inode == other.inode &&
           regular == other.regular;
  }
};

// Opened untranslated (line ends are the line splitter's business, and a
// Windows text-mode read would stop at the byte 0x1A), close-on-exec (not
// inherited by a process the host starts meanwhile), and without a stream
// buffer: reads go in large blocks straight into the caller's memory. Null
// when it cannot be opened, or is a folder. `identity`, when given, says
// what was opened. With `expected`, only that file is opened (and a FIFO
// put in its place meanwhile does not make the open wait for a writer).
FilePtr OpenInput(const char* path, FileIdentity* identity = nullptr,
                  const FileIdentity* expected = nullptr);

// The stream over an open descriptor, which it then owns; null (and the
// descriptor closed) when it is -1 or no stream can be had.
FilePtr StreamOver(int descriptor, const char* mode);

// fread, read on where a signal cut a read short (a handler installed
// without SA_RESTART). Fewer than `size` bytes: the end, or ferror(file).
std::size_t ReadBlock(std::FILE* file, char* to, std::size_t size);

// The size of the file open as `file`; 0 when it cannot be told.
std::uint64_t SizeOf(std::FILE* file);

// The offset `input` reads at, false when it cannot be told; and a seek
// there, from the start: for reading a run of a long line a second time.
bool TellFile(std::FILE* input, std::int64_t& offset);
bool SeekFile(std::FILE* input, std::int64_t offset);

// Reads the rest of `file` and drops it; false when a read fails.
bool ReadToEnd(std::FILE* file);

// Removes the file `path`, never a folder, in every build (remove() on
// Unix also takes an empty folder, where the Windows one refuses it);
// false, errno set, when it cannot.
bool RemoveFile(const char* path);

// Where output bytes go. Write reports false once anything has failed;
// failure() then says which step and why.
class ByteSink {
 public:
  virtual bool Write(const char* bytes, std::size_t count) = 0;
  virtual Outcome failure() const { return Outcome{Step::kWrite, 0}; }

 protected:
  ~ByteSink() = default;
};

// An output file written front to back in the caller's blocks (the stream
// itself buffers nothing). Close reports whether every byte reached the
// system and the file closed cleanly.
class OutputFile final : public ByteSink {
 public:
  bool Adopt(int descriptor);  // an open descriptor, written where it stands
  // The same for a regular file this call created: its kind is not asked.
  bool AdoptNewFile(int descriptor);
  bool Write(const char* bytes, std::size_t count) override;
  bool Close();
  bool is_open() const { return file_ != nullptr; }
  Outcome failure() const override { return failure_; }
  // For a new file that then takes the place of another: on a file system
  // that writes a file out at a rename over another (ext4, btrfs), the
  // system is asked to start writing it to disk each kWritebackStep bytes
  // as they are written, and the rest at the close (Linux), without
  // waiting. So the disk works while the rescale does, and the new file is
  // on its way to disk when it takes the old one's place, as a rename over
  // it would have it, though the commit exchanges names.
  void StartWritebackAsWritten();
  // For a file on disk written in place: makes room for `size` bytes from
  // its start before the first byte is written, so that a full disk (or
  // quota, or the process's file size limit: EFBIG) refuses the write while
  // the old content is still whole. Where the system can, the file keeps
  // its length meanwhile (Linux: FALLOC_FL_KEEP_SIZE), so that a host
  // killed part way leaves only the bytes written changed; where it cannot
  // allocate at all (ramfs, NFSv3, many FUSE file systems), the file is
  // grown past its old end by writing zeros, and cut back to its old length
  // when that fails. False only when the room cannot be had.
  bool Reserve(std::uint64_t size);
  // Ends the file where the writing ended (it began at the start): an old
  // content longer than the new goes.
  bool CutHere();

 private:
  bool Take(std::FILE* file, bool new_file);
  bool WriteAll(const char* bytes, std::size_t count);
  // Starts the writeback of what is written and not yet handed to the disk.
  void HandWrittenToDisk();
  // Records the step that failed, with errno as the failed call left it.
  bool Fails(Step step);
  FilePtr file_;
  bool ok_ = false;
  Outcome failure_{Step::kCreate, 0};  // until a file is adopted
  // The signal a write may raise (SIGPIPE for a pipe whose reader left,
  // SIGXFSZ beyond the file size limit), kept from the host; or 0.
  int write_signal_ = 0;
  // kAsked until the first step is written, when the file system decides.
  enum class Writeback { kNone, kAsked, kStarted };
  Writeback writeback_ = Writeback::kNone;
  std::uint64_t written_ = 0;            // bytes written so far
  std::uint64_t writeback_started_ = 0;  // bytes handed to the disk so far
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

// The output held until it can be written where it must be written in
// place: the first kInMemory bytes in memory, the rest in an unnamed
// temporary file (private to the caller, gone when closed), so that a model
// of any size costs a bounded amount of memory, in a 32-bit host too. Where
// no temporary file can be had, or it takes no more (a full TMPDIR, a file
// size limit, a failing disk), the rest is held in memory after what it
// holds.
class HeldOutput final : public ByteSink {
 public:
  static constexpr std::size_t kInMemory = 2 * BlockChain::kBlockSize;
  // Always true: throws std::bad_alloc when memory runs out.
  bool Write(const char* bytes, std::size_t count) override;
  // Makes every byte held ready to be written out before the output is
  // touched: the temporary file rewound and read back through once, the
  // block it is read with allocated. False (failure() says why) when it
  // cannot be.
  bool Finish();
  // Every byte held, in order (Finish first, if it was not called); false
  // when the sink, Finish or a read back fails.
  bool WriteTo(ByteSink& sink);
  std::uint64_t size() const { return size_; }
  Outcome failure() const override { return Outcome{Step::kWrite, error_}; }

 private:
  bool Spill(const char* bytes, std::size_t count);
  // The temporary file's bytes from its start, to `sink` or (null) only
  // read; false, with error_ set, when a read fails.
  bool ReadSpill(ByteSink* sink);
  int error_ = 0;    // why Finish or a read back failed
  BlockChain head_;  // the first kInMemory bytes
  FilePtr spill_;    // then these, each write whole (unbuffered)
  std::uint64_t in_spill_ = 0;
  BlockChain tail_;        // then these, once the temporary file took no more
  bool spilling_ = false;  // the temporary file takes the bytes after head_
  bool spill_tried_ = false;
  int spill_signal_ = 0;           // as OutputFile's write signal
  std::unique_ptr<char[]> block_;  // the read back's, once Finish has it
  bool finished_ = false;
  std::uint64_t size_ = 0;
};

// The file handling's own block size for copying and draining: one system
// call per block. Always on the heap: the host's thread may have a small
// stack.
inline constexpr std::size_t kFileBlockSize = std::size_t(1) << 20;

// How much of a new file is written before its writeback is started: one
// system call per MiB, and runs of a MiB for the disk.
inline constexpr std::uint64_t kWritebackStep = std::uint64_t(1) << 20;

}  // namespace leanobj
