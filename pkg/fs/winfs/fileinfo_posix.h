// The file information of an entry without its security text (POSIX builds only), for callers that want
// the kind, size and times of an entry and read its stat record, if at all, later.
#pragma once

#include <string>

#include "base/result.h"
#include "pkg/fs/winfs/fileinfo.h"

namespace quillon::winfs {

// What Lstat's record of path carries as its name and native record (a final link is not followed: a
// symbolic link has the reparse-point attribute and the symbolic-link tag), read with one lstat. The
// system's error otherwise (kNotFound for a missing path).
base::Result<FileInformation> FileInformationOf(const std::string& path);

}  // namespace quillon::winfs
