// The ACL text encoding: standard Base64 with "=" padding (RFC 4648, section 4).
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace quillon::cmd {

// Base64 text of bytes; the empty byte string gives the empty text.
std::string encodeByte(std::string_view bytes);

// Bytes of a Base64 text. Line feeds and carriage returns are skipped; any other character outside the
// alphabet, padding anywhere but at the end, or a missing "=" fails with kInvalid.
base::Result<std::string> decodeStr(std::string_view text);

}  // namespace quillon::cmd
