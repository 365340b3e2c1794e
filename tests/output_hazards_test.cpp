// What others on the machine, the host's own habits and the system's links
// may do around a call, and what the call must still do: another user's
// file planted at the output's name never gets the model, a file that
// appears or is swapped in meanwhile is never replaced, the new file is the
// caller's alone until it is complete, a broken pipe or a timer signal
// never ends or fails the host's call, and an output reached through a
// descriptor of the host's is written through it.
#include <gtest/gtest.h>

#include "ReplaceTest.h"
#include "TestFiles.h"

#if defined(__linux__)
#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace corvalen_test::replace;
using corvalen_test::ReadBytes;
using corvalen_test::WriteBytes;
namespace fs = corvalen_test::fs;

class OutputHazards : public Replace {};

// Writes all of `bytes` to `fd`; false when it cannot.
bool WriteAllTo(int fd, const std::string& bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    const ssize_t put = write(fd, bytes.data() + at, bytes.size() - at);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    at += static_cast<std::size_t>(put);
  }
  return true;
}

// Reads `fd` to its end.
std::string ReadAllFrom(int fd) {
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
}

// Rescales the model fed through the FIFO `fifo` into `out`, calling
// `meanwhile` once half of it is in: the call is then under way, its new
// file made. `reason`, where given, gets the call's errno.
float ScaleWhileFed(const Model& model, const std::string& fifo,
                    const std::string& out,
                    const std::function<void()>& meanwhile,
                    int* reason = nullptr) {
  float result = 1;
  std::thread call([&] {
    result = ScaleOBJModel(fifo.c_str(), kFactor, out.c_str());
    if (reason != nullptr) *reason = errno;
  });
  const int feed = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  const std::size_t half = model.input.size() / 2;
  if (feed >= 0 && WriteAllTo(feed, model.input.substr(0, half))) {
    meanwhile();
    WriteAllTo(feed, model.input.substr(half));
  }
  if (feed >= 0) close(feed);
  call.join();
  return result;
}

// The new file beside `out` in `folder`, or "" when there is none.
std::string NewFileIn(const fs::path& folder) {
  for (const std::string& name : Listing(folder))
    if (name.find(".corvalen-") != std::string::npos)
      return (folder / name).string();
  return "";
}

// --- Another user's files ----------------------------------------------------

// In a sticky, world-writable folder such as /tmp, an entry on the
// output's way that belongs neither to the caller nor to the folder's owner
// may have been planted there: a file or FIFO at the output's name to
// receive the model, a link (as the output's name or as a folder on its
// way) to lead it onto someone else's file. Such an entry is used only
// where the kernel's protection for shared folders would use it, whatever
// the system's setting says; otherwise the call is -2 at once and nothing
// changes.
TEST_F(OutputHazards,
       EntriesOfOthersInSharedFoldersAreUsedOnlyAsTheKernelWould) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant another's files";
  REQUIRE_PLAIN_USER(user);
  const Model model = WriteInput();
  enum class Entry { kFile, kFifo, kLink, kFolderLink };
  struct Case {
    const char* what;
    Entry entry;
    mode_t folder_mode;
    bool folder_is_the_users;
    bool entry_is_the_users;
    bool used;
  };
  const Entry kLinks[] = {Entry::kLink, Entry::kFolderLink};
  std::vector<Case> cases = {
      {"another user's file", Entry::kFile, 01777, false, true, false},
      {"another user's FIFO", Entry::kFifo, 01777, false, true, false},
      {"the folder owner's file", Entry::kFile, 01777, true, true, true},
      {"the caller's own file", Entry::kFile, 01777, true, false, true},
      {"another user's file, folder without the sticky bit", Entry::kFile, 0777,
       false, true, true},
      {"another user's file, folder others cannot write", Entry::kFile, 01755,
       false, true, true},
  };
  for (const Entry link : kLinks) {
    const std::vector<Case> links = {
        {"another user's link", link, 01777, false, true, false},
        {"the folder owner's link", link, 01777, true, true, true},
        {"the caller's own link", link, 01777, false, false, true},
        {"another user's link, folder without the sticky bit", link, 0777,
         false, true, true},
        {"another user's link, folder others cannot write", link, 01755, false,
         true, true},
        {"another user's link, sticky folder only its group may write", link,
         01770, false, true, true},
    };
    cases.insert(cases.end(), links.begin(), links.end());
  }
  fs::create_directories(Path("home"));
  int number = 0;
  for (const Case& c : cases) {
    const bool is_link =
        c.entry == Entry::kLink || c.entry == Entry::kFolderLink;
    const std::string what =
        std::string(c.what) +
        (c.entry == Entry::kFolderLink ? ", to a folder" : "");
    const std::string shared = Path("shared" + std::to_string(number));
    const std::string home = Path("home/folder" + std::to_string(number++));
    fs::create_directories(shared);
    fs::create_directories(home);
    ASSERT_EQ(chmod(shared.c_str(), c.folder_mode), 0);
    if (c.folder_is_the_users) GiveTo(user, shared);
    // The entry, and the file the model would reach through it.
    const std::string entry =
        shared + (c.entry == Entry::kFolderLink ? "/folder" : "/out.obj");
    std::string victim = entry;
    if (c.entry == Entry::kFifo) {
      ASSERT_EQ(mkfifo(entry.c_str(), 0666), 0);
    } else if (is_link) {
      victim = home + "/notes.txt";
      WriteBytes(victim, kPrevious);
      fs::create_symlink(c.entry == Entry::kFolderLink ? home : victim, entry);
    } else {
      WriteBytes(entry, kPrevious);
    }
    if (c.entry_is_the_users) {
      ASSERT_EQ(lchown(entry.c_str(), user.uid, user.gid), 0);
    }
    const std::string out =
        c.entry == Entry::kFolderLink ? entry + "/notes.txt" : entry;
    EXPECT_CHILD_OK(WithinSeconds(60,
                                  [&]() -> std::string {
                                    const float result =
                                        ThroughScale(Path("in.obj"), out);
                                    return result == (c.used ? 0.0f : -2.0f)
                                               ? ""
                                               : "result " + ResultText(result);
                                  }),
                    what);
    if (c.entry != Entry::kFifo) {
      EXPECT_TRUE(Holds(victim, c.used ? model.output : kPrevious)) << what;
    }
    EXPECT_EQ(fs::is_symlink(entry), is_link) << what;
    EXPECT_EQ(Listing(shared), (Names{fs::path(entry).filename().string()}))
        << what;
    EXPECT_EQ(Listing(home), is_link ? Names{"notes.txt"} : Names{}) << what;
  }
  EXPECT_EQ(Listing(Path("home")).size(), cases.size());
}

// --- Files that change under the call ---------------------------------------

// A file put at the output's path while the call runs (a new output that
// appears, an existing one swapped for another) is someone else's: it is
// never replaced. The call is -2 and leaves nothing beside it.
TEST_F(OutputHazards, FileAppearingOrSwappedInMeanwhileIsNeverReplaced) {
  const Model model = GenerateModel(std::size_t(1) << 20);
  const std::string fifo = Path("in.fifo"), out = Path("out.obj");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string theirs = "another program's file\n";
  for (const bool existed : {false, true}) {
    if (existed) WriteBytes(out, kPrevious);
    const float result = ScaleWhileFed(model, fifo, out, [&] {
      WriteBytes(Path("theirs.obj"), theirs);
      fs::rename(Path("theirs.obj"), out);
    });
    EXPECT_EQ(result, -2.0f) << existed;
    EXPECT_TRUE(Holds(out, theirs)) << existed;
    EXPECT_EQ(Listing(dir_), (Names{"in.fifo", "out.obj"})) << existed;
    fs::remove(out);
    inOBJ.clear();
  }
}

// The new file is the caller's alone while it is written, whatever mode
// the output ends with: a host killed part way leaves no part of the model
// to others. The old output's group is given from the start (with the mode
// still private); the final mode only at the end.
TEST_F(OutputHazards, NewFileIsTheCallersAloneUntilComplete) {
  const Model model = GenerateModel(std::size_t(1) << 20);
  const std::string fifo = Path("in.fifo"), out = Path("out.obj");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const gid_t other_group = geteuid() == 0 ? 65534 : getegid();
  const mode_t old_mask = umask(022);
  for (const bool existed : {false, true}) {
    if (existed) {
      WriteBytes(out, kPrevious);
      ASSERT_EQ(chmod(out.c_str(), 0664), 0);
      ASSERT_EQ(chown(out.c_str(), static_cast<uid_t>(-1), other_group), 0);
    }
    struct stat during {};
    std::string new_file;
    const float result = ScaleWhileFed(model, fifo, out, [&] {
      new_file = NewFileIn(dir_);
      stat(new_file.c_str(), &during);
    });
    EXPECT_EQ(result, 0.0f) << existed;
    ASSERT_NE(new_file, "") << existed;
    EXPECT_EQ(during.st_mode & 07777, 0600u) << existed;
    if (existed) {
      EXPECT_EQ(during.st_gid, other_group);
    }
    struct stat after {};
    ASSERT_EQ(stat(out.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, existed ? 0664u : 0644u) << existed;
    EXPECT_TRUE(Holds(out, model.output)) << existed;
    fs::remove(out);
    inOBJ.clear();
  }
  umask(old_mask);
}

// A file server's read lease on the output is not broken by the call:
// examining the output opens it only for reading, so the call succeeds.
TEST_F(OutputHazards, ReadLeaseOnTheOutputIsNotBroken) {
  const Model model = WriteInput();
  const std::string out = Path("out.obj");
  WriteBytes(out, kPrevious);
  EXPECT_CHILD_OK(InChild([&]() -> std::string {
                    const int held = open(out.c_str(), O_RDONLY | O_CLOEXEC);
                    if (held < 0 || fcntl(held, F_SETLEASE, F_RDLCK) != 0)
                      return "skip: no read lease can be taken here";
                    signal(SIGIO, SIG_IGN);
                    const float result = ThroughScale(Path("in.obj"), out);
                    if (result != 0.0f) return "result " + ResultText(result);
                    if (fcntl(held, F_GETLEASE) != F_RDLCK)
                      return "the lease was broken";
                    return "";
                  }),
                  "");
  EXPECT_TRUE(Holds(out, model.output));
}

// In a folder that keeps every name it gets (chattr +a), no new file could
// be renamed over the output nor removed: the output is written in place,
// a new one created itself, and nothing is left beside them.
TEST_F(OutputHazards, AppendOnlyFolderIsWrittenAndKeepsNoExtraFile) {
  const Model model = WriteInput();
  const std::string folder = Path("kept");
  fs::create_directories(folder);
  WriteBytes(folder + "/old.obj", kPrevious);
  if (!SetInodeFlags(folder, FS_APPEND_FL, true))
    GTEST_SKIP() << "no append-only folder can be made here";
  EXPECT_EQ(Scale("in.obj", "kept/old.obj"), 0.0f);
  EXPECT_EQ(Scale("in.obj", "kept/new.obj"), 0.0f);
  const Names listing = Listing(folder);
  SetInodeFlags(folder, FS_APPEND_FL, false);
  EXPECT_EQ(listing, (Names{"new.obj", "old.obj"}));
  EXPECT_TRUE(Holds(folder + "/old.obj", model.output));
  EXPECT_TRUE(Holds(folder + "/new.obj", model.output));
}

// The owner's inode flags (no dump, no access times) stay with the output
// when it is replaced.
TEST_F(OutputHazards, InodeFlagsTravelWithTheReplacement) {
  const Model model = WriteInput();
  const std::string out = Path("out.obj");
  WriteBytes(out, kPrevious);
  const int flags = FS_NODUMP_FL | FS_NOATIME_FL;
  if (!SetInodeFlags(out, flags, true))
    GTEST_SKIP() << "no inode flags can be set here";
  const ino_t before = Inode(out);
  EXPECT_EQ(Scale("in.obj", "out.obj"), 0.0f);
  EXPECT_NE(Inode(out), before);
  EXPECT_EQ(InodeFlags(out) & flags, flags);
  EXPECT_TRUE(Holds(out, model.output));
}

// --- The host survives -------------------------------------------------------

// A host with a file size limit (ulimit -f) gets -2 ("File too large") for
// a model that does not fit under it, not its end by SIGXFSZ: replaced,
// new, written in place, and in place with more held than memory keeps
// (the temporary file meets the limit first, then the room asked for the
// output). The output is as it was, nothing is left beside it, and the
// host's mask holds no SIGXFSZ of the call's, nor has one pending.
TEST_F(OutputHazards, FileSizeLimitCostsTheHostNothing) {
  struct Case {
    const char* what;
    std::size_t model_size;
    rlim_t limit;
    bool exists;
    bool hard_linked;
  };
  const Case cases[] = {
      {"replaced", 64 << 10, 16 << 10, true, false},
      {"new", 64 << 10, 16 << 10, false, false},
      {"in place", 64 << 10, 16 << 10, true, true},
      {"in place, beyond memory", std::size_t(12) << 20, 1 << 20, true, true},
  };
  for (const Case& c : cases) {
    const std::string in = Path("in.obj");
    const std::string out = Path("out.obj");
    WriteBytes(in, GenerateModel(c.model_size).input);
    fs::remove(out);
    fs::remove(Path("alias.obj"));
    if (c.exists) WriteBytes(out, kPrevious);
    if (c.hard_linked) fs::create_hard_link(out, Path("alias.obj"));
    const Names before = Listing(dir_);
    EXPECT_CHILD_OK(
        WithinSeconds(60,
                      [&]() -> std::string {
                        const struct rlimit limit { c.limit, c.limit };
                        if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
                          return "skip: no file size limit can be set";
                        sigset_t before_mask, after_mask, pending;
                        sigprocmask(SIG_BLOCK, nullptr, &before_mask);
                        errno = 0;
                        const float result = ThroughScale(in, out);
                        const int error = errno;
                        sigprocmask(SIG_BLOCK, nullptr, &after_mask);
                        sigpending(&pending);
                        if (result != -2.0f)
                          return "result " + ResultText(result);
                        if (error != EFBIG)
                          return "errno " + std::string(std::strerror(error));
                        if (sigismember(&after_mask, SIGXFSZ) !=
                            sigismember(&before_mask, SIGXFSZ))
                          return std::string("the mask changed");
                        if (sigismember(&pending, SIGXFSZ) == 1)
                          return std::string("a SIGXFSZ is left pending");
                        return "";
                      }),
        c.what);
    EXPECT_EQ(Listing(dir_), before) << c.what;
    if (c.exists) {
      EXPECT_TRUE(Holds(out, kPrevious)) << c.what;
    }
  }
}

// A FIFO output whose reader leaves early (after a first read, or before
// the first byte) is -2, not the host's end by SIGPIPE, threaded or not,
// whether the host blocks SIGPIPE or not; the host's mask and disposition
// are as they were, and no SIGPIPE of the call's is left pending.
TEST_F(OutputHazards, ReaderLeavingAFifoOutputCostsTheHostNothing) {
  WriteBytes(Path("in.obj"), GenerateModel(std::size_t(4) << 20).input);
  const std::string out = Path("out.fifo");
  ASSERT_EQ(mkfifo(out.c_str(), 0600), 0);
  for (const bool reads_first : {true, false})
    for (const char* threads : {"1", "4"})
      for (const bool host_blocks : {false, true}) {
        const std::string what = std::string(threads) +
                                 (host_blocks ? ", blocked" : "") +
                                 (reads_first ? "" : ", before the first byte");
        EXPECT_CHILD_OK(
            WithinSeconds(60,
                          [&]() -> std::string {
                            setenv("CORVALEN_THREADS", threads, 1);
                            sigset_t pipe_only, before, after, pending;
                            sigemptyset(&pipe_only);
                            sigaddset(&pipe_only, SIGPIPE);
                            if (host_blocks)
                              sigprocmask(SIG_BLOCK, &pipe_only, nullptr);
                            sigprocmask(SIG_BLOCK, nullptr, &before);
                            std::thread reader([&] {
                              const int fd = open(out.c_str(), O_RDONLY);
                              char bytes[4096];
                              if (fd >= 0 && reads_first &&
                                  read(fd, bytes, sizeof bytes) < 0)
                                return;
                              if (fd >= 0) close(fd);
                            });
                            const float result =
                                ThroughScale(Path("in.obj"), out);
                            reader.join();
                            sigprocmask(SIG_BLOCK, nullptr, &after);
                            sigpending(&pending);
                            struct sigaction action {};
                            sigaction(SIGPIPE, nullptr, &action);
                            if (result != -2.0f)
                              return "result " + ResultText(result);
                            if (sigismember(&after, SIGPIPE) !=
                                sigismember(&before, SIGPIPE))
                              return std::string("the mask changed");
                            if (sigismember(&pending, SIGPIPE) == 1)
                              return std::string("a SIGPIPE is left pending");
                            if (action.sa_handler != SIG_DFL)
                              return std::string("the disposition changed");
                            return "";
                          }),
            what);
      }
}

std::atomic<int> timer_signals{0};
extern "C" void CountTimerSignal(int) { ++timer_signals; }

// A host whose timer signal handler is installed without SA_RESTART gets
// the call's result, not a failure of whichever read, write or open the
// signal cut short: a FIFO input fed slowly, a FIFO output read late or
// slowly; one thread (which then takes every timer signal) and several.
// (The timer is a thread sending SIGUSR1 to the process every millisecond,
// so that the hang guard's alarm stays armed.)
TEST_F(OutputHazards, TimerSignalsWithoutRestartDoNotFailTheCall) {
  const Model model = GenerateModel(std::size_t(1) << 20);
  WriteBytes(Path("in.obj"), model.input);
  const std::string in_fifo = Path("in.fifo"), out_fifo = Path("out.fifo");
  ASSERT_EQ(mkfifo(in_fifo.c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(out_fifo.c_str(), 0600), 0);
  enum class Fifo { kInputFedSlowly, kOutputReadLate, kOutputReadSlowly };
  const std::pair<Fifo, const char*> kFifos[] = {
      {Fifo::kInputFedSlowly, "FIFO input"},
      {Fifo::kOutputReadLate, "FIFO output read late"},
      {Fifo::kOutputReadSlowly, "FIFO output read slowly"}};
  for (const char* threads : {"1", static_cast<const char*>(nullptr)})
    for (const auto& way : kFifos) {
      const Fifo fifo = way.first;
      const bool fifo_input = fifo == Fifo::kInputFedSlowly;
      const std::string what =
          std::string(way.second) + (threads != nullptr ? ", one thread" : "");
      EXPECT_CHILD_OK(
          WithinSeconds(
              60,
              [&]() -> std::string {
                UseThreads(threads);
                struct sigaction action {};
                action.sa_handler = CountTimerSignal;
                sigemptyset(&action.sa_mask);
                action.sa_flags = 0;  // no SA_RESTART
                sigaction(SIGUSR1, &action, nullptr);
                // The test's own threads leave the signals to the
                // call's threads.
                sigset_t timer_only;
                sigemptyset(&timer_only);
                sigaddset(&timer_only, SIGUSR1);
                std::atomic<bool> done{false};
                std::thread timer([&] {
                  pthread_sigmask(SIG_BLOCK, &timer_only, nullptr);
                  while (!done) {
                    kill(getpid(), SIGUSR1);
                    usleep(1000);
                  }
                });
                std::string received;
                std::thread other([&] {
                  pthread_sigmask(SIG_BLOCK, &timer_only, nullptr);
                  usleep(100000);  // the call waits meanwhile
                  const int fd =
                      open(fifo_input ? in_fifo.c_str() : out_fifo.c_str(),
                           fifo_input ? O_WRONLY : O_RDONLY);
                  if (fd < 0) return;
                  if (fifo_input) {
                    for (std::size_t at = 0; at < model.input.size();
                         at += 65536) {
                      WriteAllTo(fd, model.input.substr(at, 65536));
                      usleep(2000);
                    }
                  } else if (fifo == Fifo::kOutputReadLate) {
                    received = ReadAllFrom(fd);
                  } else {
                    // The call's writes wait for each read.
                    char part[16384];
                    for (;;) {
                      const ssize_t got = read(fd, part, sizeof part);
                      if (got <= 0) break;
                      received.append(part, static_cast<std::size_t>(got));
                      usleep(500);
                    }
                  }
                  close(fd);
                });
                const float result =
                    ThroughScale(fifo_input ? in_fifo : Path("in.obj"),
                                 fifo_input ? Path("out.obj") : out_fifo);
                done = true;
                timer.join();
                other.join();
                if (timer_signals == 0) return "skip: no timer signal";
                if (result != 0.0f) return "result " + ResultText(result);
                const std::string written =
                    fifo_input ? ReadBytes(Path("out.obj")) : received;
                if (written != model.output)
                  return std::string("the output differs");
                return "";
              }),
          what);
    }
}

// --- The system's links ------------------------------------------------------

// An output reached through a descriptor the host holds (/proc/self/fd/N,
// /dev/fd/N, what /dev/stdout leads to) is written through it, as open()
// would write it: a pipe gets the model, a deleted file it holds gets it
// (and no file named after the link's text appears), an append-mode log
// keeps its inode, so the host's later writes land in the same file.
TEST_F(OutputHazards, SystemLinksToTheHostsDescriptorsAreWrittenThrough) {
  const Model model = WriteInput();
  for (const char* via : {"/proc/self/fd/", "/dev/fd/"}) {
    {  // A pipe.
      int ends[2];
      ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
      std::string received;
      std::thread reader([&] { received = ReadAllFrom(ends[0]); });
      const float result =
          ThroughScale(Path("in.obj"), via + std::to_string(ends[1]));
      close(ends[1]);
      reader.join();
      close(ends[0]);
      EXPECT_EQ(result, 0.0f) << via << " pipe";
      EXPECT_TRUE(received == model.output) << via << " pipe";
    }
    {  // A deleted file.
      const int held =
          open(Path("held.txt").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_GE(held, 0);
      ASSERT_TRUE(WriteAllTo(held, kPrevious + kPrevious));
      fs::remove(Path("held.txt"));
      EXPECT_EQ(ThroughScale(Path("in.obj"), via + std::to_string(held)), 0.0f)
          << via << " deleted";
      lseek(held, 0, SEEK_SET);
      EXPECT_TRUE(ReadAllFrom(held) == model.output) << via << " deleted";
      close(held);
    }
    {  // An append-mode log.
      const std::string log = Path("log.txt");
      WriteBytes(log, kPrevious);
      const ino_t inode = Inode(log);
      const int appending = open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      ASSERT_GE(appending, 0);
      EXPECT_EQ(ThroughScale(Path("in.obj"), via + std::to_string(appending)),
                0.0f)
          << via << " log";
      ASSERT_TRUE(WriteAllTo(appending, "later\n"));
      close(appending);
      EXPECT_EQ(Inode(log), inode) << via << " log";
      EXPECT_TRUE(Holds(log, model.output + "later\n")) << via << " log";
      fs::remove(log);
    }
    EXPECT_EQ(Listing(dir_), (Names{"in.obj"})) << via;
    inOBJ.clear();
  }
}

// A chain of symbolic links is followed as far as the kernel follows one:
// 40 links in all, whether they are the output's name, folders on its way
// or both. One more is refused with ELOOP, and nothing changes.
TEST_F(OutputHazards, LinkChainsEndWhereTheKernelsEnd) {
  const Model model = WriteInput();
  struct Case {
    const char* what;
    int folder_links;
    int name_links;
  };
  const Case cases[] = {
      {"the output's name, 40", 0, 40},    {"the output's name, 41", 0, 41},
      {"folders on the way, 40", 40, 0},   {"folders on the way, 41", 41, 0},
      {"20 folders and 20 names", 20, 20}, {"20 folders and 21 names", 20, 21},
  };
  int number = 0;
  for (const Case& c : cases) {
    const fs::path folder = dir_ / ("chain" + std::to_string(number++));
    const fs::path real = folder / "real";
    fs::create_directories(real);
    WriteBytes((real / "target.obj").string(), kPrevious);
    for (int i = 0; i < c.folder_links; ++i)
      fs::create_symlink(
          i + 1 == c.folder_links ? "real" : "folder" + std::to_string(i + 1),
          folder / ("folder" + std::to_string(i)));
    for (int i = 0; i < c.name_links; ++i)
      fs::create_symlink(
          i + 1 == c.name_links ? "target.obj" : "link" + std::to_string(i + 1),
          real / ("link" + std::to_string(i)));
    const fs::path out = folder / (c.folder_links > 0 ? "folder0" : "real") /
                         (c.name_links > 0 ? "link0" : "target.obj");
    const bool followed = c.folder_links + c.name_links <= 40;
    errno = 0;
    const float result = ThroughScale(Path("in.obj"), out.string());
    const int reason = errno;
    EXPECT_EQ(result, followed ? 0.0f : -2.0f) << c.what;
    if (!followed) {
      EXPECT_EQ(reason, ELOOP) << c.what << ": " << std::strerror(reason);
    }
    EXPECT_TRUE(Holds((real / "target.obj").string(),
                      followed ? model.output : kPrevious))
        << c.what;
    EXPECT_EQ(Listing(folder).size(),
              static_cast<std::size_t>(c.folder_links) + 1)
        << c.what;
    EXPECT_EQ(Listing(real).size(), static_cast<std::size_t>(c.name_links) + 1)
        << c.what;
    inOBJ.clear();
  }
}

// An input that opens but cannot be read (/proc/self/mem fails at its first
// byte) is -1 whatever becomes of the output: refused up front, a new file
// made and removed again, or a device written as the model is made.
TEST_F(OutputHazards, InputThatFailsAfterItsOpenIsAFailedReadForEveryOutput) {
  fs::create_directories(Path("folder"));
  for (const std::string& out :
       {std::string(), Path("missing/out.obj"), Path("folder"), Path("new.obj"),
        std::string("/dev/null")}) {
    EXPECT_EQ(ThroughScale("/proc/self/mem", out), -1.0f) << "'" << out << "'";
    EXPECT_EQ(Listing(dir_), (Names{"folder"})) << "'" << out << "'";
    EXPECT_TRUE(fs::is_empty(Path("folder")));
  }
}

// Written in place over a longer old content (a second name keeps the
// file), nothing of the old tail stays.
TEST_F(OutputHazards, InPlaceOverALongerFileLeavesNoOldTail) {
  WriteBytes(Path("in.obj"), "v 1 2 3\n");
  std::string old;
  for (int line = 0; line < 20; ++line) old += "v 5 6 7 # an old line\n";
  WriteBytes(Path("out.obj"), old);
  fs::create_hard_link(Path("out.obj"), Path("alias.obj"));
  EXPECT_EQ(Scale("in.obj", "out.obj"), 0.0f);
  EXPECT_TRUE(Holds(Path("alias.obj"), kHeader + kEnd + "v 2 4 6" + kEnd));
}

// Whatever is put at the output's name after it was examined (another
// regular file, a FIFO with or without a reader, a folder, a link) is left
// as it was, at once, and the call is -2 with EEXIST: whether the output
// was to be written in place (it has a second name), replaced, or made
// new. A FIFO is never waited on, nor does a reader get a byte.
TEST_F(OutputHazards, AnythingSwappedInAfterTheExaminationIsLeftAloneAtOnce) {
  const Model model = GenerateModel(std::size_t(1) << 20);
  const std::string theirs = "another program's file\n";
  enum class Way { kInPlace, kReplaced, kNew };
  enum class Swapped { kFile, kFifo, kFifoWithReader, kFolder, kLink };
  const std::pair<Way, const char*> ways[] = {{Way::kInPlace, "in place"},
                                              {Way::kReplaced, "replaced"},
                                              {Way::kNew, "new"}};
  const std::pair<Swapped, const char*> kinds[] = {
      {Swapped::kFile, "a regular file"},
      {Swapped::kFifo, "a FIFO"},
      {Swapped::kFifoWithReader, "a FIFO with a reader"},
      {Swapped::kFolder, "a folder"},
      {Swapped::kLink, "a symbolic link"}};
  int number = 0;
  for (const auto& way_row : ways)
    for (const auto& kind_row : kinds) {
      const Way way = way_row.first;
      const Swapped kind = kind_row.first;
      const std::string what =
          std::string(way_row.second) + ", " + kind_row.second;
      const fs::path folder = dir_ / ("row" + std::to_string(number++));
      fs::create_directories(folder);
      const std::string fifo = (folder / "in.fifo").string(),
                        out = (folder / "out.obj").string(),
                        swap = (folder / "theirs").string();
      ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
      Names expected{"in.fifo", "out.obj"};
      if (way != Way::kNew) WriteBytes(out, kPrevious);
      if (way == Way::kInPlace) {
        fs::create_hard_link(out, folder / "alias.obj");
        expected.insert("alias.obj");
      }
      if (kind == Swapped::kLink) {
        WriteBytes(folder / "victim.obj", theirs);
        expected.insert("victim.obj");
      }
      EXPECT_CHILD_OK(
          WithinSeconds(
              60,
              [&]() -> std::string {
                int reader = -1, reason = 0;
                const float result = ScaleWhileFed(
                    model, fifo, out,
                    [&] {
                      switch (kind) {
                        case Swapped::kFile:
                          WriteBytes(swap, theirs);
                          break;
                        case Swapped::kFifo:
                        case Swapped::kFifoWithReader:
                          mkfifo(swap.c_str(), 0600);
                          break;
                        case Swapped::kFolder:
                          fs::remove(out);
                          fs::create_directory(out);
                          return;
                        case Swapped::kLink:
                          fs::create_symlink("victim.obj", swap);
                          break;
                      }
                      fs::rename(swap, out);
                      if (kind == Swapped::kFifoWithReader)
                        reader = open(out.c_str(),
                                      O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                    },
                    &reason);
                std::string received;
                if (reader >= 0) {
                  char bytes[4096];
                  for (ssize_t got;
                       (got = read(reader, bytes, sizeof bytes)) > 0;)
                    received.append(bytes, static_cast<std::size_t>(got));
                  close(reader);
                }
                if (result != -2.0f) return "result " + ResultText(result);
                if (reason != EEXIST)
                  return "errno " + std::string(std::strerror(reason));
                if (kind == Swapped::kFifoWithReader && reader < 0)
                  return std::string("no reader");
                if (!received.empty())
                  return "the reader got " + std::to_string(received.size()) +
                         " bytes";
                return "";
              }),
          what);
      struct stat now {};
      ASSERT_EQ(lstat(out.c_str(), &now), 0) << what;
      switch (kind) {
        case Swapped::kFile:
          EXPECT_TRUE(S_ISREG(now.st_mode)) << what;
          EXPECT_TRUE(Holds(out, theirs)) << what;
          break;
        case Swapped::kFifo:
        case Swapped::kFifoWithReader:
          EXPECT_TRUE(S_ISFIFO(now.st_mode)) << what;
          break;
        case Swapped::kFolder:
          EXPECT_TRUE(S_ISDIR(now.st_mode)) << what;
          EXPECT_TRUE(fs::is_empty(out)) << what;
          break;
        case Swapped::kLink:
          ASSERT_TRUE(S_ISLNK(now.st_mode)) << what;
          EXPECT_EQ(fs::read_symlink(out).string(), "victim.obj") << what;
          EXPECT_TRUE(Holds((folder / "victim.obj").string(), theirs)) << what;
          break;
      }
      if (way == Way::kInPlace) {
        EXPECT_TRUE(Holds((folder / "alias.obj").string(), kPrevious)) << what;
      }
      EXPECT_EQ(Listing(folder), expected) << what;
    }
}

// In the root folder an output is written like anywhere else: one
// directly in it (/x.obj, new or existing), and one reached through a
// relative link in it (as /bin -> usr/bin leads to /usr/bin, whatever the
// current folder is), as the output's folder or as its name. The root is
// the scratch folder, for a child that changes its root to it.
TEST_F(OutputHazards, OutputsInAndThroughTheRootFolderAreWritten) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to change the root folder";
  const Model model = WriteInput();
  fs::create_directories(dir_ / "usr" / "models");
  WriteBytes(dir_ / "old.obj", kPrevious);
  WriteBytes(dir_ / "usr" / "models" / "linked.obj", kPrevious);
  fs::create_symlink("usr/models", dir_ / "models");
  fs::create_symlink("usr/models/linked.obj", dir_ / "link.obj");
  struct Case {
    const char* out;     // in the child's root
    const char* landed;  // where the model lands, in the scratch folder
  };
  const Case cases[] = {
      {"/new.obj", "new.obj"},
      {"/old.obj", "old.obj"},
      {"/models/x.obj", "usr/models/x.obj"},
      {"/link.obj", "usr/models/linked.obj"},
  };
  const ino_t root = Inode(dir_.string());
  for (const Case& c : cases) {
    EXPECT_CHILD_OK(InChild([&]() -> std::string {
                      if (chroot(dir_.c_str()) != 0 || chdir("/usr") != 0)
                        return "skip: cannot change the root folder";
                      // An emulator may map absolute paths elsewhere.
                      if (Inode("/") != root)
                        return "skip: '/' is not the new root here";
                      errno = 0;
                      const float result = ThroughScale("/in.obj", c.out);
                      return result == 0.0f ? ""
                                            : "result " + ResultText(result) +
                                                  ", " + std::strerror(errno);
                    }),
                    c.out);
    EXPECT_TRUE(Holds((dir_ / c.landed).string(), model.output)) << c.out;
  }
  EXPECT_TRUE(fs::is_symlink(dir_ / "models"));
  EXPECT_TRUE(fs::is_symlink(dir_ / "link.obj"));
  EXPECT_EQ(Listing(dir_), (Names{"in.obj", "link.obj", "models", "new.obj",
                                  "old.obj", "usr"}));
  EXPECT_EQ(Listing(dir_ / "usr" / "models"), (Names{"linked.obj", "x.obj"}));
}

// Folders that take no new file beside the output still get it: a new
// output in an append-only folder is created itself with open-and-create's
// mode (0644 under umask 022), and an existing output in an immutable
// folder, where creating a file is EPERM, not EACCES, is written in place.
TEST_F(OutputHazards, FoldersThatTakeNoNewFileStillGetTheOutput) {
  const Model model = WriteInput();
  const std::string in = Path("in.obj");
  const std::string kept = Path("kept"), frozen = Path("frozen");
  fs::create_directories(kept);
  fs::create_directories(frozen);
  WriteBytes(frozen + "/out.obj", kPrevious);
  const ino_t inode = Inode(frozen + "/out.obj");
  if (!SetInodeFlags(kept, FS_APPEND_FL, true))
    GTEST_SKIP() << "no append-only folder can be made here";
  const std::string created = kept + "/new.obj";
  const std::string report = InChild([&]() -> std::string {
    umask(022);
    const float result = ThroughScale(in, created);
    return result == 0.0f ? "" : "result " + ResultText(result);
  });
  SetInodeFlags(kept, FS_APPEND_FL, false);
  EXPECT_CHILD_OK(report, "append-only");
  struct stat info {};
  ASSERT_EQ(stat(created.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u);
  EXPECT_TRUE(Holds(created, model.output));
  EXPECT_EQ(Listing(kept), (Names{"new.obj"}));

  if (!SetInodeFlags(frozen, FS_IMMUTABLE_FL, true))
    GTEST_SKIP() << "no immutable folder can be made here";
  const float result = ThroughScale(in, frozen + "/out.obj");
  const Names listing = Listing(frozen);
  SetInodeFlags(frozen, FS_IMMUTABLE_FL, false);
  EXPECT_EQ(result, 0.0f);
  EXPECT_TRUE(Holds(frozen + "/out.obj", model.output));
  EXPECT_EQ(Inode(frozen + "/out.obj"), inode);
  EXPECT_EQ(listing, (Names{"out.obj"}));
}

// --- The host's threads ------------------------------------------------------

// One exported call on a thread of the host's own (pthread_create), which
// is cancelled while the call runs.
struct CancelledCall {
  std::function<float()> call;
  bool asynchronous = false;    // the thread takes a cancel at any moment
  bool cancels_itself = false;  // a cancel is pending as the call starts
  float result = 1;
  std::atomic<bool> returned{false};
};

extern "C" void* RunCancelledCall(void* argument) {
  CancelledCall& call = *static_cast<CancelledCall*>(argument);
  if (call.asynchronous)
    pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, nullptr);
  if (call.cancels_itself) pthread_cancel(pthread_self());
  call.result = call.call();
  call.returned = true;
  pthread_testcancel();  // the host's next cancellation point
  return nullptr;
}

// A host thread cancelled during a call (pthread_cancel, deferred or
// asynchronous) ends cancelled only once the call is over: the host lives
// (no forced unwind is swallowed on the way), the output is whole, a file
// to delete is gone, and the store's lock is free for the next call. With
// one thread and with several; while the input FIFO is fed, while the
// output FIFO is read, and with a cancel pending as the call starts.
TEST_F(OutputHazards, CancelledHostThreadEndsOnlyAfterTheCall) {
  const Model model = GenerateModel(std::size_t(1) << 20);
  const std::string in = Path("in.obj"), out = Path("out.obj");
  const std::string in_fifo = Path("in.fifo"), out_fifo = Path("out.fifo");
  WriteBytes(in, model.input);
  ASSERT_EQ(mkfifo(in_fifo.c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(out_fifo.c_str(), 0600), 0);
  enum class Routine { kScale, kStore, kDelete };
  enum class When { kPendingAtTheStart, kInputFed, kOutputRead };
  struct Case {
    const char* what;
    Routine routine;
    When when;
    bool asynchronous;
  };
  const Case cases[] = {
      {"ScaleOBJModel, a cancel pending", Routine::kScale,
       When::kPendingAtTheStart, false},
      {"ScaleOBJModel, the input FIFO fed", Routine::kScale, When::kInputFed,
       false},
      {"ScaleOBJModel, the output FIFO read", Routine::kScale,
       When::kOutputRead, false},
      {"ScaleOBJModel, the input FIFO fed, asynchronous", Routine::kScale,
       When::kInputFed, true},
      {"ScaleOBJModel, the output FIFO read, asynchronous", Routine::kScale,
       When::kOutputRead, true},
      {"LeanReadOBJ and LeanWriteOBJ, the input FIFO fed", Routine::kStore,
       When::kInputFed, false},
      {"FileDelete, a cancel pending", Routine::kDelete,
       When::kPendingAtTheStart, false},
  };
  for (const char* threads : {"1", static_cast<const char*>(nullptr)})
    for (const Case& c : cases) {
      const std::string what =
          std::string(c.what) + (threads != nullptr ? ", one thread" : "");
      fs::remove(out);
      WriteBytes(Path("doomed.obj"), kPrevious);
      EXPECT_CHILD_OK(
          WithinSeconds(
              60,
              [&]() -> std::string {
                UseThreads(threads);
                const std::string& from =
                    c.when == When::kInputFed ? in_fifo : in;
                const std::string& to =
                    c.when == When::kOutputRead ? out_fifo : out;
                CancelledCall call;
                call.asynchronous = c.asynchronous;
                call.cancels_itself = c.when == When::kPendingAtTheStart;
                call.call = [&] {
                  switch (c.routine) {
                    case Routine::kScale:
                      return ThroughScale(from, to);
                    case Routine::kStore:
                      return ThroughStore(from, to);
                    case Routine::kDelete:
                      break;
                  }
                  return FileDelete(Path("doomed.obj").c_str());
                };
                pthread_t thread;
                if (pthread_create(&thread, nullptr, RunCancelledCall, &call) !=
                    0)
                  return "skip: no thread can be started";
                std::string received;
                if (c.when == When::kInputFed) {
                  // Half the model in, the call waits for the rest.
                  const int feed = open(in_fifo.c_str(), O_WRONLY | O_CLOEXEC);
                  const std::size_t half = model.input.size() / 2;
                  WriteAllTo(feed, model.input.substr(0, half));
                  pthread_cancel(thread);
                  WriteAllTo(feed, model.input.substr(half));
                  close(feed);
                } else if (c.when == When::kOutputRead) {
                  // A pipe's worth out, the call waits to write the rest.
                  const int drain =
                      open(out_fifo.c_str(), O_RDONLY | O_CLOEXEC);
                  char first[65536];
                  std::size_t got = 0;
                  while (got < sizeof first) {
                    const ssize_t part =
                        read(drain, first + got, sizeof first - got);
                    if (part <= 0) break;
                    got += static_cast<std::size_t>(part);
                  }
                  received.assign(first, got);
                  pthread_cancel(thread);
                  received += ReadAllFrom(drain);
                  close(drain);
                }
                void* status = nullptr;
                if (pthread_join(thread, &status) != 0)
                  return std::string("the thread cannot be joined");
                if (status != PTHREAD_CANCELED)
                  return std::string("the thread was not cancelled");
                // Asynchronous: the cancel acts as the call returns, before
                // its result is stored.
                if (!c.asynchronous && !call.returned)
                  return std::string("the thread ended inside the call");
                if (!c.asynchronous && call.result != 0.0f)
                  return "result " + ResultText(call.result);
                if (c.routine == Routine::kDelete) {
                  if (fs::exists(Path("doomed.obj")))
                    return std::string("the file to delete is still there");
                } else if ((c.when == When::kOutputRead
                                ? received
                                : ReadBytes(out)) != model.output) {
                  return std::string("the output is not whole");
                }
                if (ThroughScale(in, Path("later.obj")) != 0.0f)
                  return std::string("a later call failed");
                return "";
              }),
          what);
    }
}

// --- The host's signals ------------------------------------------------------

std::atomic<int> host_signals[NSIG];
extern "C" void CountHostSignal(int signal) { ++host_signals[signal]; }

// Counts `signal` in host_signals from now on.
void CountSignal(int signal) {
  host_signals[signal] = 0;
  struct sigaction action {};
  action.sa_handler = CountHostSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(signal, &action, nullptr);
}

// Whether a thread of this process other than `except` has `signal`
// blocked, as the kernel shows it (SigBlk).
bool AnotherThreadBlocks(int signal, pid_t except) {
  std::error_code error;
  for (fs::directory_iterator entry("/proc/self/task", error), end;
       !error && entry != end; entry.increment(error)) {
    if (entry->path().filename() == std::to_string(except)) continue;
    const std::string status = ReadBytes(entry->path() / "status");
    const std::size_t at = status.find("\nSigBlk:");
    if (at == std::string::npos) continue;
    const unsigned long long mask =
        std::strtoull(status.c_str() + at + 8, nullptr, 16);
    if (((mask >> (signal - 1)) & 1u) != 0) return true;
  }
  return false;
}

// A SIGPIPE another program sends the host while the call writes a FIFO
// output (its reader pausing, the call's thread in the write with SIGPIPE
// held back) is the host's: its handler runs once the write is over, once,
// whether the reader then reads on (0) or leaves (-2, the write's own
// SIGPIPE kept from the host). One thread and several; the host's other
// thread leaves SIGPIPE to the call's.
TEST_F(OutputHazards, SigpipeSentToTheHostDuringAFifoWriteReachesItsHandler) {
  const Model model = GenerateModel(std::size_t(2) << 20);
  const std::string in = Path("in.obj"), out = Path("out.fifo");
  WriteBytes(in, model.input);
  ASSERT_EQ(mkfifo(out.c_str(), 0600), 0);
  for (const char* threads : {"1", static_cast<const char*>(nullptr)})
    for (const bool reads_on : {true, false}) {
      const std::string what = std::string(reads_on ? "read on" : "left") +
                               (threads != nullptr ? ", one thread" : "");
      EXPECT_CHILD_OK(
          WithinSeconds(
              60,
              [&]() -> std::string {
                UseThreads(threads);
                CountSignal(SIGPIPE);
                sigset_t pipe_only, before, after, pending;
                sigemptyset(&pipe_only);
                sigaddset(&pipe_only, SIGPIPE);
                sigprocmask(SIG_BLOCK, nullptr, &before);
                std::string received;
                std::thread reader([&] {
                  pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
                  const int fd = open(out.c_str(), O_RDONLY | O_CLOEXEC);
                  if (fd < 0) return;
                  char first[4096];
                  const ssize_t got = read(fd, first, sizeof first);
                  if (got > 0)
                    received.assign(first, static_cast<std::size_t>(got));
                  // The call is in a write that waits for this reader.
                  while (!AnotherThreadBlocks(SIGPIPE, gettid())) sched_yield();
                  const pid_t sender = fork();
                  if (sender == 0) {
                    kill(getppid(), SIGPIPE);
                    _exit(0);
                  }
                  if (sender > 0) waitpid(sender, nullptr, 0);
                  if (reads_on) received += ReadAllFrom(fd);
                  close(fd);
                });
                const float result = ThroughScale(in, out);
                reader.join();
                sigprocmask(SIG_BLOCK, nullptr, &after);
                sigpending(&pending);
                if (result != (reads_on ? 0.0f : -2.0f))
                  return "result " + ResultText(result);
                if (reads_on && received != model.output)
                  return std::string("the output differs");
                if (host_signals[SIGPIPE] != 1)
                  return "the host's handler ran " +
                         std::to_string(host_signals[SIGPIPE]) + " times";
                if (sigismember(&after, SIGPIPE) !=
                    sigismember(&before, SIGPIPE))
                  return std::string("the mask changed");
                if (sigismember(&pending, SIGPIPE) == 1)
                  return std::string("a SIGPIPE is left pending");
                return "";
              }),
          what);
    }
}

// A SIGPIPE or SIGXFSZ the host had pending (blocked) before the call,
// for the process (kill) or for the calling thread (pthread_kill), is
// pending after it, once: the call's own, from its failed write (a FIFO
// reader that leaves, a file size limit), is taken back, the host's is not.
TEST_F(OutputHazards, SignalTheHostHadPendingStaysPendingOnce) {
  WriteBytes(Path("in.obj"), GenerateModel(std::size_t(1) << 20).input);
  const std::string fifo = Path("out.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const int signal : {SIGPIPE, SIGXFSZ})
    for (const bool for_the_process : {true, false})
      for (const char* threads : {"1", static_cast<const char*>(nullptr)}) {
        const std::string what =
            std::string(signal == SIGPIPE ? "SIGPIPE" : "SIGXFSZ") +
            (for_the_process ? ", the process's" : ", the thread's") +
            (threads != nullptr ? ", one thread" : "");
        fs::remove(Path("out.obj"));
        EXPECT_CHILD_OK(
            WithinSeconds(
                60,
                [&]() -> std::string {
                  UseThreads(threads);
                  sigset_t only, pending;
                  sigemptyset(&only);
                  sigaddset(&only, signal);
                  sigprocmask(SIG_BLOCK, &only, nullptr);
                  if (for_the_process)
                    kill(getpid(), signal);
                  else
                    pthread_kill(pthread_self(), signal);
                  float result = 1;
                  if (signal == SIGPIPE) {
                    // The reader leaves before the first byte.
                    std::thread reader([&] {
                      const int fd = open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
                      if (fd >= 0) close(fd);
                    });
                    result = ThroughScale(Path("in.obj"), fifo);
                    reader.join();
                  } else {
                    const struct rlimit limit { 16 << 10, 16 << 10 };
                    if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
                      return "skip: no file size limit can be set";
                    result = ThroughScale(Path("in.obj"), Path("out.obj"));
                  }
                  if (result != -2.0f) return "result " + ResultText(result);
                  sigpending(&pending);
                  if (sigismember(&pending, signal) != 1)
                    return std::string("the host's signal was taken");
                  CountSignal(signal);
                  sigprocmask(SIG_UNBLOCK, &only, nullptr);
                  if (host_signals[signal] != 1)
                    return "the host's handler ran " +
                           std::to_string(host_signals[signal]) + " times";
                  return "";
                }),
            what);
      }
}

// A lease on the output (a file server's read lease, or its oplock: a
// write lease) is let go of as open() asks for it, for the output's
// examination as for its writing: the output gets the model once the
// holder lets go, written in place (a second name) or replaced; never -2
// EAGAIN at once.
TEST_F(OutputHazards, OutputUnderALeaseIsWrittenOnceTheHolderLetsGo) {
  const Model model = WriteInput();
  struct Case {
    const char* what;
    int lease;  // F_RDLCK or F_WRLCK
    bool second_name;
  };
  const Case cases[] = {
      {"a read lease, in place", F_RDLCK, true},
      {"a write lease, in place", F_WRLCK, true},
      {"a write lease, replaced", F_WRLCK, false},
  };
  std::vector<std::string> not_run;
  for (const Case& c : cases) {
    const std::string out = Path("out.obj"), alias = Path("alias.obj");
    WriteBytes(out, kPrevious);
    if (c.second_name) fs::create_hard_link(out, alias);
    int ready[2], stop[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(stop), 0);
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
      close(ready[0]);
      close(stop[1]);
      // Asked to let go, the holder finds its lease on the way down (no
      // signal handler: the break is looked for between waits for the end).
      signal(SIGIO, SIG_IGN);
      const int leased = open(
          out.c_str(), (c.lease == F_RDLCK ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
      const char state =
          leased >= 0 && fcntl(leased, F_SETLEASE, c.lease) == 0 ? 'y' : 'n';
      if (write(ready[1], &state, 1) != 1) _exit(1);
      bool asked = false;
      for (;;) {
        if (!asked && fcntl(leased, F_GETLEASE) != c.lease) {
          asked = true;
          fcntl(leased, F_SETLEASE, F_UNLCK);
        }
        pollfd end{stop[0], POLLIN, 0};
        if (poll(&end, 1, asked ? -1 : 1) > 0) break;
      }
      _exit(asked ? 0 : 2);
    }
    close(ready[1]);
    close(stop[0]);
    char state = 0;
    ASSERT_EQ(read(ready[0], &state, 1), 1) << c.what;
    close(ready[0]);
    if (state == 'y') {
      EXPECT_CHILD_OK(
          WithinSeconds(60,
                        [&]() -> std::string {
                          errno = 0;
                          const float result =
                              ThroughScale(Path("in.obj"), out);
                          const int reason = errno;
                          return result == 0.0f
                                     ? ""
                                     : "result " + ResultText(result) + ", " +
                                           std::strerror(reason);
                        }),
          c.what);
    }
    close(stop[1]);
    int status = 0;
    ASSERT_EQ(waitpid(holder, &status, 0), holder) << c.what;
    fs::remove(alias);
    if (state != 'y') {
      not_run.push_back(std::string(c.what) + " (no lease can be taken here)");
      continue;
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << c.what << ": the holder was not asked to let go";
    EXPECT_TRUE(Holds(out, model.output)) << c.what;
  }
  if (corvalen_test::ReportRowsNotRun(not_run, std::size(cases)))
    GTEST_SKIP() << "no lease can be taken here";
}

}  // namespace

#endif  // __linux__
