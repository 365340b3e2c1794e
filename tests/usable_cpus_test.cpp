// How many threads a rescale starts: no more than the CPUs the process may
// run on (its affinity, its cgroup's CPU quota), whatever the machine has;
// CORVALEN_THREADS sets it.
#include <gtest/gtest.h>

#include "TestFiles.h"
#include "leanobj/Rescale.h"

#if defined(__linux__)
#include <sched.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "leanobj/cpus/CgroupQuota.h"

namespace {

using corvalen_test::WriteBytes;
namespace fs = corvalen_test::fs;

class CgroupQuota : public corvalen_test::ScratchTest {};

// A cgroup tree of the test's own: the process's list and each folder's
// files, as the system lays them out.
TEST_F(CgroupQuota, IsTheTightestOnTheWayUpRoundedUp) {
  struct File {
    const char* path;
    const char* text;
  };
  struct Case {
    const char* what;
    const char* list;
    std::vector<File> files;
    unsigned cpus;
  };
  const std::vector<Case> cases = {
      {"v2 without a quota", "0::/app\n", {{"app/cpu.max", "max 100000\n"}}, 0},
      {"v2, 1.5 CPUs", "0::/app\n", {{"app/cpu.max", "150000 100000\n"}}, 2},
      {"v2, a parent's quota holds its child",
       "0::/a/b\n",
       {{"a/b/cpu.max", "max 100000\n"}, {"a/cpu.max", "300000 100000\n"}},
       3},
      {"v2, the child's tighter than its parent's",
       "0::/a/b\n",
       {{"a/b/cpu.max", "100000 100000\n"}, {"a/cpu.max", "300000 100000\n"}},
       1},
      {"v2 in a container: the listed path is not mounted, its root is",
       "0::/host/container\n",
       {{"cpu.max", "400000 100000\n"}},
       4},
      {"v1 cpu,cpuacct",
       "4:memory:/x\n3:cpu,cpuacct:/job\n",
       {{"cpu,cpuacct/job/cpu.cfs_quota_us", "250000\n"},
        {"cpu,cpuacct/job/cpu.cfs_period_us", "100000\n"}},
       3},
      {"v1 cpu, no quota (-1)",
       "1:cpu:/job\n",
       {{"cpu/job/cpu.cfs_quota_us", "-1\n"},
        {"cpu/job/cpu.cfs_period_us", "100000\n"}},
       0},
      {"v1 and v2 listed: the tighter",
       "1:cpu:/job\n0::/job\n",
       {{"cpu/job/cpu.cfs_quota_us", "500000\n"},
        {"cpu/job/cpu.cfs_period_us", "100000\n"},
        {"job/cpu.max", "200000 100000\n"}},
       2},
      {"a cpuacct controller alone sets no quota",
       "2:cpuacct:/job\n",
       {{"cpuacct/job/cpu.cfs_quota_us", "100000\n"},
        {"cpuacct/job/cpu.cfs_period_us", "100000\n"}},
       0},
      {"no files at all", "0::/gone\n", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path root = dir_ / "tree";
    fs::remove_all(root);
    fs::create_directories(root);
    for (const File& file : c.files) {
      fs::create_directories((root / file.path).parent_path());
      WriteBytes((root / file.path).string(), file.text);
    }
    WriteBytes(Path("cgroup"), c.list);
    EXPECT_EQ(leanobj::CgroupQuotaCpus(Path("cgroup"), root.string()), c.cpus);
  }
}

// Run in a child pinned to `cpus` CPUs with CORVALEN_THREADS set to `chosen`
// (or unset): the threads a rescale would use, or -1 when the child could
// not be set up.
int ThreadsPinnedTo(int cpus, const char* chosen) {
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    cpu_set_t allowed, pinned;
    CPU_ZERO(&pinned);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) _exit(255);
    int taken = 0;
    for (std::size_t cpu = 0; cpu < CPU_SETSIZE && taken < cpus; ++cpu)
      if (CPU_ISSET(cpu, &allowed)) {
        CPU_SET(cpu, &pinned);
        ++taken;
      }
    if (CPU_COUNT(&pinned) != cpus ||
        sched_setaffinity(0, sizeof pinned, &pinned) != 0)
      _exit(255);
    if (chosen != nullptr)
      setenv("CORVALEN_THREADS", chosen, 1);
    else
      unsetenv("CORVALEN_THREADS");
    _exit(leanobj::ThreadsToUse());
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) == 255)
    return -1;
  return WEXITSTATUS(status);
}

TEST(ThreadsToUse, AreTheCpusThisProcessMayUseUnlessChosen) {
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  const int here = CPU_COUNT(&allowed);
  struct Case {
    int cpus;
    const char* chosen;
    int threads;
  };
  std::vector<Case> cases = {
      {1, nullptr, 1},
      {1, "3", 3},  // chosen: more than the CPUs, for a benchmark
      {1, "10", 10},
      {1, "0", 1},   // not a count: the default
      {1, "11", 1},  // beyond the most
      {1, "2x", 1},
  };
  if (here >= 2) cases.push_back({2, nullptr, 2});
  if (here >= 2) cases.push_back({2, "1", 1});
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.cpus) + " CPUs, CORVALEN_THREADS=" +
                 (c.chosen != nullptr ? c.chosen : "(unset)"));
    EXPECT_EQ(ThreadsPinnedTo(c.cpus, c.chosen), c.threads);
  }
}

// The quota's files are the library's too: a program another host thread
// starts while they are read inherits none of them. Each is a FIFO here,
// which holds the read open until the test has looked.
TEST_F(CgroupQuota, FilesReadAreNotInheritedByProgramsStartedMeanwhile) {
  const fs::path root = dir_ / "tree";
  fs::create_directories(root / "app");
  const std::string list = Path("cgroup.fifo");
  const std::string quota = (root / "app" / "cpu.max").string();
  ASSERT_EQ(mkfifo(list.c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(quota.c_str(), 0600), 0);
  unsigned cpus = 0;
  std::thread reader(
      [&] { cpus = leanobj::CgroupQuotaCpus(list, root.string()); });
  const struct {
    std::string path;
    const char* text;
  } files[] = {{list, "0::/app\n"}, {quota, "200000 100000\n"}};
  for (const auto& file : files) {
    // Opens once the reader has it open.
    const int feed = open(file.path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(feed, 0);
    const std::string listing = corvalen_test::InheritedDescriptors();
    const std::size_t size = std::strlen(file.text);
    EXPECT_EQ(write(feed, file.text, size), static_cast<ssize_t>(size));
    close(feed);
    EXPECT_EQ(listing.find(fs::path(file.path).filename().string()),
              std::string::npos)
        << listing;
  }
  reader.join();
  EXPECT_EQ(cpus, 2u);
}

}  // namespace
#endif
