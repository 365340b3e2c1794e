// How an output path gets its new content, from the first look at it to the
// last rename: the one way every writer (the streaming rescale, the store's
// writer) goes.
//
// An existing regular file of the caller's own, with one name, is replaced:
// the content goes into a new file beside it, created for the caller alone
// and given the old file's group, flags and extended attributes before a
// byte is written and its access list and mode only once it is complete,
// then renamed over the output. Until then the output is untouched, and a
// new file that is not committed is removed. A brand-new output is made the
// same way, and put in place only while its name is still free.
//
// The output is written in place only where a replacement would change
// what the caller relies on: a device or FIFO, a file with several names,
// another user's file, metadata that cannot be carried over, a folder in
// which no file may be created (or none removed) while the file itself may
// be written, or a descriptor of the host's reached through /proc. Never as
// a reaction to an error: a folder that is full, out of inodes or quota,
// read-only or failing refuses the output. A file on disk written in place
// gets the whole output at once, made first, with room for it made before
// the first byte: a failed source or a full disk leaves it as it was, and
// everything else that can fail (reading back what was held, making room)
// fails before the first byte too. A host killed while it is written leaves
// the new bytes written so far over the old ones.
#pragma once

#include <cstddef>
#include <string>

#include "Files.h"

namespace leanobj {

// What makes an output's bytes; asked at most once.
class OutputSource {
 public:
  // Done, its own failure (a read), or the sink's failure.
  virtual Outcome WriteTo(ByteSink& sink) = 0;

 protected:
  ~OutputSource() = default;
};

// Where the new file beside an output gets its name: a test's namer picks
// names it can take beforehand or that the file system refuses.
class NewFileNames {
 public:
  // The next name to try for a new file beside `output_name`, meant to be
  // at most `longest` bytes; "" when none fits.
  virtual std::string Next(const std::string& output_name,
                           std::size_t longest) = 0;

 protected:
  ~NewFileNames() = default;
};

struct OutputOptions {
  // Write in place even where the output could be replaced.
  bool force_in_place = false;
  // Null: the output's name, the process and a random part.
  NewFileNames* new_file_names = nullptr;
};

// What became of the output, for a caller that must know whether the file
// it reads from was the one written in place.
struct OutputReport {
  bool in_place = false;
  FileIdentity target;  // the file written in place, where it can be told
};

// Done, or the step that failed and why: the source's own failure (the
// output is as it was), the output refused as found or not made (the
// source was not asked, or its bytes not taken), or a write, close or
// rename that failed (the output as it was, unless it had to be written in
// place).
Outcome WriteOutput(const char* path, OutputSource& source,
                    const OutputOptions& options,
                    OutputReport* report = nullptr);

}  // namespace leanobj
