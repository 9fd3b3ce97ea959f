// Tests only: where the test journal device of a POSIX system takes a file's identifier. Included by
// testutil_device.h, which the build points at this file or its Windows counterpart.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>

#include "pkg/scanner/usn/layout.h"

namespace quillon::usn::testutil {

// The inode number of the entry at path itself; version 3 records carry the device number (plus one, so it
// is never zero) in the high half, so that both halves of a 128-bit identifier travel through the reader.
// Nothing when the entry cannot be read.
inline std::optional<FRN> identifierOf(const std::string& path, int version) {
  struct stat sb;
  if (::lstat(path.c_str(), &sb) != 0) return std::nullopt;
  return FRN(static_cast<int64_t>(sb.st_ino), version == 3 ? static_cast<int64_t>(sb.st_dev) + 1 : 0);
}

// Whether every version 3 identifier has a non-zero high half: here always.
inline constexpr bool highHalfAlwaysSet = true;

}  // namespace quillon::usn::testutil
