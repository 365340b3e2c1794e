// How many CPUs the rescale's threads may really run on: not the machine's
// count, which a process pinned to a few CPUs (taskset, a container's
// cpuset) or held to a CPU quota (a container's cgroup) cannot use.
// CpusLinux.cpp, CpusWindows.cpp and CpusPortable.cpp: one is compiled per
// build.
#pragma once

namespace leanobj {

// The CPUs the calling thread may run on (the threads it starts inherit
// its affinity), fewer where a CPU quota allows fewer (rounded up); 0 when
// it cannot be told.
unsigned UsableCpus();

}  // namespace leanobj
