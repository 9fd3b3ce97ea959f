/*
 * Limits the process through its Windows affinity mask. The mask is read once, before the first
 * change made here, and each limit is cut from that copy, so a later call can widen an earlier
 * limit.
 */
#include <windows.h>

#include <bit>
#include <cstdint>

#include "scanner/cmd/quillon/cpulimit.h"

namespace quillon::cmd {

namespace {

DWORD_PTR startMask() {
  static const DWORD_PTR mask = [] {
    DWORD_PTR proc = 0, sys = 0;
    // If the mask can't be read, every bit counts as usable.
    if (!GetProcessAffinityMask(GetCurrentProcess(), &proc, &sys) || proc == 0) return ~DWORD_PTR{0};
    return proc;
  }();
  return mask;
}

}  // namespace

int logicalProcessorCount() {
  const int n = std::popcount(static_cast<uint64_t>(startMask()));
  return n > 0 ? n : 1;
}

int currentCPUCount() {
  DWORD_PTR proc = 0, sys = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &proc, &sys)) return 0;
  return std::popcount(static_cast<uint64_t>(proc));
}

base::Error limitProcessCPUs(int n) {
  if (n < 1) return {};
  DWORD_PTR want = 0;
  int taken = 0;
  // Takes the lowest set bits first: start mask 1101 with n = 2 gives 0101.
  for (int i = 0; i < static_cast<int>(sizeof(DWORD_PTR) * 8) && taken < n; i++) {
    const DWORD_PTR bit = DWORD_PTR{1} << i;
    if (startMask() & bit) {
      want |= bit;
      taken++;
    }
  }
  if (!SetProcessAffinityMask(GetCurrentProcess(), want)) {
    return base::FromWin32(GetLastError(), "SetProcessAffinityMask");
  }
  return {};
}

}  // namespace quillon::cmd
