// What the tests of writing the output share: a model whose rescaled text
// is known without the library, the two ways a model reaches a file, and
// (on Linux) running a body in a forked child, as another user if need be.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "StoreTest.h"
#include "TestFiles.h"
#include "leanobj/LeanOBJ.h"
#include "leanobj/file/Output.h"
#include "plugin/Corvalen.h"

#if defined(__linux__)
#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace corvalen_test {
namespace replace {

using corvalen_test::ReadBytes;
using corvalen_test::WriteBytes;
namespace fs = corvalen_test::fs;
using Names = std::set<std::string>;

inline const std::string& kHeader = corvalen_test::kHostHeaderLine;
inline const std::string& kEnd = corvalen_test::kHostLineEnd;
inline const std::string kPrevious = "the previous model\n";
inline constexpr double kFactor = 2.0;

// A deterministic model whose rescaled text is known without the library:
// every coordinate is an integer whose first digit is 5 to 9, so doubling it
// adds a digit (the output is longer than the input: writing fails after
// more bytes than the input has) and "%.6g" prints it exactly.
struct Model {
  std::string input;
  std::string output;     // as rescaled by kFactor
  std::size_t lines = 0;  // of the input
};

// A model of texture lines alone, of about `bytes` bytes: cheap to make,
// and passed through whole, so a model far larger than a capped child may
// hold costs it nothing unless the library holds it.
inline std::string TextureLines(std::size_t bytes) {
  const std::string line = "vt 0.25 0.75\n";
  std::string model;
  model.reserve(bytes);
  for (std::size_t i = 0; i < bytes / line.size(); ++i) model += line;
  return model;
}

inline Model GenerateModel(std::size_t min_bytes) {
  Model model;
  model.input.reserve(min_bytes + 64);
  model.output.reserve(min_bytes + min_bytes / 4);
  model.output = kHeader + kEnd;
  std::uint32_t state = 12345;
  auto next = [&state] {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  auto add = [&model](const std::string& in, const std::string& out) {
    model.input += in;
    model.input += '\n';
    model.output += out;
    model.output += kEnd;
    ++model.lines;
  };
  static const std::uint32_t kScales[] = {1, 10, 100, 1000, 10000};
  while (model.input.size() < min_bytes) {
    std::string in = "v", out = "v";
    for (int axis = 0; axis < 3; ++axis) {
      const std::uint32_t scale = kScales[next() % 5];
      const std::uint32_t value = 5 * scale + next() % (5 * scale);
      in += ' ' + std::to_string(value);
      out += ' ' + std::to_string(2 * value);
    }
    add(in, out);
    add("vt 0.25 0.75", "vt 0.25 0.75");
    const std::string face = "f " + std::to_string(model.lines) + "/1 2/2 3/3";
    add(face, face);
  }
  return model;
}

inline Names Listing(const fs::path& folder) {
  Names names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.insert(entry.path().filename().string());
  return names;
}

// Whether the file at `path` holds exactly `expected`; on a mismatch says how
// it differs rather than printing megabytes.
inline testing::AssertionResult Holds(const std::string& path,
                                      const std::string& expected) {
  std::error_code error;
  if (!fs::exists(path, error))
    return testing::AssertionFailure() << path << " is gone";
  const std::string actual = ReadBytes(path);
  if (actual == expected) return testing::AssertionSuccess();
  std::size_t same = 0;
  while (same < actual.size() && same < expected.size() &&
         actual[same] == expected[same])
    ++same;
  return testing::AssertionFailure()
         << path << " holds " << actual.size() << " bytes, not the expected "
         << expected.size() << "; they differ from byte " << same;
}

#if !defined(_WIN32)
// The store's lines, each with its line end, as the writer would write them.
inline std::string StoreText() {
  std::string text;
  for (const std::string& line : inOBJ) text += line + kEnd;
  return text;
}

#if defined(__linux__)
inline std::string ResultText(float result) { return std::to_string(result); }
#endif

// What a failed write must leave in the store: the header and every line.
inline std::string CheckStoreHolds(const Model& model) {
  if (inOBJ.size() != model.lines + 1)
    return "the store holds " + std::to_string(inOBJ.size()) + " lines, not " +
           std::to_string(model.lines + 1);
  if (StoreText() != model.output) return "the store's lines differ";
  return "";
}
#endif

// The two ways a model reaches a file, with ScaleOBJModel's results.
struct Writer {
  const char* name;
  float (*write)(const std::string& in, const std::string& out);
};
inline float ThroughScale(const std::string& in, const std::string& out) {
  return ScaleOBJModel(in.c_str(), kFactor, out.c_str());
}
#if !defined(_WIN32)
// The exported reader fills the store; the exported writer writes it out.
inline float ThroughStore(const std::string& in, const std::string& out) {
  if (!LeanReadOBJ(in.c_str(), static_cast<float>(kFactor))) return -1.0f;
  return LeanWriteOBJ(out.c_str()) ? 0.0f : -2.0f;
}
inline const Writer kWriters[] = {{"ScaleOBJModel", ThroughScale},
                                  {"LeanReadOBJ+LeanWriteOBJ", ThroughStore}};
#else
inline const Writer kWriters[] = {{"ScaleOBJModel", ThroughScale}};
#endif

// An output source that runs `meanwhile` (if any) before it writes its
// bytes: what happens to the output's folder while the new file is being
// written.
class SourceWithMeanwhile final : public leanobj::OutputSource {
 public:
  explicit SourceWithMeanwhile(std::string bytes,
                               std::function<void()> meanwhile = nullptr)
      : bytes_(std::move(bytes)), meanwhile_(std::move(meanwhile)) {}
  leanobj::Outcome WriteTo(leanobj::ByteSink& sink) override {
    if (meanwhile_) meanwhile_();
    return sink.Write(bytes_.data(), bytes_.size()) ? leanobj::Outcome()
                                                    : sink.failure();
  }

 private:
  std::string bytes_;
  std::function<void()> meanwhile_;
};

// New files' names of a test's choosing (`name(output_name, longest, n)`
// for the n-th name asked, from 0), with what the writer asked and got.
class ChosenNewFileNames final : public leanobj::NewFileNames {
 public:
  using Choice = std::function<std::string(const std::string& output_name,
                                           std::size_t longest, std::size_t n)>;
  explicit ChosenNewFileNames(Choice name) : name_(std::move(name)) {}
  std::string Next(const std::string& output_name,
                   std::size_t longest) override {
    asked.push_back(longest);
    given.push_back(name_(output_name, longest, given.size()));
    return given.back();
  }
  std::vector<std::size_t> asked;  // the longest each time
  std::vector<std::string> given;

 private:
  Choice name_;
};

// What becomes of the file that gets an output's content.
enum class File {
  kReplaced,    // a new file in its place, with the old one's metadata
  kKept,        // the same file, written in place
  kCreated,     // the output was missing and is made
  kNotCreated,  // the output was missing and stays so
};

// An output as a test lays it out in a folder of its own.
struct Laid {
  std::string out;                   // the path the writer is given; "": none
  std::vector<std::string> names;    // every name of the file that gets it
  std::vector<std::string> folders;  // whose names must stay as they were
};

class Replace : public corvalen_test::StoreTest {
 protected:
  float Scale(const std::string& in, const std::string& out) {
    return ThroughScale(Path(in), Path(out));
  }
  // A small model as in.obj.
  Model WriteInput() {
    Model model = GenerateModel(64 << 10);
    WriteBytes(Path("in.obj"), model.input);
    return model;
  }
};

#if defined(__linux__)

// CORVALEN_THREADS set to `threads`, or unset (the default) for null.
inline void UseThreads(const char* threads) {
  if (threads != nullptr)
    setenv("CORVALEN_THREADS", threads, 1);
  else
    unsetenv("CORVALEN_THREADS");
}

// The inode flags (lsattr) of `path`; 0 where they cannot be read.
inline int InodeFlags(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  int flags = 0;
  if (fd >= 0) {
    if (ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) flags = 0;
    close(fd);
  }
  return flags;
}

// Sets or clears inode flags (chattr) on `path`; false where the file
// system or the caller cannot.
inline bool SetInodeFlags(const std::string& path, int flags, bool on) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  int now = 0;
  const bool done = fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &now) == 0 &&
                    (now = on ? now | flags : now & ~flags,
                     ioctl(fd, FS_IOC_SETFLAGS, &now) == 0);
  if (fd >= 0) close(fd);
  return done;
}

// Forks with a pipe from the child to the parent: the child keeps
// channel[1], the parent channel[0]. -1 when either cannot be had.
inline pid_t ForkWithChannel(int channel[2]) {
  if (pipe(channel) != 0) return -1;
  const pid_t child = fork();
  if (child < 0) {
    close(channel[0]);
    close(channel[1]);
    return -1;
  }
  close(child == 0 ? channel[0] : channel[1]);
  return child;
}

// Reads what `child` writes to `channel` until it closes it, then waits for
// the child; false when it cannot be waited for.
inline bool CollectChild(pid_t child, int channel, std::string& output,
                         int& status) {
  char buffer[4096];
  for (ssize_t got; (got = read(channel, buffer, sizeof buffer)) > 0;)
    output.append(buffer, static_cast<std::size_t>(got));
  close(channel);
  return waitpid(child, &status, 0) == child;
}

// Runs `body` in a forked child (for process limits, users and signals that
// must not reach the test program) and returns what went wrong there: empty
// when nothing did, "skip: ..." when the child could not run the test.
inline std::string InChild(const std::function<std::string()>& body) {
  int channel[2];
  const pid_t child = ForkWithChannel(channel);
  if (child < 0) return "no pipe or no fork";
  if (child == 0) {
    const std::string failure = body();
    const char* p = failure.data();
    for (std::size_t left = failure.size(); left > 0;) {
      const ssize_t put = write(channel[1], p, left);
      if (put <= 0) break;
      p += put;
      left -= static_cast<std::size_t>(put);
    }
    _exit(failure.empty() ? 0 : 1);
  }
  std::string failure;
  int status = 0;
  if (!CollectChild(child, channel[0], failure, status)) return "child lost";
  if (WIFSIGNALED(status))
    return failure + " child killed by signal " +
           std::to_string(WTERMSIG(status));
  if (WEXITSTATUS(status) != 0 && failure.empty())
    return "child exit status " + std::to_string(WEXITSTATUS(status));
  return failure;
}

// Runs `body` in a child that is killed after `seconds`: a hang fails.
inline std::string WithinSeconds(unsigned seconds,
                                 const std::function<std::string()>& body) {
  return InChild([&]() -> std::string {
    alarm(seconds);
    return body();
  });
}

// Runs `test` (a DISABLED_ test of this program) in a freshly started copy
// of it, with `environment` added: a process that holds none of the memory
// earlier tests left mapped, so a cap it sets depends on nothing that ran
// before. Returns what went wrong (the child's output), or "".
inline std::string InFreshProcess(
    const std::string& test,
    const std::vector<std::pair<std::string, std::string>>& environment) {
  int channel[2];
  const pid_t child = ForkWithChannel(channel);
  if (child < 0) return "no pipe or no fork";
  if (child == 0) {
    dup2(channel[1], STDOUT_FILENO);
    dup2(channel[1], STDERR_FILENO);
    for (const auto& [name, value] : environment)
      setenv(name.c_str(), value.c_str(), 1);
    const std::string filter = "--gtest_filter=" + test;
    execl("/proc/self/exe", "fresh", filter.c_str(),
          "--gtest_also_run_disabled_tests", "--gtest_color=no",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  std::string output;
  int status = 0;
  if (!CollectChild(child, channel[0], output, status)) return "child lost";
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    // A filter that matched nothing passes too: the test must have run.
    if (output.find("[       OK ] " + test) == std::string::npos)
      return "the fresh process did not run " + test + ":\n" + output;
    return "";
  }
  return output.empty() ? "the fresh process failed with no output" : output;
}

// Expects a child's report to be empty; skips the test when the child could
// not run it.
#define EXPECT_CHILD_OK(report, what)                             \
  do {                                                            \
    const std::string report_ = (report);                         \
    if (report_.rfind("skip: ", 0) == 0) GTEST_SKIP() << report_; \
    EXPECT_EQ(report_, "") << (what);                             \
  } while (0)

inline ino_t Inode(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// Tests of permissions run as a user who is refused what is not theirs:
// root drops to nobody in a forked child; anyone else stays themselves.
struct PlainUser {
  uid_t uid;
  gid_t gid;
};

inline bool FindPlainUser(PlainUser& user) {
  if (geteuid() != 0) {
    user = {geteuid(), getegid()};
    return true;
  }
  const passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr) return false;
  user = {nobody->pw_uid, nobody->pw_gid};
  return true;
}

// In a child: becomes `user` (when root), then runs `body`.
inline std::string AsPlainUser(const PlainUser& user, const std::string& input,
                               const std::function<std::string()>& body) {
  return InChild([&]() -> std::string {
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 ||
                           setgid(user.gid) != 0 || setuid(user.uid) != 0))
      return "skip: cannot drop from root to nobody";
    if (access(input.c_str(), R_OK) != 0)
      return "skip: the scratch folder cannot be reached as nobody";
    return body();
  });
}

#define REQUIRE_PLAIN_USER(user) \
  PlainUser user{};              \
  if (!FindPlainUser(user))      \
  GTEST_SKIP() << "running as root and there is no user nobody to drop to"

inline void GiveTo(const PlainUser& user, const std::string& path) {
  ASSERT_EQ(chown(path.c_str(), user.uid, user.gid), 0) << path;
}

#endif  // __linux__

}  // namespace replace
}  // namespace corvalen_test
