// Linux's CPU quota for a process's cgroups, apart from UsableCpus so that
// it can be read from a tree other than the system's.
#pragma once

#include <string>

namespace leanobj {

// The CPUs the quotas of the cgroups listed in `cgroup_list` (as
// /proc/self/cgroup lists them) allow, their folders under `mount`
// (/sys/fs/cgroup): cgroup v2's cpu.max and v1's cpu.cfs_quota_us over
// cpu.cfs_period_us, the tightest of each cgroup and those above it,
// rounded up; 0 for no quota. In a container the listed path may be the
// host's, not mounted there: the container's own cgroup is then the mount's
// root, which is read too.
unsigned CgroupQuotaCpus(const std::string& cgroup_list,
                         const std::string& mount);

}  // namespace leanobj
