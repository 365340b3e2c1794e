// Elsewhere (macOS): no affinity a process can be held to, so the CPUs the
// system has.
#include <thread>

#include "Cpus.h"

namespace leanobj {

unsigned UsableCpus() { return std::thread::hardware_concurrency(); }

}  // namespace leanobj
