// The processor limit of the process: a process affinity mask, so the limit holds for every thread.
#pragma once

#include "base/error.h"

namespace quillon::cmd {

// Logical processors the process could use when it started (its affinity mask then); at least 1.
int logicalProcessorCount();

// Restricts every thread of the process, and the threads they start later, to the first n processors of
// the start-up mask; n at or above logicalProcessorCount() gives the whole start-up mask back. n below 1
// changes nothing. Errors: the operating system refused the mask.
base::Error limitProcessCPUs(int n);

// Processors the calling thread may run on now (tests and diagnostics).
int currentCPUCount();

}  // namespace quillon::cmd
