#include "Files.h"

#include <cerrno>
#include <cstring>
#include <new>

#include "FilesPlatform.h"

namespace leanobj {

FilePtr StreamOver(int fd, const char* mode) {
  if (fd < 0) return nullptr;
  FilePtr file(files::StreamOf(fd, mode));
  if (!file) files::CloseDescriptor(fd);
  return file;
}

FilePtr OpenInput(const char* path, FileIdentity* identity,
                  const FileIdentity* expected) {
  if (path == nullptr) return nullptr;
  const int fd = files::OpenForReading(path, expected != nullptr);
  if (fd < 0) return nullptr;
  FileIdentity found;
  const bool not_a_folder = files::Identify(fd, found);
  if (!not_a_folder ||
      (expected != nullptr && (!(found == *expected) || !files::Block(fd)))) {
    files::CloseDescriptor(fd);
    // A folder opens, but is no input.
    if (!not_a_folder) errno = EISDIR;
    return nullptr;
  }
  FilePtr file = StreamOver(fd, "rb");
  if (!file) return nullptr;
  std::setvbuf(file.get(), nullptr, _IONBF, 0);
  if (identity != nullptr) *identity = found;
  return file;
}

std::size_t ReadBlock(std::FILE* file, char* to, std::size_t size) {
  std::size_t got = 0;
  for (;;) {
    got += std::fread(to + got, 1, size - got, file);
    if (got == size || std::ferror(file) == 0 || errno != EINTR) return got;
    std::clearerr(file);
  }
}

bool ReadToEnd(std::FILE* file) {
  std::unique_ptr<char[]> block(new (std::nothrow) char[kFileBlockSize]);
  if (!block) return false;
  while (ReadBlock(file, block.get(), kFileBlockSize) == kFileBlockSize) {
  }
  return std::ferror(file) == 0;
}

bool OutputFile::Adopt(int descriptor) {
  return Take(StreamOver(descriptor, "wb").release(), false);
}

bool OutputFile::AdoptNewFile(int descriptor) {
  return Take(StreamOver(descriptor, "wb").release(), true);
}

bool OutputFile::Fails(Step step) {
  failure_ = FailedAt(step);
  ok_ = false;
  return false;
}

bool OutputFile::Take(std::FILE* file, bool new_file) {
  file_.reset(file);
  ok_ = file != nullptr;
  failure_ = ok_ ? Outcome() : FailedAt(Step::kCreate);
  // The caller hands over large blocks; the stream needs no buffer.
  if (ok_) std::setvbuf(file, nullptr, _IONBF, 0);
  write_signal_ = !ok_       ? 0
                  : new_file ? files::SignalOfFileWrites()
                             : files::SignalOfWrites(fileno(file));
  return ok_;
}

void OutputFile::StartWritebackAsWritten() {
  if (file_ != nullptr) writeback_ = Writeback::kAsked;
}

bool OutputFile::WriteAll(const char* bytes, std::size_t count) {
  const files::WriteSignalGuard guard(write_signal_);
  for (;;) {
    const std::size_t put = std::fwrite(bytes, 1, count, file_.get());
    bytes += put;
    count -= put;
    if (count == 0) return true;
    // A signal cut the write short: the rest is written on.
    if (std::ferror(file_.get()) == 0 || errno != EINTR) return false;
    std::clearerr(file_.get());
  }
}

bool OutputFile::Write(const char* bytes, std::size_t count) {
  if (ok_ && count != 0 && !WriteAll(bytes, count)) Fails(Step::kWrite);
  written_ += count;
  if (writeback_ != Writeback::kNone && ok_ &&
      written_ - writeback_started_ >= kWritebackStep)
    HandWrittenToDisk();
  return ok_;
}

void OutputFile::HandWrittenToDisk() {
  if (writeback_ == Writeback::kAsked)
    writeback_ = files::FlushesAtRenameOver(file_.get()) ? Writeback::kStarted
                                                         : Writeback::kNone;
  if (writeback_ == Writeback::kStarted && written_ != writeback_started_) {
    files::StartWriteback(file_.get(), writeback_started_,
                          written_ - writeback_started_);
    writeback_started_ = written_;
  }
}

bool OutputFile::Reserve(std::uint64_t size) {
  if (!ok_) return false;
  // Beyond the file size limit EFBIG, not the host's end.
  const files::WriteSignalGuard guard(write_signal_);
  return files::ReserveRoom(fileno(file_.get()), size) || Fails(Step::kWrite);
}

bool OutputFile::CutHere() {
  if (!ok_) return false;
  if (std::fflush(file_.get()) != 0) return Fails(Step::kWrite);
  return files::CutAt(fileno(file_.get()), written_) || Fails(Step::kWrite);
}

bool OutputFile::Close() {
  if (!file_) return false;
  // The rest too (all of a file shorter than a step): the commit exchanges
  // names, at which these file systems write nothing out, so a crash soon
  // after could leave the output empty where a rename over it would not.
  if (writeback_ != Writeback::kNone && ok_) HandWrittenToDisk();
  // Closing can report what an earlier write left pending (a full disk).
  if (std::fclose(file_.release()) != 0 && ok_) Fails(Step::kClose);
  return ok_;
}

bool BlockChain::Write(const char* bytes, std::size_t count) {
  while (count != 0) {
    if (used_in_last_ == kBlockSize) {
      std::unique_ptr<char[]> block(new char[kBlockSize]);
      blocks_.push_back(std::move(block));
      used_in_last_ = 0;
    }
    std::size_t part = kBlockSize - used_in_last_;
    if (part > count) part = count;
    std::memcpy(blocks_.back().get() + used_in_last_, bytes, part);
    used_in_last_ += part;
    bytes += part;
    count -= part;
  }
  return true;
}

bool BlockChain::WriteTo(ByteSink& sink) const {
  for (std::size_t i = 0; i < blocks_.size(); ++i) {
    const std::size_t size =
        i + 1 == blocks_.size() ? used_in_last_ : kBlockSize;
    if (!sink.Write(blocks_[i].get(), size)) return false;
  }
  return true;
}

bool HeldOutput::Write(const char* bytes, std::size_t count) {
  const std::uint64_t held = size_;
  size_ += count;
  if (held < kInMemory) {
    const std::size_t room = kInMemory - static_cast<std::size_t>(held);
    const std::size_t part = count < room ? count : room;
    head_.Write(bytes, part);
    bytes += part;
    count -= part;
  }
  if (count == 0) return true;
  if (!spill_tried_) {
    spill_tried_ = true;
    spill_ = StreamOver(files::OpenSpillFile(), "w+b");
    if (spill_) {
      // Unbuffered: a write that fails then says that none of its bytes
      // count, where a buffered one would not say which got in.
      spilling_ = std::setvbuf(spill_.get(), nullptr, _IONBF, 0) == 0;
      spill_signal_ = files::SignalOfFileWrites();
    }
  }
  if (spilling_ && Spill(bytes, count)) {
    in_spill_ += count;
    return true;
  }
  // The temporary file holds what it took whole; these bytes, and every
  // later one, follow it in memory.
  spilling_ = false;
  return tail_.Write(bytes, count);
}

bool HeldOutput::Spill(const char* bytes, std::size_t count) {
  const files::WriteSignalGuard guard(spill_signal_);
  std::FILE* file = spill_.get();
  for (std::size_t put = 0;;) {
    put += std::fwrite(bytes + put, 1, count - put, file);
    if (put == count) return true;
    // A signal cut the write short: the rest is written on.
    if (std::ferror(file) == 0 || errno != EINTR) return false;
    std::clearerr(file);
  }
}

bool HeldOutput::ReadSpill(ByteSink* sink) {
  if (std::fseek(spill_.get(), 0, SEEK_SET) != 0) {
    error_ = errno;
    return false;
  }
  for (std::uint64_t left = in_spill_; left != 0;) {
    const std::size_t want =
        left < kFileBlockSize ? static_cast<std::size_t>(left) : kFileBlockSize;
    const std::size_t got = ReadBlock(spill_.get(), block_.get(), want);
    if (got != want) {
      // Short without an error: no reason the system names.
      error_ = std::ferror(spill_.get()) != 0 ? errno : 0;
      return false;
    }
    if (sink != nullptr && !sink->Write(block_.get(), got)) return false;
    left -= got;
  }
  return true;
}

bool HeldOutput::Finish() {
  if (finished_) return true;
  if (in_spill_ != 0) {
    block_.reset(new (std::nothrow) char[kFileBlockSize]);
    if (!block_) {
      error_ = ENOMEM;
      return false;
    }
    // Read back once before the output is touched: a temporary file that
    // cannot be read fails here, not after the first bytes have landed.
    if (!ReadSpill(nullptr)) return false;
  }
  return finished_ = true;
}

bool HeldOutput::WriteTo(ByteSink& sink) {
  return Finish() && head_.WriteTo(sink) &&
         (in_spill_ == 0 || ReadSpill(&sink)) && tail_.WriteTo(sink);
}

}  // namespace leanobj
