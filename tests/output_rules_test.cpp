// What writing the output may and may not do beyond replacing the file:
// nobody reads or gains what they could not before, a file is written in
// place only where a replacement would change what the caller relies on
// (never as a reaction to an error), and no input or output makes the call
// hang, crash or hold more than a bounded amount of memory.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ReplaceTest.h"
#include "StoreTest.h"
#include "TestFiles.h"
#include "leanobj/LeanOBJ.h"
#include "leanobj/Store.h"
#include "leanobj/file/Files.h"
#include "leanobj/file/Output.h"
#include "leanobj/file/OutputPlatform.h"
#include "plugin/Corvalen.h"

#if defined(__linux__)
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/fs.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#endif
#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#endif

namespace {

using namespace corvalen_test::replace;
using corvalen_test::ReadBytes;
using corvalen_test::WriteBytes;
namespace fs = corvalen_test::fs;

class OutputRules : public Replace {
 public:
  // For a thread of the test's own making.
  float ScaleIn(const std::string& in, const std::string& out) {
    return Scale(in, out);
  }
  std::string PathOf(const std::string& name) const { return Path(name); }
};

#if defined(__linux__)

mode_t ModeOf(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// Failures the tests inject into the C library's calls of the same name
// (the test program links the library's objects, so these stand in for
// them): file system features a real system lacks only rarely.
namespace fault {
std::atomic<int> attribute_error{0};      // fsetxattr's errno, or 0
std::atomic<bool> no_reservation{false};  // fallocate as unsupported
// A descriptor whose reads fail (/proc/self/mem at its start: EIO), or -1:
// reads of a file without a name (the held output's temporary file) then
// read it instead, and fail as the system's reads fail.
std::atomic<int> unnamed_file_reads{-1};
// The process ends by SIGKILL once this many bytes have been written to the
// file `killed_writing` (an inode number; 0: never), as a host killed part
// way through a write.
std::atomic<unsigned long long> killed_writing{0};
std::atomic<std::size_t> kill_after{0};
// A disk that fails a read part way through the input: the reads of this
// path fail from the n-th on.
std::string failing_read_path;
std::atomic<int> failing_read{0};   // n, counted from 1; 0: none fail
std::atomic<int> reads_of_path{0};  // reads of that path so far
// A file server that reports a failed write only at the close (NFS): a new
// file's fclose errno, or 0.
std::atomic<int> new_file_close_error{0};
// A disk that runs out part way through an allocation (ext4 keeps what it
// allocated before, past the file's end): the first half allocated, then
// ENOSPC.
std::atomic<bool> reservation_runs_out{false};
// Run once, where the access list is given: what another process does just
// before a new file is put in place.
std::function<void()> on_access_list;
}  // namespace fault

// The file open as `fd`, as /proc names it; "" when it cannot be told.
std::string DescriptorPath(int fd) {
  char text[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t size = readlink(link.c_str(), text, sizeof text);
  return size > 0 ? std::string(text, static_cast<std::size_t>(size)) : "";
}

}  // namespace

// With 64-bit file offsets on a 32-bit system the headers name fallocate64.
#if defined(__USE_FILE_OFFSET64) && !defined(__LP64__)
#define CORVALEN_FALLOCATE "fallocate64"
#else
#define CORVALEN_FALLOCATE "fallocate"
#endif

extern "C" int fsetxattr(int fd, const char* name, const void* value,
                         size_t size, int flags) noexcept {
  if (fault::on_access_list &&
      std::strcmp(name, "system.posix_acl_access") == 0)
    std::exchange(fault::on_access_list, nullptr)();
  if (const int error = fault::attribute_error) {
    errno = error;
    return -1;
  }
  using Real = int (*)(int, const char*, const void*, size_t, int);
  static const Real real =
      reinterpret_cast<Real>(dlsym(RTLD_NEXT, "fsetxattr"));
  return real(fd, name, value, size, flags);
}

extern "C" int fallocate(int fd, int mode, off_t offset, off_t length) {
  if (fault::no_reservation) {
    errno = EOPNOTSUPP;
    return -1;
  }
  using Real = int (*)(int, int, off_t, off_t);
  static const Real real =
      reinterpret_cast<Real>(dlsym(RTLD_NEXT, CORVALEN_FALLOCATE));
  if (fault::reservation_runs_out) {
    real(fd, mode, offset, length / 2);
    errno = ENOSPC;
    return -1;
  }
  return real(fd, mode, offset, length);
}

extern "C" size_t fread(void* to, size_t size, size_t count, FILE* stream) {
  using Real = size_t (*)(void*, size_t, size_t, FILE*);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "fread"));
  struct stat info {};
  const int failing = fault::unnamed_file_reads;
  if (failing >= 0 && fstat(fileno(stream), &info) == 0 &&
      S_ISREG(info.st_mode) && info.st_nlink == 0)
    dup3(failing, fileno(stream), O_CLOEXEC);
  // From its n-th read on, the failing path's stream reads a folder in its
  // place: the system's read itself fails (EISDIR) and the C library sets
  // the stream's error indicator, as for a disk that fails part way.
  if (fault::failing_read != 0 && stream != nullptr &&
      DescriptorPath(fileno(stream)) == fault::failing_read_path &&
      ++fault::reads_of_path == fault::failing_read) {
    const int folder = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
      dup3(folder, fileno(stream), O_CLOEXEC);
      close(folder);
    }
  }
  return real(to, size, count, stream);
}

extern "C" size_t fwrite(const void* from, size_t size, size_t count,
                         FILE* stream) {
  using Real = size_t (*)(const void*, size_t, size_t, FILE*);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "fwrite"));
  struct stat info {};
  if (fault::killed_writing != 0 && size == 1 &&
      fstat(fileno(stream), &info) == 0 &&
      info.st_ino == fault::killed_writing) {
    if (count >= fault::kill_after) {
      real(from, 1, fault::kill_after, stream);
      std::fflush(stream);
      raise(SIGKILL);
    }
    fault::kill_after -= count;
  }
  return real(from, size, count, stream);
}

// A new file's close reports the failure after closing it, as NFS does.
extern "C" int fclose(FILE* file) {
  using Real = int (*)(FILE*);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "fclose"));
  if (const int error = fault::new_file_close_error;
      error != 0 && file != nullptr &&
      DescriptorPath(fileno(file)).find(leanobj::output::kNewFileTag) !=
          std::string::npos) {
    real(file);
    errno = error;
    return EOF;
  }
  return real(file);
}

namespace {

// --- Nobody reads or gains what they could not before ----------------------

// Another user watches the folder and opens every file that appears there:
// not one byte of a 0600 output's new content may reach them, while it is
// written or after.
TEST_F(OutputRules, NewFileOfAPrivateOutputIsNeverOpenToOthers) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to watch as another user";
  REQUIRE_PLAIN_USER(user);
  WriteBytes(Path("in.obj"), GenerateModel(std::size_t(1) << 20).input);
  WriteBytes(Path("out.obj"), kPrevious);
  ASSERT_EQ(chmod(Path("out.obj").c_str(), 0600), 0);
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);

  int ready[2], stop[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(stop), 0);
  const pid_t watcher = fork();
  ASSERT_GE(watcher, 0);
  if (watcher == 0) {
    close(ready[0]);
    close(stop[1]);
    if (setgroups(0, nullptr) != 0 || setgid(user.gid) != 0 ||
        setuid(user.uid) != 0)
      _exit(100);
    const int folder = open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
    const int events = inotify_init1(IN_NONBLOCK);
    if (folder < 0 || events < 0 ||
        inotify_add_watch(events, dir_.c_str(), IN_CREATE) < 0)
      _exit(101);
    if (write(ready[1], "r", 1) != 1) _exit(102);
    int opened = 0;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      pollfd watch[2] = {{events, POLLIN, 0}, {stop[0], POLLIN, 0}};
      poll(watch, 2, 1000);
      const ssize_t got = read(events, buffer, sizeof buffer);
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->len != 0) {
          const int fd = openat(folder, event->name, O_RDONLY | O_NONBLOCK);
          if (fd >= 0) {
            ++opened;
            close(fd);
          }
        }
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
      if (got <= 0 && (watch[1].revents & (POLLIN | POLLHUP)) != 0) break;
    }
    _exit(opened > 99 ? 99 : opened);
  }
  close(ready[1]);
  close(stop[0]);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1) << "the watcher did not start";
  close(ready[0]);
  for (int run = 0; run < 20; ++run)
    EXPECT_EQ(Scale("in.obj", "out.obj"), 0.0f) << run;
  close(stop[1]);
  int status = 0;
  ASSERT_EQ(waitpid(watcher, &status, 0), watcher);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "files the other user could open";
  EXPECT_EQ(ModeOf(Path("out.obj")), 0600u);
}

// A brand-new output gets what open-and-create would give it: 0666 less the
// process's umask.
TEST_F(OutputRules, NewOutputTakesTheModeOfOpenAndCreate) {
  WriteInput();
  for (const mode_t mask : {mode_t(022), mode_t(077), mode_t(0)}) {
    const std::string out = Path("new" + std::to_string(mask) + ".obj");
    EXPECT_CHILD_OK(InChild([&]() -> std::string {
                      umask(mask);
                      const float result = ThroughScale(Path("in.obj"), out);
                      return result == 0.0f ? ""
                                            : "result " + ResultText(result);
                    }),
                    mask);
    EXPECT_EQ(ModeOf(out), 0666u & ~mask) << mask;
  }
}

// A POSIX access list as the kernel stores it in system.posix_acl_access:
// the owner, one named user, the owning group, the mask and the others.
std::string AccessList(uid_t named_user, unsigned owner, unsigned user,
                       unsigned group, unsigned mask, unsigned other) {
  std::string list;
  auto put32 = [&list](std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
      list += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  auto entry = [&](std::uint16_t tag, std::uint16_t perm, std::uint32_t id) {
    list += static_cast<char>(tag & 0xFF);
    list += static_cast<char>(tag >> 8);
    list += static_cast<char>(perm & 0xFF);
    list += static_cast<char>(perm >> 8);
    put32(id);
  };
  const std::uint32_t kUndefined = 0xFFFFFFFFu;
  put32(2);  // the format's version
  entry(0x01, static_cast<std::uint16_t>(owner), kUndefined);
  entry(0x02, static_cast<std::uint16_t>(user),
        static_cast<std::uint32_t>(named_user));
  entry(0x04, static_cast<std::uint16_t>(group), kUndefined);
  entry(0x10, static_cast<std::uint16_t>(mask), kUndefined);
  entry(0x20, static_cast<std::uint16_t>(other), kUndefined);
  return list;
}

constexpr const char* kAccessListName = "system.posix_acl_access";

// The previous output at `out`, mode 0640, with the access list `acl`;
// false where the file system keeps no access lists.
bool WritePreviousWithAccessList(const std::string& out,
                                 const std::string& acl) {
  WriteBytes(out, kPrevious);
  EXPECT_EQ(chmod(out.c_str(), 0640), 0);
  return setxattr(out.c_str(), kAccessListName, acl.data(), acl.size(), 0) ==
         0;
}

std::string Attribute(const std::string& path, const char* name) {
  std::string value(4096, '\0');
  const ssize_t size = getxattr(path.c_str(), name, &value[0], value.size());
  if (size < 0) return "(none: " + std::string(std::strerror(errno)) + ")";
  value.resize(static_cast<std::size_t>(size));
  return value;
}

// The replacement carries the old file's access list and other extended
// attributes along with its mode, through either writer.
TEST_F(OutputRules, ExtendedAttributesAndAccessListsTravelWithTheReplacement) {
  const Model model = WriteInput();
  const std::string out = Path("out.obj");
  const std::string acl = AccessList(65534, 6, 4, 4, 4, 0);
  for (const Writer& writer : kWriters) {
    if (!WritePreviousWithAccessList(out, acl) ||
        setxattr(out.c_str(), "user.note", "keep me", 7, 0) != 0)
      GTEST_SKIP() << "this file system keeps no user attributes or ACLs";
    const std::string acl_before = Attribute(out, kAccessListName);
    const ino_t inode = Inode(out);
    EXPECT_EQ(writer.write(Path("in.obj"), out), 0.0f) << writer.name;
    EXPECT_TRUE(Holds(out, model.output)) << writer.name;
    EXPECT_NE(Inode(out), inode) << writer.name << ": written in place";
    EXPECT_EQ(Attribute(out, "user.note"), "keep me") << writer.name;
    EXPECT_EQ(Attribute(out, kAccessListName), acl_before) << writer.name;
    EXPECT_EQ(ModeOf(out), 0640u) << writer.name;
    EXPECT_EQ(Listing(dir_), (Names{"in.obj", "out.obj"})) << writer.name;
    fs::remove(out);
  }
}

// A group the caller is not in cannot be given to a new file: the output is
// written in place, and keeps its group (and so who may read it).
TEST_F(OutputRules, OutputOfAGroupTheCallerIsNotInIsWrittenInPlace) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to give a file a foreign group";
  REQUIRE_PLAIN_USER(user);
  const Model model = WriteInput();
  const std::string in = Path("in.obj"), out = Path("out.obj");
  WriteBytes(out, kPrevious);
  ASSERT_EQ(chown(out.c_str(), user.uid, 0), 0);  // group root: not nobody's
  ASSERT_EQ(chmod(out.c_str(), 0640), 0);
  GiveTo(user, dir_.string());
  const ino_t inode = Inode(out);
  EXPECT_CHILD_OK(
      AsPlainUser(user, in,
                  [&]() -> std::string {
                    const float result = ThroughScale(in, out);
                    return result == 0.0f ? "" : "result " + ResultText(result);
                  }),
      "");
  EXPECT_TRUE(Holds(out, model.output));
  struct stat info {};
  ASSERT_EQ(stat(out.c_str(), &info), 0);
  EXPECT_EQ(info.st_gid, 0u);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  EXPECT_EQ(info.st_ino, inode);
}

// A host that starts a program while a call runs hands it none of the files
// the call has open: neither the input, nor the new file, nor an output
// written in place. (The FIFOs hold the call where it has them open.)
TEST_F(OutputRules, ProgramsStartedDuringACallInheritNoneOfItsFiles) {
  const Model model = GenerateModel(std::size_t(1) << 20);
  const std::string input_fifo = Path("in.fifo"),
                    output_fifo = Path("out.fifo");
  ASSERT_EQ(mkfifo(input_fifo.c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(output_fifo.c_str(), 0600), 0);
  WriteBytes(Path("in.obj"), model.input);

  {  // Held while reading the input: the input, the new file and the
     // existing output examined are open.
    WriteBytes(Path("out.obj"), kPrevious);
    float result = 1;
    std::thread call([&] { result = Scale("in.fifo", "out.obj"); });
    const int feed = open(input_fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(feed, 0);
    const std::size_t half = model.input.size() / 2;
    ASSERT_EQ(write(feed, model.input.data(), half),
              static_cast<ssize_t>(half));
    const std::string listing = corvalen_test::InheritedDescriptors();
    ASSERT_EQ(write(feed, model.input.data() + half, model.input.size() - half),
              static_cast<ssize_t>(model.input.size() - half));
    close(feed);
    call.join();
    EXPECT_EQ(result, 0.0f);
    EXPECT_EQ(listing.find("in.fifo"), std::string::npos) << listing;
    EXPECT_EQ(listing.find(".corvalen-"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("out.obj\n"), std::string::npos) << listing;
    EXPECT_TRUE(Holds(Path("out.obj"), model.output));
  }
  {  // Held while writing in place.
    float result = 1;
    std::thread call([&] { result = Scale("in.obj", "out.fifo"); });
    const int drain = open(output_fifo.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(drain, 0);
    std::string received;
    char buffer[65536];
    while (received.size() < 4096) {
      const ssize_t got = read(drain, buffer, 4096);
      ASSERT_GT(got, 0);
      received.append(buffer, static_cast<std::size_t>(got));
    }
    const std::string listing = corvalen_test::InheritedDescriptors();
    for (ssize_t got; (got = read(drain, buffer, sizeof buffer)) > 0;)
      received.append(buffer, static_cast<std::size_t>(got));
    close(drain);
    call.join();
    EXPECT_EQ(result, 0.0f);
    EXPECT_EQ(listing.find("out.fifo"), std::string::npos) << listing;
    EXPECT_TRUE(received == model.output) << received.size() << " bytes";
  }
}

// --- In place only where a replacement would change what callers rely on --

// Writes `bytes` to `out` as every writer does, its new files named by
// `names`.
leanobj::Outcome WriteNamed(const std::string& out, const std::string& bytes,
                            ChosenNewFileNames& names) {
  SourceWithMeanwhile source(bytes);
  leanobj::OutputOptions options;
  options.new_file_names = &names;
  return leanobj::WriteOutput(out.c_str(), source, options);
}

// Others may hold the names a new file would take: each taken name is
// passed over for another, and when none can be had the output is refused,
// never written in place. The files at the taken names stay theirs.
TEST_F(OutputRules, TakenNewFileNamesArePassedOverNeverWrittenInPlace) {
  const std::string out = Path("out.obj");
  const auto numbered = [](const std::string& output, std::size_t,
                           std::size_t n) {
    return output + ".corvalen-taken-" + std::to_string(n);
  };
  struct Case {
    std::size_t taken;
    bool replaced;
  };
  for (const Case c : {Case{1, true}, Case{99, true}, Case{100, false}}) {
    WriteBytes(out, kPrevious);
    const ino_t inode = Inode(out);
    Names expected{"out.obj"};
    for (std::size_t n = 0; n < c.taken; ++n) {
      WriteBytes(Path(numbered("out.obj", 0, n)), "theirs\n");
      expected.insert(numbered("out.obj", 0, n));
    }
    ChosenNewFileNames names(numbered);
    const leanobj::Outcome outcome = WriteNamed(out, "the model\n", names);
    EXPECT_EQ(outcome.step,
              c.replaced ? leanobj::Step::kDone : leanobj::Step::kCreate)
        << c.taken;
    EXPECT_TRUE(Holds(out, c.replaced ? "the model\n" : kPrevious)) << c.taken;
    EXPECT_EQ(Inode(out) != inode, c.replaced) << c.taken;
    EXPECT_EQ(names.given.size(), c.replaced ? c.taken + 1 : c.taken)
        << c.taken;
    EXPECT_EQ(Listing(dir_), expected) << c.taken;
    for (std::size_t n = 0; n < c.taken; ++n) {
      EXPECT_TRUE(Holds(Path(numbered("out.obj", 0, n)), "theirs\n")) << n;
      fs::remove(Path(numbered("out.obj", 0, n)));
    }
  }
}

// A file system that takes shorter names than most refuses a new file's
// name that is too long for it (ENAMETOOLONG, given here by the kernel for
// a name beyond its own longest): the writer asks for a shorter one, and
// the output is still replaced. Where no name short enough can be had the
// output is refused for that reason and kept.
TEST_F(OutputRules, NewFileNameTooLongForTheFileSystemIsAskedForShorter) {
  std::string accented;
  for (int i = 0; i < 70; ++i) accented += "\xC3\xA9";  // é
  struct Case {
    const char* what;
    std::string name;
    std::size_t file_system_longest;  // 0: no name is short enough
  };
  const Case cases[] = {
      {"143 bytes, a long name", std::string(136, 'm') + ".obj", 143},
      {"143 bytes, a long name of two-byte characters", accented + ".obj", 143},
      {"100 bytes", "out.obj", 100},
      {"none", "out.obj", 0},
  };
  for (const Case& c : cases) {
    const std::string out = Path(c.name);
    WriteBytes(out, kPrevious);
    const ino_t inode = Inode(out);
    ChosenNewFileNames names(
        [&](const std::string& output, std::size_t longest, std::size_t) {
          return longest <= c.file_system_longest
                     ? leanobj::output::NewFileName(output, longest)
                     : output + std::string(256, 'x');
        });
    const bool replaced = c.file_system_longest != 0;
    const leanobj::Outcome outcome = WriteNamed(out, "the model\n", names);
    EXPECT_EQ(outcome.step,
              replaced ? leanobj::Step::kDone : leanobj::Step::kCreate)
        << c.what;
    if (!replaced) {
      EXPECT_EQ(outcome.error, ENAMETOOLONG) << c.what;
    }
    EXPECT_TRUE(Holds(out, replaced ? "the model\n" : kPrevious)) << c.what;
    EXPECT_EQ(Inode(out) != inode, replaced) << c.what;
    EXPECT_EQ(Listing(dir_), (Names{c.name})) << c.what;
    ASSERT_FALSE(names.asked.empty()) << c.what;
    EXPECT_EQ(names.asked.front(), 255u) << c.what;
    for (std::size_t i = 1; i < names.asked.size(); ++i)
      EXPECT_LT(names.asked[i], names.asked[i - 1]) << c.what;
    if (replaced) {
      EXPECT_LE(names.asked.back(), c.file_system_longest) << c.what;
      EXPECT_LE(names.given.back().size(), c.file_system_longest) << c.what;
    }
    fs::remove(out);
  }
}

// An attribute the caller may not give a new file means writing in place,
// keeping it; any other failure to give it (a full disk, a failing one)
// refuses the output and keeps it whole.
TEST_F(OutputRules,
       AttributeThatCannotBeGivenMeansInPlaceAnyOtherFailureRefuses) {
  const Model model = WriteInput();
  const std::string out = Path("out.obj");
  struct Case {
    int error;
    float result;
  };
  for (const Case c :
       {Case{EPERM, 0.0f}, Case{ENOTSUP, 0.0f}, Case{ENOSPC, -2.0f},
        Case{EDQUOT, -2.0f}, Case{EIO, -2.0f}}) {
    WriteBytes(out, kPrevious);
    if (setxattr(out.c_str(), "user.note", "keep me", 7, 0) != 0)
      GTEST_SKIP() << "this file system keeps no user attributes";
    const ino_t inode = Inode(out);
    fault::attribute_error = c.error;
    const float result = Scale("in.obj", "out.obj");
    fault::attribute_error = 0;
    EXPECT_EQ(result, c.result) << std::strerror(c.error);
    EXPECT_TRUE(Holds(out, c.result == 0.0f ? model.output : kPrevious))
        << std::strerror(c.error);
    EXPECT_EQ(Inode(out), inode) << std::strerror(c.error);
    EXPECT_EQ(Attribute(out, "user.note"), "keep me") << std::strerror(c.error);
    EXPECT_EQ(Listing(dir_), (Names{"in.obj", "out.obj"}))
        << std::strerror(c.error);
    inOBJ.clear();
  }
}

// A model with a second name, rescaled onto itself, is written in place on
// a disk too full for it: room for the new content is made first, so the
// call is -2 with the model whole (and the store holds its lines), also
// where the file system cannot allocate (the room is then made by writing
// past the old end, and the file cut back).
TEST_F(OutputRules,
       WriteInPlaceOverTheInputOnAFullDiskKeepsTheModelWhereRoomCanBeMade) {
  const Model model = GenerateModel(std::size_t(1) << 20);
  const std::string in = Path("model.obj");
  WriteBytes(in, model.input);
  fs::create_hard_link(in, Path("alias.obj"));
  for (const bool can_allocate : {true, false}) {
    WriteBytes(in, model.input);
    fault::no_reservation = !can_allocate;
    EXPECT_CHILD_OK(InChild([&]() -> std::string {
                      signal(SIGXFSZ, SIG_IGN);
                      rlimit low{};
                      getrlimit(RLIMIT_FSIZE, &low);
                      low.rlim_cur = model.input.size() + 1;
                      if (setrlimit(RLIMIT_FSIZE, &low) != 0)
                        return "no file size limit";
                      const float result = ThroughScale(in, in);
                      if (result != -2.0f)
                        return "result " + ResultText(result) + ", not -2";
                      return CheckStoreHolds(model);
                    }),
                    can_allocate);
    fault::no_reservation = false;
    EXPECT_TRUE(Holds(in, model.input)) << can_allocate;
    EXPECT_EQ(Listing(dir_), (Names{"alias.obj", "model.obj"}));
  }
}

// Reading the input again for the store never waits on a FIFO put in its
// place.
TEST_F(OutputRules, StoreIsNotFilledFromAFifoPutInTheInputsPlace) {
  WriteBytes(Path("in.obj"), "v 1 2 3\n");
  leanobj::FileIdentity read;
  ASSERT_TRUE(leanobj::OpenInput(Path("in.obj").c_str(), &read));
  fs::remove(Path("in.obj"));
  ASSERT_EQ(mkfifo(Path("in.obj").c_str(), 0600), 0);
  EXPECT_CHILD_OK(WithinSeconds(20,
                                [&]() -> std::string {
                                  return leanobj::ReadOBJ(
                                             inOBJ, Path("in.obj").c_str(),
                                             2.0f, leanobj::kPlatformLineEnds,
                                             &read)
                                             ? "read from the FIFO"
                                             : "";
                                }),
                  "");
  EXPECT_TRUE(inOBJ.empty());
}

// A device as the output gets the bytes as they are made: no buffer of the
// whole model.
TEST_F(OutputRules, DeviceOutputCostsNoBufferForTheModel) {
#if defined(CORVALEN_UNDER_SANITIZER)
  GTEST_SKIP() << "the sanitizer reserves more address space than any cap";
#else
  CORVALEN_SKIP_WITHOUT_ADDRESS_SPACE_CAP();
  WriteBytes(Path("in.obj"), GenerateModel(std::size_t(192) << 20).input);
  const std::string in = Path("in.obj");
  EXPECT_CHILD_OK(InChild([&]() -> std::string {
                    setenv("CORVALEN_THREADS", "1", 1);
                    if (!corvalen_test::CapAddressSpace(64 << 20))
                      return "no address space cap";
                    const float result = ThroughScale(in, "/dev/null");
                    return result == 0.0f ? "" : "result " + ResultText(result);
                  }),
                  "");
#endif
}

// Runs `body` in a child with a mount namespace of its own (so that what it
// mounts goes with it); "skip: ..." where namespaces cannot be had.
std::string InOwnMounts(const std::function<std::string()>& body) {
  return InChild([&]() -> std::string {
    if (geteuid() != 0) return "skip: needs root for a mount namespace";
    if (unshare(CLONE_NEWNS) != 0 ||
        mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0)
      return "skip: no mount namespace here (" +
             std::string(std::strerror(errno)) + ")";
    return body();
  });
}

// A folder with no inodes left cannot take a new file: the call is refused
// and the output stays whole (writing it in place would risk it).
TEST_F(OutputRules, FolderWithoutInodesRefusesAndKeepsTheOutput) {
  const Model model = GenerateModel(64 << 10);
  const std::string disk = Path("disk");
  fs::create_directories(disk);
  EXPECT_CHILD_OK(
      InOwnMounts([&]() -> std::string {
        if (mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=8m,nr_inodes=16") !=
            0)
          return "skip: no tmpfs (" + std::string(std::strerror(errno)) + ")";
        const std::string in = disk + "/in.obj", out = disk + "/out.obj";
        WriteBytes(in, model.input);
        WriteBytes(out, kPrevious);
        for (int n = 0;; ++n) {
          const int fd = open((disk + "/filler" + std::to_string(n)).c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
          if (fd < 0) {
            if (errno != ENOSPC)
              return "filling: " + std::string(std::strerror(errno));
            break;
          }
          close(fd);
        }
        const Names before = Listing(disk);
        for (const Writer& writer : kWriters) {
          const float result = writer.write(in, out);
          if (result != -2.0f)
            return std::string(writer.name) + ": result " + ResultText(result);
          if (ReadBytes(out) != kPrevious)
            return std::string(writer.name) + ": output changed";
          if (Listing(disk) != before)
            return std::string(writer.name) + ": files changed";
        }
        return "";
      }),
      "");
}

// A file mounted over the output cannot be renamed over: the complete new
// content is copied into it instead, and nothing is left beside it.
TEST_F(OutputRules, OutputMountedOverGetsTheContentCopiedIn) {
  const Model model = WriteInput();
  const std::string in = Path("in.obj"), out = Path("out.obj"),
                    other = Path("other.obj");
  WriteBytes(out, kPrevious);
  WriteBytes(other, kPrevious);
  EXPECT_CHILD_OK(
      InOwnMounts([&]() -> std::string {
        if (mount(other.c_str(), out.c_str(), "none", MS_BIND, nullptr) != 0)
          return "skip: cannot bind-mount a file (" +
                 std::string(std::strerror(errno)) + ")";
        for (const Writer& writer : kWriters) {
          WriteBytes(out, kPrevious);
          const float result = writer.write(in, out);
          if (result != 0.0f)
            return std::string(writer.name) + ": result " + ResultText(result);
          if (ReadBytes(out) != model.output)
            return std::string(writer.name) + ": output differs";
          if (Listing(dir_) != Names{"in.obj", "other.obj", "out.obj"})
            return std::string(writer.name) +
                   ": a file was left beside the output";
        }
        return "";
      }),
      "");
  EXPECT_TRUE(Holds(other, model.output));
}

// --- No hang, no crash, bounded memory -------------------------------------

// An output known up front to be refused (no folder, no name) costs no
// buffer for the output and creates no file: a readable input whose model
// does not fit in memory is still only -2.
TEST_F(OutputRules, OutputsRefusedUpFrontCostNoBufferAndCreateNoFile) {
#if defined(CORVALEN_UNDER_SANITIZER)
  GTEST_SKIP() << "the sanitizer reserves more address space than any cap";
#else
  CORVALEN_SKIP_WITHOUT_ADDRESS_SPACE_CAP();
  WriteBytes(Path("in.obj"), TextureLines(std::size_t(192) << 20));
  const std::string in = Path("in.obj");
  EXPECT_CHILD_OK(
      InChild([&]() -> std::string {
        if (chdir(dir_.c_str()) != 0) return "no chdir";
        setenv("CORVALEN_THREADS", "1", 1);
        if (!corvalen_test::CapAddressSpace(64 << 20))
          return "no address space cap";
        for (const char* out : {"", "missing/out.obj", "out.obj/", "in.obj/"}) {
          const float result = ThroughScale(in, out);
          if (result != -2.0f)
            return std::string("'") + out + "': result " + ResultText(result);
          if (!inOBJ.empty())
            return std::string("'") + out + "': the store is not empty";
        }
        return "";
      }),
      "");
  EXPECT_EQ(Listing(dir_), (Names{"in.obj"}));
#endif
}

// An input that cannot be read twice (a FIFO) is opened once: refused, or
// failing part way, the call returns -2 at once with the store empty. An
// endless input (a device) is not read on after the output failed.
TEST_F(OutputRules, InputsWithoutAnEndOrASecondReadingDoNotHang) {
  const Model model = GenerateModel(std::size_t(1) << 20);
  fs::create_directories(Path("folder"));
  const std::string fifo = Path("in.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* what;
    const char* input;  // null: the FIFO, fed with the model
    std::string output;
    rlim_t file_size_limit;  // 0: none
  };
  const Case cases[] = {
      {"a FIFO into a folder", nullptr, Path("folder"), 0},
      {"a FIFO onto a full disk", nullptr, Path("out.obj"), 64 << 10},
      {"/dev/zero into a folder", "/dev/zero", Path("folder"), 0},
      {"/dev/urandom onto a full disk", "/dev/urandom", Path("out.obj"),
       1 << 20},
      {"/dev/zero into a folder's name ending in a slash", "/dev/zero",
       Path("folder") + "/", 0},
      {"/dev/zero into a 300-byte name", "/dev/zero",
       Path(std::string(300, 'n')), 0},
  };
  for (const Case& c : cases) {
    EXPECT_CHILD_OK(
        WithinSeconds(60,
                      [&]() -> std::string {
                        signal(SIGXFSZ, SIG_IGN);
                        std::thread feeder;
                        if (c.input == nullptr)
                          feeder = std::thread([&] {
                            const int feed =
                                open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
                            if (feed < 0) return;
                            signal(SIGPIPE, SIG_IGN);
                            std::size_t at = 0;
                            while (at < model.input.size()) {
                              const ssize_t put =
                                  write(feed, model.input.data() + at,
                                        model.input.size() - at);
                              if (put <= 0) break;
                              at += static_cast<std::size_t>(put);
                            }
                            close(feed);
                          });
                        if (c.file_size_limit != 0) {
                          rlimit low{};
                          getrlimit(RLIMIT_FSIZE, &low);
                          low.rlim_cur = c.file_size_limit;
                          if (setrlimit(RLIMIT_FSIZE, &low) != 0)
                            return "no file size limit";
                        }
                        const float result =
                            ThroughScale(c.input ? c.input : fifo, c.output);
                        if (feeder.joinable()) feeder.join();
                        if (result != -2.0f)
                          return "result " + ResultText(result) + ", not -2";
                        if (!inOBJ.empty()) return "the store is not empty";
                        return "";
                      }),
        c.what);
    EXPECT_EQ(Listing(dir_), (Names{"folder", "in.fifo"})) << c.what;
    EXPECT_TRUE(fs::is_empty(Path("folder"))) << c.what;
  }
}

// After -2 the store gets the lines that were not written; when they do
// not fit in memory it stays empty, and the result is still -2.
TEST_F(OutputRules, StoreThatDoesNotFitAfterAFailedWriteIsLeftEmpty) {
#if defined(CORVALEN_UNDER_SANITIZER)
  GTEST_SKIP() << "the sanitizer reserves more address space than any cap";
#else
  CORVALEN_SKIP_WITHOUT_ADDRESS_SPACE_CAP();
  const Model model = GenerateModel(std::size_t(96) << 20);
  WriteBytes(Path("in.obj"), model.input);
  WriteBytes(Path("out.obj"), kPrevious);
  const std::string in = Path("in.obj"), out = Path("out.obj");
  EXPECT_CHILD_OK(InChild([&]() -> std::string {
                    signal(SIGXFSZ, SIG_IGN);
                    rlimit low{};
                    getrlimit(RLIMIT_FSIZE, &low);
                    low.rlim_cur = 1 << 20;
                    if (setrlimit(RLIMIT_FSIZE, &low) != 0)
                      return "no file size limit";
                    if (!corvalen_test::CapAddressSpace(std::size_t(96) << 20))
                      return "no address space cap";
                    const float result = ThroughScale(in, out);
                    if (result != -2.0f)
                      return "result " + ResultText(result) + ", not -2";
                    if (!inOBJ.empty()) return "the store is not empty";
                    return "";
                  }),
                  "");
  EXPECT_TRUE(Holds(out, kPrevious));
  EXPECT_EQ(Listing(dir_), (Names{"in.obj", "out.obj"}));
#endif
}

#endif  // __linux__

// The store is filled again after a failed write only from the very file
// that was rescaled: another file at its path (swapped in meanwhile) leaves
// it empty.
TEST_F(OutputRules, StoreIsFilledAgainOnlyFromTheFileThatWasRead) {
  WriteBytes(Path("in.obj"), "v 1 2 3\n");
  WriteBytes(Path("other.obj"), "v 4 5 6\n");
  leanobj::FileIdentity read;
  ASSERT_TRUE(leanobj::OpenInput(Path("in.obj").c_str(), &read));
  EXPECT_TRUE(read.regular);
  EXPECT_FALSE(leanobj::ReadOBJ(inOBJ, Path("other.obj").c_str(), 2.0f,
                                leanobj::kPlatformLineEnds, &read));
  EXPECT_TRUE(inOBJ.empty());
  EXPECT_TRUE(leanobj::ReadOBJ(inOBJ, Path("in.obj").c_str(), 2.0f,
                               leanobj::kPlatformLineEnds, &read));
  EXPECT_EQ(inOBJ, (std::vector<std::string>{kHeader, "v 2 4 6"}));
}

// A new file's name keeps as much of the output's name as fits in
// `longest` bytes beside its own tag, process and random part, and never
// cuts a UTF-8 character: where not even one fits, there is no name.
TEST(NewFileName, FitsTheLongestAndNeverCutsACharacter) {
  using leanobj::output::NewFileName;
  // What a name adds to the output's: the same length on every call.
  const std::size_t added = NewFileName("a", 1000).size() - 1;
  const std::string euro = "\xE2\x82\xAC", face = "\xF0\x9F\x98\x80";
  struct Case {
    const char* what;
    std::string name;
    std::size_t room;  // `longest` less what the name adds
    const char* kept;  // null: no name
  };
  const Case cases[] = {
      {"room to spare", "out.obj", 100, "out.obj"},
      {"just room", "out.obj", 7, "out.obj"},
      {"one byte short", "out.obj", 6, "out.ob"},
      {"one byte of room", "out.obj", 1, "o"},
      {"no room", "out.obj", 0, nullptr},
      {"inside a two-byte character", "a\xC3\xA9", 2, "a"},
      {"after a two-byte character", "a\xC3\xA9" + std::string("b"), 3,
       "a\xC3\xA9"},
      {"inside a three-byte character", "a" + euro, 3, "a"},
      {"inside a four-byte character", "ab" + face, 5, "ab"},
      {"after a four-byte character", face + "b", 4, "\xF0\x9F\x98\x80"},
      {"inside the first character", face, 3, nullptr},
      // A name the system takes as bytes (Latin-1 "\xA9\xB0\xBD"): no
      // character to keep whole, cut where the room ends.
      {"bytes that are no UTF-8", "\xA9\xB0\xBD\xA9", 2, "\xA9\xB0"},
      {"stray continuation bytes after a character", "a\xC3\xA9\xA9\xA9", 4,
       "a\xC3\xA9\xA9"},
      {"a lead byte whose character is cut short",
       "a\xE2\x82" + std::string("b"), 2, "a"},
  };
  for (const Case& c : cases) {
    const std::string made = NewFileName(c.name, added + c.room);
    if (c.kept == nullptr) {
      EXPECT_EQ(made, "") << c.what;
      continue;
    }
    const std::string kept = c.kept;
    EXPECT_LE(made.size(), added + c.room) << c.what;
    EXPECT_EQ(made.substr(0, kept.size()), kept) << c.what;
    EXPECT_EQ(
        made.compare(kept.size(), std::strlen(leanobj::output::kNewFileTag),
                     leanobj::output::kNewFileTag),
        0)
        << c.what << ": " << made;
    EXPECT_NE(NewFileName(c.name, added + c.room), made)
        << c.what << ": the same name twice";
  }
}

// Runs body(argument) on a new thread with a 64 KiB stack, as a host's
// thread may have; false when no such thread can be had.
struct SmallStackCall {
  void (*body)(void*);
  void* argument;
};
// 64 KiB, or the least the system allows where that is more (128 KiB on
// 64-bit Arm Linux).
#if defined(PTHREAD_STACK_MIN)
const std::size_t kSmallStack =
    static_cast<std::size_t>(PTHREAD_STACK_MIN) > (64u << 10)
        ? static_cast<std::size_t>(PTHREAD_STACK_MIN)
        : (64u << 10);
#else
constexpr std::size_t kSmallStack = 64 << 10;
#endif
#if defined(_WIN32)
DWORD WINAPI StartSmallStackCall(void* call) {
  const auto* c = static_cast<const SmallStackCall*>(call);
  c->body(c->argument);
  return 0;
}
[[maybe_unused]] bool OnSmallStack(void (*body)(void*), void* argument) {
  SmallStackCall call{body, argument};
  const HANDLE thread =
      CreateThread(nullptr, kSmallStack, StartSmallStackCall, &call,
                   STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread == nullptr) return false;
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  return true;
}
#else
[[maybe_unused]] bool OnSmallStack(void (*body)(void*), void* argument) {
  SmallStackCall call{body, argument};
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  pthread_t thread;
  const bool started =
      pthread_attr_setstacksize(&attributes, kSmallStack) == 0 &&
      pthread_create(
          &thread, &attributes,
          [](void* c) -> void* {
            const auto* small = static_cast<const SmallStackCall*>(c);
            small->body(small->argument);
            return nullptr;
          },
          &call) == 0;
  pthread_attr_destroy(&attributes);
  if (started) pthread_join(thread, nullptr);
  return started;
}
#endif

// A host thread with a small stack (64 KiB) can make every kind of call.
TEST_F(OutputRules, EveryPathRunsOnASixtyFourKiBStack) {
#if defined(CORVALEN_UNDER_SANITIZER)
  GTEST_SKIP() << "the sanitizer's own stack use exceeds the host's";
#else
  const Model model = WriteInput();
  WriteBytes(Path("big.obj"), GenerateModel(std::size_t(6) << 20).input);
  WriteBytes(Path("linked.obj"), kPrevious);
  fs::create_hard_link(Path("linked.obj"), Path("alias.obj"));
  fs::create_directories(Path("folder"));
  struct Call {
    const char* what;
    const char* in;
    const char* out;
    float result;
  };
  const Call calls[] = {
      {"replaced", "in.obj", "out.obj", 0.0f},
      {"in place", "in.obj", "linked.obj", 0.0f},
      {"threaded", "big.obj", "big-out.obj", 0.0f},
      {"no input", "missing.obj", "out.obj", -1.0f},
      {"refused output", "in.obj", "folder", -2.0f},
      {"refused output of a big model", "big.obj", "folder", -2.0f},
  };
  struct Run {
    OutputRules* test;
    const Call* calls;
    std::size_t count;
    std::vector<float> results;
    bool stored = false;
  } run{this, calls, std::size(calls), {}, false};
  const auto body = [](void* argument) {
    auto& r = *static_cast<Run*>(argument);
    for (std::size_t i = 0; i < r.count; ++i) {
      r.results.push_back(r.test->ScaleIn(r.calls[i].in, r.calls[i].out));
      inOBJ.clear();
    }
    r.stored = LeanReadOBJ(r.test->PathOf("in.obj").c_str(), 2.0f) &&
               LeanWriteOBJ(r.test->PathOf("stored.obj").c_str());
  };
  ASSERT_TRUE(OnSmallStack(body, &run));
  ASSERT_EQ(run.results.size(), std::size(calls));
  for (std::size_t i = 0; i < std::size(calls); ++i)
    EXPECT_EQ(run.results[i], calls[i].result) << calls[i].what;
  EXPECT_TRUE(run.stored);
  EXPECT_TRUE(Holds(Path("out.obj"), model.output));
  EXPECT_TRUE(Holds(Path("alias.obj"), model.output));
  EXPECT_TRUE(Holds(Path("stored.obj"), model.output));
#endif
}

#if defined(_WIN32)

// Another process holding the output open without sharing its deletion (a
// host keeping its own handle on the model) blocks any rename, not a write:
// the content is copied into it, and nothing is left beside it.
TEST_F(OutputRules, OutputHeldOpenByAnotherGetsTheContentCopiedIn) {
  const Model model = WriteInput();
  WriteBytes(Path("out.obj"), kPrevious);
  const HANDLE held = CreateFileA(
      Path("out.obj").c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  const float result = Scale("in.obj", "out.obj");
  CloseHandle(held);
  EXPECT_EQ(result, 0.0f);
  EXPECT_TRUE(Holds(Path("out.obj"), model.output));
  EXPECT_EQ(Listing(dir_), (Names{"in.obj", "out.obj"}));
}

// Output paths up to the longest the system's file calls take, and beyond
// where open-and-truncate writes them, are written, new or existing, and
// leave no file behind.
TEST_F(OutputRules, LongOutputPathsAreWrittenAndLeaveNothingBehind) {
  const Model model = WriteInput();
  for (const std::size_t length : {230u, 247u, 250u, 255u, 259u, 260u, 282u}) {
    const std::string folder = Path("f" + std::to_string(length));
    fs::create_directories(folder);
    const std::size_t room = length - folder.size() - 1;
    ASSERT_GT(room, 4u) << "the scratch folder's path is too long";
    const std::string out = folder + "\\" + std::string(room - 4, 'x') + ".obj";
    ASSERT_EQ(out.size(), length);
    for (const bool exists : {false, true}) {
      if (exists) WriteBytes(out, kPrevious);
      if (length > 259) {
        // Beyond the longest path, only where the C library writes them.
        std::FILE* probe = std::fopen(out.c_str(), "ab");
        if (probe == nullptr) continue;
        std::fclose(probe);
      }
      EXPECT_EQ(ScaleOBJModel(Path("in.obj").c_str(), kFactor, out.c_str()),
                0.0f)
          << length << (exists ? " existing" : " new");
      EXPECT_TRUE(Holds(out, model.output)) << length;
      EXPECT_EQ(Listing(folder).size(), 1u)
          << length << ": a file was left behind";
    }
  }
}

// In a folder whose path leaves no room for a new file's name beside the
// output, a new output is made and written itself, and an existing one is
// written in place.
TEST_F(OutputRules, OutputsInAFolderNearTheLongestPathAreWritten) {
  const Model model = WriteInput();
  for (const std::size_t room : {6u, 14u, 20u}) {
    std::string folder = Path("deep" + std::to_string(room));
    const std::size_t wanted = MAX_PATH - 1 - room - 1;
    while (folder.size() < wanted) {
      const std::size_t part =
          std::min<std::size_t>(wanted - folder.size() - 1, 100);
      if (part == 0) break;
      folder += "\\" + std::string(part, 'd');
    }
    ASSERT_EQ(folder.size(), wanted);
    fs::create_directories(folder);
    const std::string out = folder + "\\a.obj";
    for (const bool exists : {false, true}) {
      if (exists) WriteBytes(out, kPrevious);
      EXPECT_EQ(ScaleOBJModel(Path("in.obj").c_str(), kFactor, out.c_str()),
                0.0f)
          << room << (exists ? " existing" : " new");
      EXPECT_TRUE(Holds(out, model.output)) << room;
      EXPECT_EQ(Listing(folder), (Names{"a.obj"})) << room;
    }
  }
}

#endif  // _WIN32

#if defined(__linux__)

// Where a write in place can fail, one row a place: the held output's
// temporary file full at its first write or at its last, the temporary
// file not read back, no temporary file at all, a file system without
// allocation (room made by writing; under a file size limit; on a full
// disk), a file size limit where room can be allocated. Everything that
// can fail fails before the output's first byte: -2 with the reason and
// the old output byte for byte; where memory can hold what the temporary
// file does not, or room is made by writing, 0 and the new model. Each kind of
// output written in place: a second hard link, another user's file, a
// descriptor of the host's through /proc/self/fd.
TEST_F(OutputRules, InPlaceFailsOnlyBeforeTheFirstByteLands) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount and to switch users";
  REQUIRE_PLAIN_USER(user);
  // Beyond what the held output keeps in memory, so that its temporary file
  // takes the rest.
  const Model model = GenerateModel(std::size_t(11) << 20);
  const std::string old_output = TextureLines(std::size_t(10) << 20);
  ASSERT_GT(model.output.size(),
            leanobj::HeldOutput::kInMemory + (std::size_t(1) << 20));
  ASSERT_GT(model.output.size(), old_output.size() + (std::size_t(1) << 20));
  const std::size_t spilled =
      model.output.size() - leanobj::HeldOutput::kInMemory;
  const std::string in = Path("in.obj");
  WriteBytes(in, model.input);
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  ASSERT_EQ(chmod(in.c_str(), 0644), 0);
  const std::string disk = Path("disk"), tmp = Path("tmp");
  fs::create_directories(disk);
  fs::create_directories(tmp);
  const auto pages = [](std::size_t bytes) {
    return std::to_string(bytes / 4096 * 4096);
  };
  enum class Spill { kRoomy, kFull, kOnePageShort, kUnreadable, kNone };
  struct Place {
    const char* what;
    Spill spill;
    const char* disk_type;
    std::string disk_options;
    bool allocates;   // fallocate as the file system answers it
    bool size_limit;  // below the new output's size, above the old's
    int error;        // the reason of -2, or 0: written
  };
  const Place places[] = {
      {"the temporary file full at its first write", Spill::kFull, "tmpfs",
       "size=64m", true, false, 0},
      {"the temporary file full at its last write", Spill::kOnePageShort,
       "tmpfs", "size=64m", true, false, 0},
      {"no temporary file to be had", Spill::kNone, "tmpfs", "size=64m", true,
       false, 0},
      {"the temporary file not read back", Spill::kUnreadable, "tmpfs",
       "size=64m", true, false, EIO},
      {"no allocation (ramfs)", Spill::kRoomy, "ramfs", "", true, false, 0},
      {"no allocation (ramfs), a file size limit", Spill::kRoomy, "ramfs", "",
       true, true, EFBIG},
      {"no allocation, a full disk", Spill::kRoomy, "tmpfs",
       "size=" + pages(old_output.size() + (std::size_t(1) << 19) + 4095),
       false, false, ENOSPC},
      {"a file size limit", Spill::kRoomy, "tmpfs", "size=64m", true, true,
       EFBIG},
  };
  enum class Kind { kSecondLink, kOtherUsers, kHostDescriptor };
  const struct {
    const char* what;
    Kind kind;
  } kinds[] = {{"a second hard link", Kind::kSecondLink},
               {"another user's file", Kind::kOtherUsers},
               {"a /proc/self/fd link", Kind::kHostDescriptor}};
  EXPECT_CHILD_OK(
      InOwnMounts([&]() -> std::string {
        // Opened before any switch of users, which /proc would refuse.
        const int unreadable = open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
        if (unreadable < 0) return "skip: no /proc/self/mem";
        std::string failures;
        for (const Place& place : places)
          for (const auto& kind : kinds) {
            const std::string what =
                std::string(place.what) + ", " + kind.what + ": ";
            const std::string disk_options =
                place.disk_options + (place.disk_options.empty() ? "" : ",") +
                "mode=0755";
            const std::string tmp_options =
                place.spill == Spill::kFull ? "size=64k,mode=1777"
                : place.spill == Spill::kOnePageShort
                    ? "size=" + pages(spilled - 1) + ",mode=1777"
                    : "size=64m,mode=1777";
            if (mount(place.disk_type, disk.c_str(), place.disk_type, 0,
                      disk_options.c_str()) != 0 ||
                mount("tmpfs", tmp.c_str(), "tmpfs", 0, tmp_options.c_str()) !=
                    0)
              return "skip: no " + std::string(place.disk_type) + " (" +
                     std::strerror(errno) + ")";
            const std::string out = disk + "/out.obj";
            WriteBytes(out, old_output);
            if (kind.kind == Kind::kSecondLink)
              fs::create_hard_link(out, disk + "/alias.obj");
            if (kind.kind == Kind::kOtherUsers) chmod(out.c_str(), 0666);
            if (place.spill == Spill::kFull) {
              // Filled to its last page.
              const int filler = open((tmp + "/filler").c_str(),
                                      O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
              const std::string page(4096, 'f');
              while (filler >= 0 &&
                     write(filler, page.data(), page.size()) > 0) {
              }
              if (filler >= 0) close(filler);
            }
            const Names before = Listing(disk);
            const auto call = [&]() -> std::string {
              setenv("TMPDIR",
                     place.spill == Spill::kNone ? (tmp + "/missing").c_str()
                                                 : tmp.c_str(),
                     1);
              fault::no_reservation = !place.allocates;
              fault::unnamed_file_reads =
                  place.spill == Spill::kUnreadable ? unreadable : -1;
              if (place.size_limit) {
                const rlim_t limit =
                    (old_output.size() + model.output.size()) / 2;
                const struct rlimit low { limit, limit };
                if (setrlimit(RLIMIT_FSIZE, &low) != 0)
                  return "skip: no file size limit can be set";
              }
              std::string target = out;
              if (kind.kind == Kind::kHostDescriptor) {
                const int held = open(out.c_str(), O_WRONLY | O_CLOEXEC);
                if (held < 0) return "the output cannot be opened";
                target = "/proc/self/fd/" + std::to_string(held);
              }
              errno = 0;
              const float result = ThroughScale(in, target);
              const int error = errno;
              const float wanted = place.error == 0 ? 0.0f : -2.0f;
              if (result != wanted)
                return "result " + ResultText(result) + " (" +
                       std::strerror(error) + ")";
              if (place.error != 0 && error != place.error)
                return "errno " + std::string(std::strerror(error));
              return "";
            };
            const std::string report = kind.kind == Kind::kOtherUsers
                                           ? AsPlainUser(user, in, call)
                                           : InChild(call);
            if (report.rfind("skip: ", 0) == 0) return report;
            if (!report.empty()) failures += what + report + "\n";
            const testing::AssertionResult holds =
                Holds(out, place.error == 0 ? model.output : old_output);
            if (!holds) failures += what + holds.message() + "\n";
            if (Listing(disk) != before)
              failures += what + "the folder's files changed\n";
            umount(disk.c_str());
            umount(tmp.c_str());
          }
        return failures;
      }),
      "");
}

// A host killed while an output is written in place leaves the bytes
// written so far new and the rest old: where room can be allocated the
// length is the old one until the writing passes it; where it cannot (ramfs)
// the file was first grown to the new length with zeros past its old end.
TEST_F(OutputRules, InPlaceKilledPartWayChangesOnlyTheBytesWritten) {
  const Model model = GenerateModel(std::size_t(11) << 20);
  const std::string old_output = TextureLines(std::size_t(10) << 20);
  ASSERT_GT(model.output.size(), old_output.size());
  const std::size_t written = std::size_t(3) << 20;
  const std::string in = Path("in.obj"), disk = Path("disk");
  WriteBytes(in, model.input);
  fs::create_directories(disk);
  EXPECT_CHILD_OK(
      InOwnMounts([&]() -> std::string {
        std::string failures;
        for (const char* type : {"tmpfs", "ramfs"}) {
          const bool allocates = std::strcmp(type, "tmpfs") == 0;
          if (mount(type, disk.c_str(), type, 0, nullptr) != 0)
            return "skip: no " + std::string(type);
          const std::string out = disk + "/out.obj";
          WriteBytes(out, old_output);
          fs::create_hard_link(out, disk + "/alias.obj");
          const pid_t child = fork();
          if (child == 0) {
            fault::killed_writing = Inode(out);
            fault::kill_after = written;
            ThroughScale(in, out);
            _exit(0);
          }
          int status = 0;
          if (child < 0 || waitpid(child, &status, 0) != child ||
              !WIFSIGNALED(status))
            failures += std::string(type) + ": the call was not killed\n";
          std::string expected =
              model.output.substr(0, written) + old_output.substr(written);
          if (!allocates) expected.resize(model.output.size(), '\0');
          const testing::AssertionResult holds = Holds(out, expected);
          if (!holds)
            failures += std::string(type) + ": " + holds.message() + "\n";
          umount(disk.c_str());
        }
        return failures;
      }),
      "");
}

#endif  // __linux__

}  // namespace

#if defined(__linux__)

// --- What a replacement carries, while it is written and after -------------
// (and reads and closes that fail part way)

namespace {

bool HasAttribute(const std::string& path, const char* name) {
  return getxattr(path.c_str(), name, nullptr, 0) >= 0;
}


// What a replacement gives the new file is the old file's, nothing less and
// nothing more: its set-user-ID, set-group-ID and sticky bits (which a write
// to the file would clear, so they come with the mode at the end), and none
// of the inode flags or access list that the folder gives a file made in it
// when the old file had none.
TEST_F(OutputRules, ReplacementCarriesTheOldFilesModeBitsAndNoneOfTheFolders) {
  const Model model = WriteInput();
  const int passed_on = FS_NODUMP_FL | FS_NOATIME_FL;
  struct Case {
    const char* what;
    mode_t mode;
    int folder_flags;         // the folder passes these on to new files
    bool folder_default_acl;  // and this access list
  };
  const Case cases[] = {
      {"set-user-ID", 04755, 0, false},
      {"set-group-ID", 02750, 0, false},
      {"sticky", 01644, 0, false},
      {"no inode flags, in a folder that passes on no-dump and no-atime", 0644,
       passed_on, false},
      {"no access list, in a folder with a default one", 0640, 0, true},
  };
  const std::string acl = AccessList(65534, 6, 4, 4, 4, 0);
  std::vector<std::string> not_run;
  int number = 0;
  for (const Case& c : cases) {
    const std::string folder = Path("carry" + std::to_string(number++));
    fs::create_directories(folder);
    const std::string out = folder + "/out.obj", probe = folder + "/probe";
    WriteBytes(out, kPrevious);
    ASSERT_EQ(chmod(out.c_str(), c.mode), 0) << c.what;
    if (ModeOf(out) != c.mode) {
      not_run.push_back(std::string(c.what) + " (the mode does not hold)");
      continue;
    }
    if ((c.folder_flags != 0 && !SetInodeFlags(folder, c.folder_flags, true)) ||
        (c.folder_default_acl &&
         setxattr(folder.c_str(), "system.posix_acl_default", acl.data(),
                  acl.size(), 0) != 0)) {
      not_run.push_back(std::string(c.what) + " (the folder cannot be set)");
      continue;
    }
    // The folder does pass them on: a file made there has them.
    WriteBytes(probe, "");
    const bool passes_on =
        (InodeFlags(probe) & c.folder_flags) == c.folder_flags &&
        HasAttribute(probe, kAccessListName) == c.folder_default_acl;
    fs::remove(probe);
    ASSERT_TRUE(passes_on) << c.what;
    const ino_t inode = Inode(out);
    const float result = ThroughScale(Path("in.obj"), out);
    if (c.folder_flags != 0) SetInodeFlags(folder, c.folder_flags, false);
    EXPECT_EQ(result, 0.0f) << c.what;
    EXPECT_TRUE(Holds(out, model.output)) << c.what;
    EXPECT_NE(Inode(out), inode) << c.what << ": written in place";
    EXPECT_EQ(ModeOf(out), c.mode) << c.what;
    EXPECT_EQ(InodeFlags(out) & passed_on, 0) << c.what;
    EXPECT_FALSE(HasAttribute(out, kAccessListName)) << c.what;
    EXPECT_EQ(Listing(folder), (Names{"out.obj"})) << c.what;
  }
  if (corvalen_test::ReportRowsNotRun(not_run, std::size(cases)))
    GTEST_SKIP() << "no row can be run here";
}

// A file system that keeps no inode flags at all (ramfs) has none to carry:
// the output is replaced as anywhere else, not written in place.
TEST_F(OutputRules, OutputOnAFileSystemWithoutInodeFlagsIsReplaced) {
  const Model model = WriteInput();
  const std::string disk = Path("ramfs"), in = Path("in.obj");
  fs::create_directories(disk);
  EXPECT_CHILD_OK(InOwnMounts([&]() -> std::string {
                    if (mount("none", disk.c_str(), "ramfs", 0, nullptr) != 0)
                      return "skip: no ramfs (" +
                             std::string(std::strerror(errno)) + ")";
                    const std::string out = disk + "/out.obj";
                    for (const Writer& writer : kWriters) {
                      const std::string what = std::string(writer.name) + ": ";
                      WriteBytes(out, kPrevious);
                      if (chmod(out.c_str(), 0640) != 0)
                        return what + "no chmod";
                      const ino_t inode = Inode(out);
                      const float result = writer.write(in, out);
                      if (result != 0.0f)
                        return what + "result " + ResultText(result);
                      if (ReadBytes(out) != model.output)
                        return what + "output differs";
                      if (Inode(out) == inode) return what + "written in place";
                      if (ModeOf(out) != 0640) return what + "mode not kept";
                      if (Listing(disk) != Names{"out.obj"})
                        return what + "files left";
                    }
                    return "";
                  }),
                  "");
}

// Where the old file's access list is all that cannot be given (it is the
// only attribute it has: nothing else is given before it), the output is
// written in place and keeps it; it is never replaced by a file without it.
TEST_F(OutputRules, AccessListThatCannotBeGivenMeansInPlaceNeverItsLoss) {
  const Model model = WriteInput();
  const std::string out = Path("out.obj");
  const std::string acl = AccessList(65534, 6, 4, 4, 4, 0);
  for (const Writer& writer : kWriters) {
    if (!WritePreviousWithAccessList(out, acl))
      GTEST_SKIP() << "this file system keeps no access lists";
    const std::string acl_before = Attribute(out, kAccessListName);
    const ino_t inode = Inode(out);
    fault::attribute_error = EPERM;
    const float result = writer.write(Path("in.obj"), out);
    fault::attribute_error = 0;
    EXPECT_EQ(result, 0.0f) << writer.name;
    EXPECT_TRUE(Holds(out, model.output)) << writer.name;
    EXPECT_EQ(Inode(out), inode) << writer.name << ": replaced";
    EXPECT_EQ(Attribute(out, kAccessListName), acl_before) << writer.name;
    EXPECT_EQ(ModeOf(out), 0640u) << writer.name;
    EXPECT_EQ(Listing(dir_), (Names{"in.obj", "out.obj"})) << writer.name;
    fs::remove(out);
    inOBJ.clear();
  }
}

// Rescales the model fed through the FIFO `fifo` into `out`, calling
// `meanwhile` once half of it is in: the call is then under way, its new
// file made.
float ScaleFedInHalves(const Model& model, const std::string& fifo,
                       const std::string& out,
                       const std::function<void()>& meanwhile) {
  float result = 1;
  std::thread call([&] { result = ThroughScale(fifo, out); });
  const int feed = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  const std::size_t half = model.input.size() / 2;
  if (feed >= 0 &&
      write(feed, model.input.data(), half) == static_cast<ssize_t>(half)) {
    meanwhile();
    for (std::size_t at = half; at < model.input.size();) {
      const ssize_t put =
          write(feed, model.input.data() + at, model.input.size() - at);
      if (put <= 0) break;
      at += static_cast<std::size_t>(put);
    }
  }
  if (feed >= 0) close(feed);
  call.join();
  return result;
}

std::string NewFileBeside(const fs::path& folder) {
  for (const std::string& name : Listing(folder))
    if (name.find(leanobj::output::kNewFileTag) != std::string::npos)
      return (folder / name).string();
  return "";
}

// The old file's access list, which admits another user, is given to the
// new file only at the commit: while it is written that user cannot open
// it; afterwards the output admits them as before.
TEST_F(OutputRules, UserTheOldAccessListAdmitsCannotOpenThePartialFile) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  REQUIRE_PLAIN_USER(user);
  const Model model = GenerateModel(std::size_t(1) << 20);
  const std::string fifo = Path("in.fifo"), out = Path("out.obj");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  WriteBytes(out, kPrevious);
  ASSERT_EQ(chmod(out.c_str(), 0640), 0);
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  const std::string acl = AccessList(user.uid, 6, 4, 4, 4, 0);
  if (setxattr(out.c_str(), kAccessListName, acl.data(), acl.size(), 0) != 0)
    GTEST_SKIP() << "this file system keeps no access lists";
  // The user opens `path` for reading: "" when refused.
  const auto user_opens = [&](const std::string& path) {
    return AsPlainUser(user, out, [&]() -> std::string {
      const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) {
        close(fd);
        return "opened " + path;
      }
      return errno == EACCES ? "" : std::strerror(errno);
    });
  };
  std::string new_file, during;
  const float result = ScaleFedInHalves(model, fifo, out, [&] {
    new_file = NewFileBeside(dir_);
    during = user_opens(new_file);
  });
  EXPECT_EQ(result, 0.0f);
  ASSERT_NE(new_file, "");
  EXPECT_CHILD_OK(during, "the partial file");
  EXPECT_TRUE(Holds(out, model.output));
  EXPECT_EQ(Attribute(out, kAccessListName), acl);
  EXPECT_NE(user_opens(out), "") << "the output no longer admits the user";
}

// A program the host starts during a call inherits no descriptor of it: not
// the output's folder either, which the call holds open throughout.
TEST_F(OutputRules, ProgramStartedDuringACallInheritsNotEvenTheFolder) {
  const Model model = GenerateModel(std::size_t(1) << 20);
  const std::string fifo = Path("in.fifo"), out = Path("out.obj");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string folder = fs::canonical(dir_).string();
  for (const bool exists : {true, false}) {
    if (exists) WriteBytes(out, kPrevious);
    std::string listing;
    const float result = ScaleFedInHalves(
        model, fifo, out, [&] { listing = corvalen_test::InheritedDescriptors(); });
    EXPECT_EQ(result, 0.0f) << exists;
    EXPECT_NE(listing.find(" -> "), std::string::npos)
        << "nothing listed: " << listing;
    EXPECT_EQ(listing.find(folder), std::string::npos) << listing;
    EXPECT_TRUE(Holds(out, model.output)) << exists;
    fs::remove(out);
    inOBJ.clear();
  }
}

// A file mounted over the output gets the new content copied in, on a full
// disk too: an old content longer than the new leaves no tail, and one
// shorter, for which no room can be made, stays whole (-2).
TEST_F(OutputRules, OutputMountedOverOnAFullDiskEndsWholeWithoutTheOldTail) {
  const Model model = WriteInput();
  const std::string in = Path("in.obj"), disk = Path("disk");
  fs::create_directories(disk);
  const std::string longer(model.output.size() * 3, 'o');
  WriteBytes(Path("short.obj"), kPrevious);
  WriteBytes(Path("long.obj"), longer);
  EXPECT_CHILD_OK(
      InOwnMounts([&]() -> std::string {
        if (mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=1m") != 0)
          return "skip: no tmpfs (" + std::string(std::strerror(errno)) + ")";
        for (const char* name : {"short.obj", "long.obj"}) {
          WriteBytes(disk + "/" + name, ReadBytes(Path(name)));
          if (mount((disk + "/" + name).c_str(), Path(name).c_str(), "none",
                    MS_BIND, nullptr) != 0)
            return "skip: cannot bind-mount a file (" +
                   std::string(std::strerror(errno)) + ")";
        }
        const int filler = open((disk + "/filler").c_str(),
                                O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        const std::string block(4096, 'f');
        while (filler >= 0 && write(filler, block.data(), block.size()) > 0) {
        }
        if (filler >= 0) close(filler);
        // Shorter first: the longer one's tail, once cut, frees room.
        float result = ThroughScale(in, Path("short.obj"));
        if (result != -2.0f) return "shorter: result " + ResultText(result);
        if (ReadBytes(Path("short.obj")) != kPrevious)
          return "shorter: the old content is not whole";
        inOBJ.clear();
        result = ThroughScale(in, Path("long.obj"));
        if (result != 0.0f) return "longer: result " + ResultText(result);
        if (ReadBytes(Path("long.obj")) != model.output)
          return "longer: " +
                 std::to_string(ReadBytes(Path("long.obj")).size()) +
                 " bytes, not the new content's " +
                 std::to_string(model.output.size());
        if (Listing(dir_) != Names{"disk", "in.obj", "long.obj", "short.obj"})
          return "a file was left beside the outputs";
        return "";
      }),
      "");
}

// An input whose read fails part way (the n-th read of its path) is -1
// wherever that falls: after the output was refused up front, after it
// failed part way, inside a line too long to hold, or while the store is
// filled, which then stays empty. The output stays as it was.
TEST_F(OutputRules, ReadThatFailsPartWayIsAFailedReadWhereverItFalls) {
  const Model model = GenerateModel(std::size_t(4) << 20);
  const std::string in = Path("in.obj"), out = Path("out.obj");
  fs::create_directories(Path("folder"));
  struct Case {
    const char* what;
    std::string input;
    std::string out;
    int failing_read;
    bool store;  // LeanReadOBJ alone
  };
  const Case cases[] = {
      {"after the output was refused up front", model.input, Path("folder"), 2,
       false},
      {"after the output failed part way", model.input, "/dev/full", 8, false},
      {"inside a line too long to hold",
       "v 1 2 3\n# " + std::string(std::size_t(3) << 20, 'x') + "\n" +
           model.input,
       out, 4, false},
      {"while the store is filled", model.input, "", 2, true},
  };
  for (const Case& c : cases) {
    WriteBytes(in, c.input);
    WriteBytes(out, kPrevious);
    fault::failing_read_path = fs::canonical(in).string();
    fault::reads_of_path = 0;
    fault::failing_read = c.failing_read;
    EXPECT_CHILD_OK(
        InChild([&]() -> std::string {
          // One thread: the reads come in their order.
          setenv("CORVALEN_THREADS", "1", 1);
          if (c.store) {
            if (LeanReadOBJ(in.c_str(), 2.0f)) return "read";
          } else if (const float result = ThroughScale(in, c.out);
                     result != -1.0f) {
            return "result " + ResultText(result);
          }
          if (fault::reads_of_path < c.failing_read)
            return "only " + std::to_string(fault::reads_of_path) + " reads";
          if (!inOBJ.empty())
            return std::to_string(inOBJ.size()) + " lines in the store";
          return "";
        }),
        c.what);
    fault::failing_read = 0;
    EXPECT_TRUE(Holds(out, kPrevious)) << c.what;
    EXPECT_EQ(Listing(dir_), (Names{"folder", "in.obj", "out.obj"})) << c.what;
  }
}

// A new file whose close fails (EIO, as a file server reports a write it
// could not make) is never put in place: -2 with that reason, the output
// as it was and the new file gone.
TEST_F(OutputRules, FailedCloseOfTheNewFileKeepsTheOutput) {
  WriteInput();
  const std::string out = Path("out.obj");
  for (const Writer& writer : kWriters) {
    WriteBytes(out, kPrevious);
    const ino_t inode = Inode(out);
    fault::new_file_close_error = EIO;
    errno = 0;
    const float result = writer.write(Path("in.obj"), out);
    const int error = errno;
    fault::new_file_close_error = 0;
    EXPECT_EQ(result, -2.0f) << writer.name;
    if (writer.write == ThroughScale) {
      EXPECT_EQ(error, EIO) << writer.name << ": " << std::strerror(error);
    }
    EXPECT_TRUE(Holds(out, kPrevious)) << writer.name;
    EXPECT_EQ(Inode(out), inode) << writer.name;
    EXPECT_EQ(Listing(dir_), (Names{"in.obj", "out.obj"})) << writer.name;
    inOBJ.clear();
  }
}

}  // namespace

#endif  // __linux__

#if defined(__linux__)

// More of the C library's calls stood in for: a file system without
// renames that refuse to replace, a removal that fails, and who calls
// umask.
namespace {
namespace fault {
std::atomic<bool> no_rename_without_replacing{false};  // renameat2: EINVAL
std::atomic<int> new_file_unlink_error{0};  // the next removal of a new
                                            // file's name fails with this
std::atomic<bool> count_umask{false};
std::atomic<int> umask_calls{0};        // while counted, but the host's own
thread_local bool host_thread = false;  // this thread's calls are the host's
// Called once, with the new file's name, just before the rename (or the
// exchange of names) that puts a new file in the output's place: another
// program acting at the last moment.
std::function<void(const char* new_file)> just_before_commit;

// What writeback was asked of a file (by inode): from its start up to
// `writeback_end`, without a gap; and, at the rename or exchange that
// puts a new file in the output's place, how much of it that covered.
std::atomic<unsigned long long> writeback_inode{0};
std::atomic<unsigned long long> writeback_end{0};
struct Handed {
  long long size = -1;  // the new file's, at the commit; -1: no commit seen
  unsigned long long on_its_way = 0;
};
Handed handed_at_commit;

void RecordCommit(int folder, const char* from) {
  struct stat new_file;
  if (from == nullptr ||
      std::strstr(from, leanobj::output::kNewFileTag) == nullptr ||
      fstatat(folder, from, &new_file, AT_SYMLINK_NOFOLLOW) != 0)
    return;
  handed_at_commit.size = static_cast<long long>(new_file.st_size);
  handed_at_commit.on_its_way =
      new_file.st_ino == writeback_inode ? writeback_end.load() : 0;
}

void JustBeforeCommit(const char* from) {
  if (!just_before_commit || from == nullptr ||
      std::strstr(from, leanobj::output::kNewFileTag) == nullptr)
    return;
  const auto act = std::move(just_before_commit);
  just_before_commit = nullptr;
  act(from);
}
}  // namespace fault
}  // namespace

extern "C" int renameat2(int from_folder, const char* from, int to_folder,
                         const char* to, unsigned int flags) noexcept {
  if (fault::no_rename_without_replacing) {
    errno = EINVAL;
    return -1;
  }
  if ((flags & RENAME_EXCHANGE) != 0) fault::JustBeforeCommit(from);
  fault::RecordCommit(from_folder, from);
  using Real = int (*)(int, const char*, int, const char*, unsigned int);
  static const Real real =
      reinterpret_cast<Real>(dlsym(RTLD_NEXT, "renameat2"));
  return real(from_folder, from, to_folder, to, flags);
}

extern "C" int renameat(int from_folder, const char* from, int to_folder,
                        const char* to) noexcept {
  fault::JustBeforeCommit(from);
  using Real = int (*)(int, const char*, int, const char*);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "renameat"));
  return real(from_folder, from, to_folder, to);
}

extern "C" int sync_file_range(int fd, off64_t offset, off64_t length,
                               unsigned int flags) {
  struct stat file;
  if (fstat(fd, &file) == 0) {
    if (file.st_ino != fault::writeback_inode) {
      fault::writeback_inode = file.st_ino;
      fault::writeback_end = 0;
    }
    const auto from = static_cast<unsigned long long>(offset);
    const auto to = from + static_cast<unsigned long long>(length);
    if (from <= fault::writeback_end && to > fault::writeback_end)
      fault::writeback_end = to;
  }
  using Real = int (*)(int, off64_t, off64_t, unsigned int);
  static const Real real =
      reinterpret_cast<Real>(dlsym(RTLD_NEXT, "sync_file_range"));
  return real(fd, offset, length, flags);
}

extern "C" int unlinkat(int folder, const char* name, int flags) noexcept {
  if (fault::new_file_unlink_error != 0 &&
      std::strstr(name, leanobj::output::kNewFileTag) != nullptr) {
    if (const int error = fault::new_file_unlink_error.exchange(0)) {
      errno = error;
      return -1;
    }
  }
  using Real = int (*)(int, const char*, int);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "unlinkat"));
  return real(folder, name, flags);
}

extern "C" mode_t umask(mode_t mask) noexcept {
  if (fault::count_umask && !fault::host_thread) ++fault::umask_calls;
  using Real = mode_t (*)(mode_t);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "umask"));
  return real(mask);
}

namespace {

// Where renames cannot refuse to replace, a new output is put in place by
// a second name and the first one's removal. Where that removal fails,
// the output's name is given up again: -2 with the removal's reason, and
// no file is left with two names (which every later call would write in
// place).
TEST_F(OutputRules, NewOutputWhoseTemporaryNameCannotBeRemovedIsGivenUpAgain) {
  const Model model = WriteInput();
  const std::string out = Path("out.obj");
  for (const int unlink_error : {0, EIO, EPERM}) {
    const std::string what = unlink_error == 0
                                 ? std::string("removed")
                                 : std::string(std::strerror(unlink_error));
    fault::no_rename_without_replacing = true;
    fault::new_file_unlink_error = unlink_error;
    errno = 0;
    const float result = Scale("in.obj", "out.obj");
    const int reason = errno;
    fault::no_rename_without_replacing = false;
    fault::new_file_unlink_error = 0;
    if (unlink_error == 0) {
      EXPECT_EQ(result, 0.0f) << what;
      EXPECT_TRUE(Holds(out, model.output)) << what;
      struct stat info {};
      ASSERT_EQ(stat(out.c_str(), &info), 0) << what;
      EXPECT_EQ(info.st_nlink, 1u) << what;
      EXPECT_EQ(Listing(dir_), (Names{"in.obj", "out.obj"})) << what;
    } else {
      EXPECT_EQ(result, -2.0f) << what;
      EXPECT_EQ(reason, unlink_error) << what << ": " << std::strerror(reason);
      EXPECT_EQ(Listing(dir_), (Names{"in.obj"})) << what;
    }
    fs::remove(out);
    inOBJ.clear();
  }
}

// What another program puts at the output's name, or at the new file's,
// at the last moment before the new file is put in place (after every
// check) is theirs: the call is -2 EEXIST, their file stays at its name,
// and the output is as it was.
TEST_F(OutputRules, FileSwappedInJustBeforeTheRenameIsKept) {
  WriteInput();
  const std::string out = Path("out.obj"), theirs = Path("theirs.obj");
  const std::string their_text = "another program's file\n";
  for (const bool at_new_file : {false, true}) {
    const std::string what = at_new_file ? "at the new file's name"
                                         : "at the output's name";
    WriteBytes(out, kPrevious);
    WriteBytes(theirs, their_text);
    std::string new_file;
    fault::just_before_commit = [&](const char* name) {
      new_file = name;
      const std::string at = at_new_file ? PathOf(name) : out;
      if (rename(theirs.c_str(), at.c_str()) != 0) new_file = "(not swapped)";
    };
    errno = 0;
    const float result = Scale("in.obj", "out.obj");
    const int reason = errno;
    fault::just_before_commit = nullptr;
    ASSERT_FALSE(new_file.empty()) << what << ": no commit was reached";
    EXPECT_EQ(result, -2.0f) << what;
    EXPECT_EQ(reason, EEXIST) << what << ": " << std::strerror(reason);
    if (at_new_file) {
      EXPECT_TRUE(Holds(out, kPrevious)) << what;
      EXPECT_TRUE(Holds(PathOf(new_file), their_text)) << what;
      EXPECT_EQ(Listing(dir_), (Names{"in.obj", "out.obj", new_file})) << what;
      fs::remove(PathOf(new_file));
    } else {
      EXPECT_TRUE(Holds(out, their_text)) << what;
      EXPECT_EQ(Listing(dir_), (Names{"in.obj", "out.obj"})) << what;
    }
    inOBJ.clear();
  }
}

#if defined(__x86_64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__i386__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_I386;
#elif defined(__aarch64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#else
constexpr std::uint32_t kAuditArch = 0;
#endif

// From now on this process (a child) makes no unnamed files: openat with
// O_TMPFILE fails with EOPNOTSUPP, as on a file system without them.
// "skip: ..." where the filter cannot be had or does not hold (an
// emulator), else "".
std::string RefuseUnnamedFiles(const std::string& folder) {
  const std::uint32_t unnamed = O_TMPFILE & ~O_DIRECTORY;
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 0, 3),
      // The flags' low half (these systems are little-endian).
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, unnamed, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EOPNOTSUPP),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
    return "skip: no system call filter here";
  const int probe =
      open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (probe >= 0) {
    close(probe);
    return "skip: the filter does not hold here";
  }
  return errno == EOPNOTSUPP ? "" : "skip: O_TMPFILE fails otherwise here";
}

// Where no unnamed file can be made (a file system without them, a tmpfs
// out of inodes), a new output still gets the mode open-and-create gives,
// and the process's umask is never set: the library makes no umask call,
// a host thread reading the umask (by setting it and back) never sees it
// changed, a host thread's new files get the host's umask, and the umask
// is the host's after. In a folder with a default access list, the mode is
// the one that list gives.
TEST_F(OutputRules, NewOutputsWhereNoUnnamedFileCanBeMadeNeverWriteTheUmask) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs";
  WriteInput();
  const std::string in = Path("in.obj");
  const std::string others = Path("others");
  fs::create_directories(others);
  constexpr mode_t kMask = 027;
  constexpr int kCalls = 300;
  enum class Where { kNoUnnamedFiles, kOutOfInodes, kDefaultAccessList };
  // The system call filter last: where it cannot be had, the rows before
  // it have run.
  const std::pair<Where, const char*> cases[] = {
      {Where::kOutOfInodes, "a tmpfs out of inodes"},
      {Where::kNoUnnamedFiles, "a file system without unnamed files"},
      {Where::kDefaultAccessList,
       "a folder with a default access list, without unnamed files"}};
  for (const auto& [where, what] : cases) {
    const std::string folder = Path("out" + std::to_string(int(where)));
    fs::create_directories(folder);
    EXPECT_CHILD_OK(
        InOwnMounts([&, where = where]() -> std::string {
          umask(kMask);
          mode_t expected = 0666 & ~kMask;
          if (where == Where::kOutOfInodes) {
            if (mount("tmpfs", folder.c_str(), "tmpfs", 0,
                      "size=1m,nr_inodes=8") != 0)
              return "skip: no tmpfs";
            // Full to the last inode, then one freed: the new file takes it.
            for (int n = 0;; ++n) {
              const int fd =
                  open((folder + "/filler" + std::to_string(n)).c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
              if (fd < 0) break;
              close(fd);
            }
            if (unlink((folder + "/filler0").c_str()) != 0)
              return "no filler to free";
          } else {
            if (where == Where::kDefaultAccessList) {
              const std::string list = AccessList(65534, 6, 4, 5, 5, 4);
              if (setxattr(folder.c_str(), "system.posix_acl_default",
                           list.data(), list.size(), 0) != 0)
                return "skip: no default access list here";
              const std::string made = folder + "/made-by-open";
              const int fd = open(
                  made.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
              if (fd < 0) return "cannot create in the folder";
              close(fd);
              expected = ModeOf(made);
              unlink(made.c_str());
              if (expected == (0666 & ~kMask))
                return "the access list gives what the umask gives";
            }
            const std::string refused = RefuseUnnamedFiles(folder);
            if (!refused.empty()) return refused;
          }
          std::atomic<bool> done{false}, seen_changed{false}, wrong_mode{false};
          std::thread reader([&] {
            fault::host_thread = true;
            while (!done) {
              const mode_t seen = umask(kMask);
              umask(seen);
              if (seen != kMask) seen_changed = true;
            }
          });
          std::thread creator([&] {
            fault::host_thread = true;
            const std::string file = others + "/host.txt";
            while (!done) {
              const int fd = open(
                  file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
              if (fd >= 0) close(fd);
              if (ModeOf(file) != (0666 & ~kMask)) wrong_mode = true;
              unlink(file.c_str());
            }
          });
          fault::count_umask = true;
          std::string failure;
          for (int call = 0; call < kCalls && failure.empty(); ++call) {
            const std::string out = folder + "/new.obj";
            const float result = ThroughScale(in, out);
            if (result != 0.0f)
              failure = "call " + std::to_string(call) + ": result " +
                        ResultText(result) + " (" + std::strerror(errno) + ")";
            else if (ModeOf(out) != expected)
              failure = "call " + std::to_string(call) + ": mode " +
                        std::to_string(ModeOf(out)) + ", not " +
                        std::to_string(expected);
            unlink(out.c_str());
          }
          fault::count_umask = false;
          done = true;
          reader.join();
          creator.join();
          const mode_t after = umask(kMask);
          if (!failure.empty()) return failure;
          if (fault::umask_calls != 0)
            return std::to_string(fault::umask_calls) + " umask calls";
          if (seen_changed)
            return std::string("the host saw the umask changed");
          if (wrong_mode) return std::string("a host file got another mode");
          if (after != kMask) return "the umask is " + std::to_string(after);
          return "";
        }),
        what);
  }
}

// An old output with holes (a file made by truncate, a sparse copy) needs
// blocks for every byte written over them, even where the new model is no
// longer than the old file: room for all of it is made first there too, so
// a full disk gives -2 with the old output byte for byte.
TEST_F(OutputRules, InPlaceOverHolesOnAFullDiskKeepsTheOldOutput) {
  const Model model = GenerateModel(std::size_t(3) << 20);
  const std::string disk = Path("disk");
  fs::create_directories(disk);
  const std::string in = Path("in.obj");
  WriteBytes(in, model.input);
  EXPECT_CHILD_OK(
      InOwnMounts([&]() -> std::string {
        if (mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=8m") != 0)
          return "skip: no tmpfs (" + std::string(std::strerror(errno)) + ")";
        const std::string out = disk + "/out.obj";
        const std::size_t old_size = std::size_t(6) << 20;
        WriteBytes(out, "");
        if (truncate(out.c_str(), static_cast<off_t>(old_size)) != 0)
          return "the holes cannot be made";
        // A second name: written in place.
        fs::create_hard_link(out, disk + "/alias.obj");
        // Room left for a third of the model.
        const int filler = open((disk + "/filler").c_str(),
                                O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        const std::string block(std::size_t(1) << 20, 'f');
        for (int n = 0; filler >= 0 && n < 7; ++n)
          if (write(filler, block.data(), block.size()) < 0) break;
        if (filler >= 0) close(filler);
        errno = 0;
        const float result = ThroughScale(in, out);
        const int error = errno;
        if (result != -2.0f)
          return "result " + ResultText(result) + " (" + std::strerror(error) +
                 ")";
        if (error != ENOSPC)
          return "errno " + std::string(std::strerror(error));
        const testing::AssertionResult holds =
            Holds(out, std::string(old_size, '\0'));
        return holds ? "" : holds.message();
      }),
      "");
}

// A disk that runs out part way through making room keeps what it
// allocated (ext4, past the file's end): a refused call gives it back, so
// the old output takes no more of the disk than before.
TEST_F(OutputRules, InPlaceRoomRefusedPartWayIsGivenBack) {
  const Model model = GenerateModel(std::size_t(4) << 20);
  const std::string in = Path("in.obj"), out = Path("out.obj");
  WriteBytes(in, model.input);
  WriteBytes(out, kPrevious);
  // A second name: written in place.
  fs::create_hard_link(out, Path("alias.obj"));
  struct stat before {};
  ASSERT_EQ(stat(out.c_str(), &before), 0);
  fault::reservation_runs_out = true;
  errno = 0;
  const float result = ThroughScale(in, out);
  const int error = errno;
  fault::reservation_runs_out = false;
  EXPECT_EQ(result, -2.0f);
  EXPECT_EQ(error, ENOSPC) << std::strerror(error);
  EXPECT_TRUE(Holds(out, kPrevious));
  struct stat after {};
  ASSERT_EQ(stat(out.c_str(), &after), 0);
  EXPECT_EQ(after.st_blocks, before.st_blocks);
}

// A host's sealed file (memfd_create, F_SEAL_SHRINK) reached through
// /proc/self/fd takes the new model but cannot be cut to a shorter one:
// refused before the first byte (EPERM), the old content whole; one that
// may not grow keeps it too.
TEST_F(OutputRules, InPlaceIntoASealedFileThatCannotTakeTheLengthKeepsIt) {
  const Model model = GenerateModel(std::size_t(64) << 10);
  const std::string in = Path("in.obj");
  WriteBytes(in, model.input);
  const struct {
    const char* what;
    unsigned seal;
    std::size_t old_size;
  } cases[] = {
      {"may not shrink", F_SEAL_SHRINK, model.output.size() * 2},
      {"may not grow", F_SEAL_GROW, model.output.size() / 2},
  };
  for (const auto& c : cases) {
    const int fd = memfd_create("out", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    ASSERT_GE(fd, 0);
    const std::string old_output(c.old_size, 'o');
    ASSERT_EQ(write(fd, old_output.data(), old_output.size()),
              static_cast<ssize_t>(old_output.size()));
    ASSERT_EQ(fcntl(fd, F_ADD_SEALS, c.seal), 0);
    errno = 0;
    const float result =
        ThroughScale(in, "/proc/self/fd/" + std::to_string(fd));
    const int error = errno;
    EXPECT_EQ(result, -2.0f) << c.what;
    EXPECT_EQ(error, EPERM) << c.what << ": " << std::strerror(error);
    std::string now(c.old_size + 1, '\0');
    const ssize_t got = pread(fd, &now[0], now.size(), 0);
    now.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    EXPECT_TRUE(now == old_output) << c.what << ": " << now.substr(0, 40);
    close(fd);
  }
}

// Where the output cannot be renamed over (a file mounted over it) the new
// file is copied in: only the file written, never one another process put
// under its name meanwhile, which is left alone (-2 EEXIST), the output as
// it was.
TEST_F(OutputRules, CopyInTakesOnlyTheFileWrittenNotOneSwappedInForIt) {
  const Model model = WriteInput();
  const std::string in = Path("in.obj"), out = Path("out.obj"),
                    other = Path("other.obj"), theirs = Path("theirs");
  WriteBytes(out, kPrevious);
  WriteBytes(other, kPrevious);
  const std::string acl = AccessList(65534, 6, 4, 4, 4, 0);
  if (setxattr(other.c_str(), "system.posix_acl_access", acl.data(), acl.size(),
               0) != 0)
    GTEST_SKIP() << "this file system keeps no ACLs";
  EXPECT_CHILD_OK(
      InOwnMounts([&]() -> std::string {
        if (mount(other.c_str(), out.c_str(), "none", MS_BIND, nullptr) != 0)
          return "skip: cannot bind-mount a file (" +
                 std::string(std::strerror(errno)) + ")";
        bool swapped = false;
        fault::on_access_list = [&] {
          for (const auto& entry : fs::directory_iterator(dir_)) {
            const std::string name = entry.path().filename().string();
            if (name.find(leanobj::output::kNewFileTag) == std::string::npos)
              continue;
            WriteBytes(theirs, "planted\n");
            swapped = rename(theirs.c_str(), entry.path().c_str()) == 0;
          }
        };
        errno = 0;
        const float result = ThroughScale(in, out);
        const int error = errno;
        fault::on_access_list = nullptr;
        if (!swapped) return std::string("no new file was swapped");
        if (result != -2.0f) return "result " + ResultText(result);
        if (error != EEXIST)
          return "errno " + std::string(std::strerror(error));
        if (ReadBytes(out) != kPrevious)
          return "the output holds " + ReadBytes(out).substr(0, 40);
        return "";
      }),
      "");
}

// On ext4 and btrfs a rename over a file starts writing the new one out,
// so that a crash soon after leaves the new content, not an empty file. A
// replacement takes the output's place by an exchange of names, at which
// they start nothing: by then the whole new file is on its way to disk,
// whatever its length. A new output is left to the system, as a rename to
// a name not taken is.
TEST_F(OutputRules, ReplacementIsOnItsWayToDiskWhenItTakesTheOutputsPlace) {
  struct statfs folder;
  ASSERT_EQ(statfs(dir_.c_str(), &folder), 0);
  const auto type = static_cast<std::uint32_t>(folder.f_type);
  if (type != 0xEF53 && type != 0x9123683E)
    GTEST_SKIP() << "the test folder is on neither ext4 nor btrfs";
  const struct {
    const char* what;
    std::size_t bytes;
    bool exists;
  } cases[] = {
      {"a small model over an output", 10 << 10, true},
      {"a step and a bit over an output", (1 << 20) + 5000, true},
      {"a small model as a new output", 10 << 10, false},
  };
  const std::string out = Path("out.obj");
  for (const Writer& writer : kWriters)
    for (const auto& c : cases) {
      const std::string what = std::string(writer.name) + ", " + c.what;
      const Model model = GenerateModel(c.bytes);
      WriteBytes(Path("in.obj"), model.input);
      fs::remove(out);
      if (c.exists) WriteBytes(out, kPrevious);
      fault::handed_at_commit = {};
      fault::writeback_inode = 0;
      fault::writeback_end = 0;
      EXPECT_EQ(writer.write(Path("in.obj"), out), 0.0f) << what;
      EXPECT_TRUE(Holds(out, model.output)) << what;
      const fault::Handed handed = fault::handed_at_commit;
      ASSERT_EQ(handed.size, static_cast<long long>(model.output.size()))
          << what << ": no commit by a new file seen";
      EXPECT_EQ(handed.on_its_way, c.exists ? model.output.size() : 0u)
          << what << ": bytes on their way to disk at the commit";
    }
}

// The old file's owner changes who may read it while the call runs: takes
// another user's access away, the whole access list (with the group's
// bits it widened, as `setfacl -b` does), or narrows the mode. The
// replacement gets the access the old file has when it takes its place,
// access list and mode alike, not what it had before the first byte, which
// would give back what the owner took (or mix the new list with the old
// mode, giving the group what neither allowed).
TEST_F(OutputRules, AccessChangedDuringTheCallIsTheOneTheOutputKeeps) {
  const Model model = GenerateModel(std::size_t(1) << 20);
  const std::string fifo = Path("in.fifo"), out = Path("out.obj");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string emptied = AccessList(65534, 6, 0, 4, 4, 0);
  const struct {
    const char* what;
    std::string before;  // the old file's list (mode 0640, its mask's bits)
    std::function<int()> change;
  } cases[] = {
      {"the other user's entry emptied", AccessList(65534, 6, 4, 4, 4, 0),
       [&] {
         return setxattr(out.c_str(), kAccessListName, emptied.data(),
                         emptied.size(), 0);
       }},
      {"the list taken away", AccessList(65534, 6, 4, 4, 4, 0),
       [&] { return removexattr(out.c_str(), kAccessListName); }},
      {"the list taken away with the group's bits it widened",
       AccessList(65534, 6, 6, 4, 6, 0),
       [&] {
         return removexattr(out.c_str(), kAccessListName) |
                chmod(out.c_str(), 0640);
       }},
      {"the mode narrowed", AccessList(65534, 6, 4, 4, 4, 0),
       [&] { return chmod(out.c_str(), 0600); }},
  };
  for (const auto& c : cases) {
    if (!WritePreviousWithAccessList(out, c.before))
      GTEST_SKIP() << "this file system keeps no access lists";
    std::string list_then;
    mode_t mode_then = 0;
    const float result = ScaleFedInHalves(model, fifo, out, [&] {
      EXPECT_EQ(c.change(), 0) << c.what;
      list_then = Attribute(out, kAccessListName);
      mode_then = ModeOf(out);
    });
    EXPECT_EQ(result, 0.0f) << c.what;
    EXPECT_TRUE(Holds(out, model.output)) << c.what;
    EXPECT_EQ(Attribute(out, kAccessListName), list_then) << c.what;
    EXPECT_EQ(ModeOf(out), mode_then) << c.what;
    EXPECT_EQ(Listing(dir_), (Names{"in.fifo", "out.obj"})) << c.what;
    fs::remove(out);
  }
}

}  // namespace

#endif  // __linux__
