// The POSIX forms of privatefile.h, for code that opens its files itself (POSIX builds only).
#pragma once

#include <sys/types.h>

#include <string>

#include "base/privatefile.h"
#include "base/result.h"

namespace quillon::base {

// The modes a private file and a private folder are created with.
inline constexpr mode_t kPrivateFileMode = 0600;
inline constexpr mode_t kPrivateDirMode = 0700;

// TightenPrivateFile for a descriptor the caller opened (any access mode): kPrivate, kTightened (the group
// and other bits cleared with fchmod), kStaysOpen (fchmod refused), kNotOurs (another owner than the
// effective user) or kNotAFile. path names the file in errors.
Result<PrivateFileState> TightenOpenFile(int fd, const std::string& path);

}  // namespace quillon::base
