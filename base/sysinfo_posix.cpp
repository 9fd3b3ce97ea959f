/*
 * Answers the page size query through sysconf on POSIX systems.
 */
#include <unistd.h>

#include "base/sysinfo.h"

namespace quillon::base {

int64_t PageSize() { return static_cast<int64_t>(sysconf(_SC_PAGESIZE)); }

}  // namespace quillon::base
