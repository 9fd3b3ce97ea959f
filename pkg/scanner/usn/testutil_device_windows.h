// Tests only: where the test journal device on Windows takes a file's identifier. Included by
// testutil_device.h, which the build points at this file or its POSIX counterpart.
#pragma once

#include <optional>
#include <string>

#include "pkg/fs/winfs/winfs.h"
#include "pkg/scanner/usn/layout.h"

namespace quillon::usn::testutil {

// The identifier the file system reports for the entry at path itself, as the walker reads it: the NTFS
// file index for version 2 records, the 128-bit identifier for version 3 records. Nothing when the entry
// cannot be read (the helper's zero identifier).
inline std::optional<FRN> identifierOf(const std::string& path, int version) {
  const FRN ino = winfs::NewWinFS()->GetInodeHelper(true, version == 3)->GetInodeInfo(path);
  if (ino == FRN()) return std::nullopt;
  return ino;
}

// Whether every version 3 identifier has a non-zero high half: not here. An NTFS volume reports its 64-bit
// file index in the low half of the 128-bit identifier, and so does Wine for every volume; only a ReFS
// volume fills the high half.
inline constexpr bool highHalfAlwaysSet = false;

}  // namespace quillon::usn::testutil
