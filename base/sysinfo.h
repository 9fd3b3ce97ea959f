// Facts about the machine the process runs on.
#pragma once

#include <cstdint>

namespace quillon::base {

// The operating system's memory page size in bytes.
int64_t PageSize();

}  // namespace quillon::base
