/*
 * Takes the page size from the SYSTEM_INFO that GetSystemInfo fills.
 */
#include <windows.h>

#include "base/sysinfo.h"

namespace quillon::base {

int64_t PageSize() {
  SYSTEM_INFO si;
  GetSystemInfo(&si);
  return static_cast<int64_t>(si.dwPageSize);
}

}  // namespace quillon::base
