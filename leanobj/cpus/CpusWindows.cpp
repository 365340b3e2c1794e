// Windows: the process's affinity mask within its processor group, or every
// active processor of each of its groups where it spans several.
#include <windows.h>

#include <bitset>
#include <climits>

#include "Cpus.h"

namespace leanobj {

unsigned UsableCpus() {
  USHORT groups[64];
  USHORT group_count = sizeof groups / sizeof groups[0];
  if (GetProcessGroupAffinity(GetCurrentProcess(), &group_count, groups) != 0 &&
      group_count > 1) {
    unsigned cpus = 0;
    for (USHORT i = 0; i < group_count; ++i)
      cpus += GetActiveProcessorCount(groups[i]);
    return cpus;
  }
  DWORD_PTR process = 0, system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) == 0)
    return 0;
  return static_cast<unsigned>(
      std::bitset<sizeof(DWORD_PTR) * CHAR_BIT>(process).count());
}

}  // namespace leanobj
