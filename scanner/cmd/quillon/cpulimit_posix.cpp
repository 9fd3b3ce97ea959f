#include <dirent.h>
#include <sched.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "scanner/cmd/quillon/cpulimit.h"

namespace quillon::cmd {

namespace {

// The mask the process started with: every later limit is a prefix of it, so a limit can also be lifted.
const cpu_set_t& startMask() {
  static const cpu_set_t mask = [] {
    cpu_set_t m;
    CPU_ZERO(&m);
    if (sched_getaffinity(0, sizeof m, &m) != 0) {
      for (int i = 0; i < CPU_SETSIZE; i++) CPU_SET(i, &m);
    }
    return m;
  }();
  return mask;
}

std::mutex limitMu;  // one limit at a time, so two callers cannot leave threads with different masks

}  // namespace

int logicalProcessorCount() {
  const int n = CPU_COUNT(&startMask());
  return n > 0 ? n : 1;
}

int currentCPUCount() {
  cpu_set_t m;
  CPU_ZERO(&m);
  if (sched_getaffinity(0, sizeof m, &m) != 0) return 0;
  return CPU_COUNT(&m);
}

base::Error limitProcessCPUs(int n) {
  if (n < 1) return {};
  cpu_set_t want;
  CPU_ZERO(&want);
  int taken = 0;
  for (int i = 0; i < CPU_SETSIZE && taken < n; i++) {
    if (CPU_ISSET(i, &startMask())) {
      CPU_SET(i, &want);
      taken++;
    }
  }
  std::lock_guard<std::mutex> lk(limitMu);
  // Linux keeps an affinity mask per thread: the limit is only a process limit once every existing thread
  // carries it (new threads inherit their creator's).
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return base::FromErrno(errno, "open /proc/self/task");
  base::Error first;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const pid_t tid = static_cast<pid_t>(std::strtol(e->d_name, nullptr, 10));
    // A thread that ended since the listing is no failure.
    if (sched_setaffinity(tid, sizeof want, &want) != 0 && errno != ESRCH && first.ok()) {
      first = base::FromErrno(errno, "sched_setaffinity");
    }
  }
  closedir(d);
  return first;
}

}  // namespace quillon::cmd
