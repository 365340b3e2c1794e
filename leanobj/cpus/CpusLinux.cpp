// Linux: the calling thread's affinity mask, and the CPU quota of the
// process's cgroup (v2 cpu.max, v1 cpu.cfs_quota_us / cpu.cfs_period_us) and
// of each cgroup above it, as container-aware runtimes read them.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>

#include <cstddef>
#include <cstdlib>
#include <locale>
#include <memory>
#include <sstream>
#include <string>

#include "CgroupQuota.h"
#include "Cpus.h"

namespace leanobj {

namespace {

// The text of the file at `path`, empty where it cannot be read. Opened
// close-on-exec, as every file of the library: a program another host
// thread starts meanwhile inherits none of them (std::ifstream cannot ask
// for that). Read in the C locale, whatever the host made global.
std::istringstream FileText(const std::string& path) {
  std::string text;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char block[4096];
    for (;;) {
      const ssize_t got = read(fd, block, sizeof block);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      text.append(block, static_cast<std::size_t>(got));
    }
    close(fd);
  }
  std::istringstream stream(text);
  stream.imbue(std::locale::classic());
  return stream;
}

// The CPUs in the calling thread's affinity mask; 0 when it cannot be read.
unsigned AffinityCount() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0)
    return static_cast<unsigned>(CPU_COUNT(&set));
  // A machine of more CPUs than cpu_set_t holds: a mask of its size.
  for (std::size_t cpus = 2 * CPU_SETSIZE; cpus <= (std::size_t(1) << 17);
       cpus *= 2) {
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    const std::unique_ptr<cpu_set_t, void (*)(cpu_set_t*)> mask(
        CPU_ALLOC(cpus), [](cpu_set_t* allocated) { CPU_FREE(allocated); });
    if (!mask) return 0;
    if (sched_getaffinity(0, size, mask.get()) == 0)
      return static_cast<unsigned>(CPU_COUNT_S(size, mask.get()));
  }
  return 0;
}

// CPUs a quota of `quota` in each `period` allows, rounded up; 0 for no
// quota (negative, "max") or one that cannot be read.
unsigned QuotaCpus(long long quota, long long period) {
  if (quota <= 0 || period <= 0) return 0;
  return static_cast<unsigned>((quota + period - 1) / period);
}

// The fewer of two CPU counts, 0 meaning no limit.
unsigned Fewer(unsigned a, unsigned b) {
  return a == 0 ? b : b == 0 ? a : (a < b ? a : b);
}

// The quota of cgroup v2's `folder` (cpu.max: "QUOTA PERIOD" or "max
// PERIOD"); 0 for none.
unsigned QuotaV2(const std::string& folder) {
  std::istringstream file = FileText(folder + "/cpu.max");
  std::string quota;
  long long period = 0;
  if (!(file >> quota >> period) || quota == "max") return 0;
  return QuotaCpus(std::atoll(quota.c_str()), period);
}

// The quota of cgroup v1's `folder`; 0 for none.
unsigned QuotaV1(const std::string& folder) {
  std::istringstream quota_file = FileText(folder + "/cpu.cfs_quota_us");
  std::istringstream period_file = FileText(folder + "/cpu.cfs_period_us");
  long long quota = 0, period = 0;
  if (!(quota_file >> quota) || !(period_file >> period)) return 0;
  return QuotaCpus(quota, period);
}

// The tightest quota on the way from the cgroup `path` (as /proc/self/cgroup
// names it) under `root` up to `root` itself: a parent's quota holds its
// children too.
template <class Quota>
unsigned TightestQuota(const std::string& root, std::string path,
                       Quota quota_of) {
  unsigned cpus = 0;
  for (;;) {
    cpus = Fewer(cpus, quota_of(root + path));
    const std::size_t cut = path.find_last_of('/');
    if (path.empty() || cut == std::string::npos) return cpus;
    path.erase(cut);
  }
}

}  // namespace

unsigned CgroupQuotaCpus(const std::string& cgroup_list,
                         const std::string& mount) {
  std::istringstream cgroups = FileText(cgroup_list);
  unsigned cpus = 0;
  for (std::string line; std::getline(cgroups, line);) {
    // "ID:CONTROLLERS:PATH"; v2 has ID 0 and no controllers.
    const std::size_t first = line.find(':');
    const std::size_t second =
        first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    std::string path = line.substr(second + 1);
    if (path == "/") path.clear();
    if (controllers.empty()) {
      cpus = Fewer(cpus, TightestQuota(mount, path, QuotaV2));
      continue;
    }
    std::stringstream names(controllers);
    for (std::string name; std::getline(names, name, ',');) {
      if (name != "cpu") continue;
      for (const char* folder : {"/cpu,cpuacct", "/cpu"})
        cpus = Fewer(cpus, TightestQuota(mount + folder, path, QuotaV1));
    }
  }
  return cpus;
}

unsigned UsableCpus() {
  // The quota is read once: it is a handful of files each time, and a
  // container's is set when it starts. The affinity is the calling
  // thread's, one system call.
  static const unsigned quota =
      CgroupQuotaCpus("/proc/self/cgroup", "/sys/fs/cgroup");
  return Fewer(AffinityCount(), quota);
}

}  // namespace leanobj
