// Tests only: where the test journal device of a POSIX system takes a file's identifier. Included by
// testutil_device.h, which the build points at this file or its Windows counterpart.
#pragma once

#include <optional>
#include <string>

#include "base/deeppath_posix.h"
#include "pkg/fs/winfs/handleid_posix.h"
#include "pkg/scanner/usn/layout.h"

namespace quillon::usn::testutil {

// The identifier the POSIX layer gives the entry at path itself in journal scans: its file handle. A version
// 2 journal carries only the low half; nothing when the entry cannot be read or its handle does not fit.
inline std::optional<FRN> identifierOf(const std::string& path, int version) {
  const base::PathAt at(path);
  if (!at.ok()) return std::nullopt;
  auto h = winfs::HandleAt(at.Dir(), at.Name());
  if (!h.ok()) return std::nullopt;
  const FRN id = winfs::IdentityOf(*h);
  if (version == 2 && id.HighBytes != 0) return std::nullopt;
  return id;
}

// Whether every version 3 identifier has a non-zero high half: only where handles are longer than 8 bytes
// (not on ext4, where the temporary folders of the tests usually are).
inline constexpr bool highHalfAlwaysSet = false;

}  // namespace quillon::usn::testutil
