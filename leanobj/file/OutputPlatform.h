// The contract each platform's half of the output keeps (OutputPosix.cpp,
// OutputWindows.cpp: one is compiled per build), declared once so that the
// compiler checks both against it: what a target is, how the way is found,
// which way each kind of output goes, how the output is opened in place,
// and how a new file beside it is made, committed and discarded. Output.cpp
// holds what both share and the one path every output takes (WriteOutput).
#pragma once

#include <cerrno>
#include <cstddef>
#include <memory>
#include <string>

#include "Files.h"
#include "Output.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace leanobj {
namespace output {

// How an output is written, as each platform's WayFor decides it.
enum class Way {
  kReplace,       // a new file beside it, renamed over it once complete
  kWholeInPlace,  // a file on disk, or one to be made, written in place,
                  // the whole output made first
  kAsMade,        // a device, FIFO or pipe: the bytes as they are made
  kRefuse,        // not written; errno says why
};

// False, or kRefuse, with errno set to `error`: the reason a refusal gives.
inline bool Refuses(int error) {
  errno = error;
  return false;
}

inline Way RefusedFor(int error) {
  errno = error;
  return Way::kRefuse;
}

// What stood in the way of a new file beside the output, found only when
// one was tried.
enum class Hindrance {
  kNone,
  kFolderTakesNoFile,  // the caller may not create files in the folder
  kCannotCarry,        // a group or attribute a new file cannot be given
  kNoNameFits,         // no new file's name fits beside it (Windows)
};

// A new file's name: as much of the output's name as fits, then this, the
// process and a random part.
inline constexpr const char* kNewFileTag = ".corvalen-";
inline constexpr int kNewFileTries = 100;

#if defined(_WIN32)

// What MoveFileExA, ReplaceFileA and remove can reach (MAX_PATH, less the
// terminating NUL): a new file's path must stay within it.
inline constexpr std::size_t kLongestPath = MAX_PATH - 1;

// The output as planned: the file that gets the content (a symbolic link's
// destination), and what it is.
struct Target {
  // A full path wherever one fits the ANSI calls: ReplaceFileA refuses
  // (Wine's with ERROR_DIRECTORY) a relative path, or one with "/" in it.
  std::string path;
  std::string folder;
  std::string name;
  bool exists = false;
  bool disk_file = false;
  DWORD attributes = 0;
  DWORD links = 1;           // the file's names (hard links)
  bool device = false;       // opens as a device or pipe (NUL, COM1)
  bool dangling = false;     // a link to nothing, which a write creates
  bool beyond_reach = false;  // longer than the ANSI file calls reach
  // An existing file on disk's volume and index, as examined: a file put
  // in its place later is told apart by it.
  FileIdentity identity;
  bool regular() const { return exists && disk_file; }
};

#else

class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() { reset(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// The output as planned: the file that gets the content (a symbolic link's
// destination), and what it is; every later step is relative to its
// folder, held open.
struct Target {
  std::string folder;  // as found: the path the folder was opened by,
                       // from the folder of the link that led there
  std::string name;
  Descriptor folder_fd;  // every later step is relative to it
  bool exists = false;
  // Reached through a link of the system's own (/proc/self/fd/1, what
  // /dev/stdout leads to): its text need not name the file (a pipe, a
  // deleted file) and the host holds the file open, so it is written
  // through the link itself, as open() writes it.
  bool through_link = false;
  struct stat examined {};
  // In a sticky, world-writable folder and belonging neither to the caller
  // nor to the folder's owner: perhaps planted to receive the model.
  bool planted = false;
  int write_refusal = 0;  // why the caller may not write the file, or 0
  bool append_only_folder = false;  // the folder keeps every name it gets
  // An existing regular file, opened for reading while it was examined:
  // its attributes and flags are read from it.
  Descriptor file_fd;
  bool regular() const { return exists && S_ISREG(examined.st_mode); }
};

#endif

// --- Shared (Output.cpp) ---

// A new file name for the output `name` of at most `longest` bytes, or ""
// when not even one byte of the output's name fits. A cut never splits a
// character (CharacterStart).
std::string NewFileName(const std::string& name, std::size_t longest);

// Where the UTF-8 character that byte `at` of `text` belongs to begins
// (`at` itself where one begins there, or at the end).
std::size_t Utf8CharacterStart(const std::string& text, std::size_t at);

// The next name from `names`, or NewFileName's where it is null.
std::string NextNewFileName(NewFileNames* names, const std::string& name,
                            std::size_t longest);

// Copies the file open for reading at `from` (which it then owns), from its
// start, into `target` written in place, room for all of it made first.
bool CopyInto(int from, const Target& target);

// --- Each platform's ---

// This process's id, as new files' names carry it.
int ProcessId();

// The folder part of `path` ("." for none) and the name within it; false
// when the path names no file (empty, or ending in a separator). Split
// where the system splits it: on Windows a separator's byte inside a
// double-byte character is part of the character.
bool SplitPath(const std::string& path, std::string& folder, std::string& name);

// Where the character that byte `at` of the name `text` belongs to begins
// (`at` itself where one begins there, or at the end): a cut there keeps
// whole characters, in the encoding the system's file calls take names in.
std::size_t CharacterStart(const std::string& text, std::size_t at);

// Follows `path` to the file that gets the content and fills `target`
// with what it is; false, with errno set to why (0 where the system gives
// no reason), when the path cannot be followed or examined.
bool Examine(const char* path, Target& target);

// Which way the examined output goes: the one place where each kind of
// output (missing, regular, linked, a device, a folder, read-only, someone
// else's) and each hindrance a new file met is given its way. kRefuse sets
// errno to why, except after a hindrance that refuses, where the new
// file's own failure stands.
Way WayFor(const Target& target, Hindrance hindrance = Hindrance::kNone);

// Which file the target is, where it can be told.
FileIdentity Identity(const Target& target);

// The target opened to be written in place, from its start and not
// truncated (a file on disk is cut to its new length once written); a new
// output is created, exclusively. -1 when it cannot be, or is no longer the
// file that was examined.
int OpenInPlace(const Target& target);

// Removes the output that a failed write in place created.
void RemoveCreated(const Target& target);

// The new file beside the target, removed unless committed. A Create that
// gives kNo, and a Commit that fails other than in the new file's own
// writes (sink().failure()), leave errno set to why (0 where the system
// gives no reason). kHindered: no new file is made, for the reason
// hindrance() gives, which WayFor weighs.
class NewFile {
 public:
  enum class Created { kYes, kHindered, kNo };
  virtual ~NewFile() = default;
  virtual Created Create() = 0;
  virtual Hindrance hindrance() const = 0;
  virtual ByteSink& sink() = 0;
  // Puts the complete new file in place of the output; false when it cannot
  // be (the output is then as it was). Where a rename cannot pass over the
  // output but writing into it can (a file mounted over it, a holder that
  // does not share its deletion), the content is copied in.
  virtual bool Commit() = 0;
};

// What each platform's new file shares: the target and where its names
// come from, the file written, the hindrance met, and the new file's name,
// removed (the file closed first) unless committed.
class NewFileBase : public NewFile {
 public:
  NewFileBase(const Target& target, NewFileNames* names)
      : target_(target), names_(names) {}
  ~NewFileBase() override { Discard(); }
  Hindrance hindrance() const final { return hindrance_; }
  ByteSink& sink() final { return file_; }

 protected:
  Created Hindered(Hindrance hindrance) {
    hindrance_ = hindrance;
    return Created::kHindered;
  }
  // Closes and removes the new file while it is this call's (Output.cpp).
  void Discard();

  const Target& target_;
  NewFileNames* const names_;
  OutputFile file_;
  // The new file while it is this call's, as RemoveNewFile takes it: its
  // name in the target's folder (Unix), its path (Windows); "" once it is
  // in place or gone.
  std::string name_;

 private:
  Hindrance hindrance_ = Hindrance::kNone;
};

// Removes the new file `name` (NewFileBase's) beside the target.
void RemoveNewFile(const Target& target, const std::string& name);

// Each platform's NewFileBase.
std::unique_ptr<NewFile> MakeNewFile(const Target& target,
                                     const OutputOptions& options);

}  // namespace output
}  // namespace leanobj
