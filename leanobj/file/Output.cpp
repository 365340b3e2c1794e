#include "Output.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <string>

#include "OutputPlatform.h"

namespace leanobj {
namespace output {

namespace {

// Eight hex digits that differ from call to call and process to process,
// so that names others have taken are not tried again in the same order.
std::string RandomPart(int process) {
  static_assert(sizeof(unsigned long long) >= 8, "");
  static std::atomic<unsigned long long> counter{0};
  unsigned long long x =
      static_cast<unsigned long long>(std::chrono::high_resolution_clock::now()
                                          .time_since_epoch()
                                          .count()) ^
      (static_cast<unsigned long long>(process) << 32) ^
      (counter.fetch_add(1, std::memory_order_relaxed) *
       0x9E3779B97F4A7C15ull) ^
      static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(&x));
  // splitmix64's finaliser: every input bit reaches every output bit.
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBull;
  x ^= x >> 31;
  static const char kHex[] = "0123456789abcdef";
  std::string text(8, '0');
  for (char& digit : text) {
    digit = kHex[x & 15];
    x >>= 4;
  }
  return text;
}

}  // namespace

std::string NewFileName(const std::string& name, std::size_t longest) {
  const int process = ProcessId();
  const std::string suffix =
      kNewFileTag + std::to_string(process) + "-" + RandomPart(process);
  if (longest <= suffix.size()) return "";
  std::size_t keep = longest - suffix.size();
  if (keep >= name.size()) return name + suffix;
  keep = CharacterStart(name, keep);
  if (keep == 0) return "";
  return name.substr(0, keep) + suffix;
}

namespace {

bool IsContinuation(char byte) {
  return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

// The bytes of the UTF-8 character that `lead` begins; 1 for a byte that
// begins none.
std::size_t SequenceLength(char lead) {
  const auto byte = static_cast<unsigned char>(lead);
  return byte >= 0xF0 && byte <= 0xF7   ? 4
         : byte >= 0xE0 && byte <= 0xEF ? 3
         : byte >= 0xC0 && byte <= 0xDF ? 2
                                        : 1;
}

}  // namespace

std::size_t Utf8CharacterStart(const std::string& text, std::size_t at) {
  if (at >= text.size()) return at;
  // Back over at most three continuation bytes, to a lead byte whose
  // character reaches `at`. Anything else is no UTF-8 (the system takes
  // names as bytes: Latin-1's "\xA9\xB0" is a name too): cut where asked.
  std::size_t start = at;
  while (start > 0 && at - start < 3 && IsContinuation(text[start])) --start;
  return !IsContinuation(text[start]) &&
                 SequenceLength(text[start]) > at - start
             ? start
             : at;
}

std::string NextNewFileName(NewFileNames* names, const std::string& name,
                            std::size_t longest) {
  return names != nullptr ? names->Next(name, longest)
                          : NewFileName(name, longest);
}

bool CopyInto(int from, const Target& target) {
  const FilePtr source = StreamOver(from, "rb");
  std::unique_ptr<char[]> block(new (std::nothrow) char[kFileBlockSize]);
  OutputFile output;
  if (!source || !block || !output.Adopt(OpenInPlace(target)) ||
      !output.Reserve(SizeOf(source.get())))
    return false;
  for (;;) {
    const std::size_t got =
        ReadBlock(source.get(), block.get(), kFileBlockSize);
    if (got != 0 && !output.Write(block.get(), got)) break;
    if (got < kFileBlockSize) {
      if (std::ferror(source.get()) != 0 || !output.CutHere()) break;
      return output.Close();
    }
  }
  output.Close();
  return false;
}

void NewFileBase::Discard() {
  if (name_.empty()) return;
  if (file_.is_open()) file_.Close();
  RemoveNewFile(target_, name_);
  name_.clear();
}

namespace {

void MarkWritten(const Target& target, OutputReport* report) {
  if (report == nullptr) return;
  report->in_place = true;
  report->target = Identity(target);
}

// A file on disk, or one to be made, gets the whole output once it is
// made and ready to be read back: the source may be reading the very file,
// and a failed source leaves it as it was. Room for all of it is made
// before the first byte is written, so a full disk leaves the old content
// whole too; after that only a failing disk can fail a write.
Outcome WriteWholeInPlace(const Target& target, OutputSource& source,
                          OutputReport* report) {
  HeldOutput held;
  const Outcome made = source.WriteTo(held);
  if (!made.done()) return made;
  // All that can fail in reading it back fails here, before the output is
  // opened (or a new one made).
  if (!held.Finish()) return held.failure();
  OutputFile file;
  if (!file.Adopt(OpenInPlace(target))) return FailedAt(Step::kCreate);
  bool written = file.Reserve(held.size());
  if (written) {
    MarkWritten(target, report);
    written = held.WriteTo(file) && file.CutHere();
  }
  if (file.Close() && written) return Outcome();
  const Outcome failure =
      file.failure().done() ? held.failure() : file.failure();
  if (!target.exists) RemoveCreated(target);
  return failure;
}

// A device or FIFO has no content to keep, and is not the input: it gets
// the bytes as they are made.
Outcome WriteAsMade(const Target& target, OutputSource& source,
                    OutputReport* report) {
  OutputFile file;
  if (!file.Adopt(OpenInPlace(target))) return FailedAt(Step::kCreate);
  MarkWritten(target, report);
  const Outcome made = source.WriteTo(file);
  const bool closed = file.Close();
  if (!made.done()) return made;
  return closed ? Outcome() : file.failure();
}

// The new file gets the content, then takes the output's place.
Outcome WriteAndCommit(NewFile& file, OutputSource& source) {
  const Outcome made = source.WriteTo(file.sink());
  if (!made.done()) return made;
  if (file.Commit()) return Outcome();
  // The new file's own write or close, or else putting it in place.
  const Outcome failure = file.sink().failure();
  return failure.done() ? FailedAt(Step::kRename) : failure;
}

}  // namespace
}  // namespace output

Outcome WriteOutput(const char* path, OutputSource& source,
                    const OutputOptions& options, OutputReport* report) {
  using namespace output;
  Target target;
  if (!Examine(path, target)) return FailedAt(Step::kExamine);
  Way way = WayFor(target);
  if (way == Way::kRefuse) return FailedAt(Step::kExamine);
  if (way == Way::kReplace && options.force_in_place) way = Way::kWholeInPlace;
  if (way == Way::kReplace) {
    const std::unique_ptr<NewFile> file = MakeNewFile(target, options);
    switch (file->Create()) {
      case NewFile::Created::kYes:
        return WriteAndCommit(*file, source);
      case NewFile::Created::kNo:
        return FailedAt(Step::kCreate);
      case NewFile::Created::kHindered:
        way = WayFor(target, file->hindrance());
        if (way == Way::kRefuse) return FailedAt(Step::kCreate);
        break;
    }
  }
  return way == Way::kAsMade ? WriteAsMade(target, source, report)
                             : WriteWholeInPlace(target, source, report);
}

}  // namespace leanobj
