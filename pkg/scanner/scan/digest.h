// The ACL checksum's digest, behind a tiny interface so each platform uses its own crypto library.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace quillon::scan {

inline constexpr size_t sha1Size = 20;

// The 20-byte SHA-1 digest of data as raw bytes. Thread-safe.
base::Result<std::string> SHA1Digest(std::string_view data);

}  // namespace quillon::scan
