// How an output path gets its new content, from the first look at it to the
// last rename: the one way every writer (the streaming rescale, the store's
// writer) goes.
//
// An existing regular file of the caller's own, with one name, is replaced:
// the content goes into a new file beside it, created for the caller alone
// and given the old file's group, extended attributes (ACLs among them) and
// mode before a byte is written, and renamed over the output only once it
// is complete. Until then the output is untouched, and a new file that is
// not committed is removed. A brand-new output is made the same way.
//
// The output is written in place (opened and truncated as it is) only where
// a replacement would change what the caller relies on: a device or FIFO,
// a file with several names, another user's file, metadata that cannot be
// carried over, or a folder in which no file may be created while the file
// itself may be written. Never as a reaction to an error: a folder that is
// full, out of inodes or quota, read-only or failing refuses the output.
#pragma once

#include "Files.h"

namespace leanobj {

enum class SourceResult {
  kDone,          // every byte made and taken
  kSourceFailed,  // the source itself failed (its input could not be read)
  kSinkFailed,    // the sink refused a byte
};

// What makes an output's bytes; asked at most once.
class OutputSource {
 public:
  virtual SourceResult WriteTo(ByteSink& sink) = 0;

 protected:
  ~OutputSource() = default;
};

enum class OutputResult {
  kWritten,
  kRefused,       // the output cannot be written: the source was not asked
  kSourceFailed,  // the output is as it was
  kFailed,        // the output could not be written whole; as it was
                  // unless it had to be written in place
};

struct OutputOptions {
  // Write in place even where the output could be replaced.
  bool force_in_place = false;
};

// What became of the output, for a caller that must know whether the file
// it reads from was the one written in place.
struct OutputReport {
  bool in_place = false;
  FileIdentity target;  // the file written in place, where it can be told
};

OutputResult WriteOutput(const char* path, OutputSource& source,
                         const OutputOptions& options,
                         OutputReport* report = nullptr);

}  // namespace leanobj
