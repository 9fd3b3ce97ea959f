// Conversions of the walker's result items into handed-out items.
#pragma once

#include <string_view>

#include "pkg/scanner/scan/changetype.h"
#include "pkg/scanner/scan/walker.h"
#include "scanner/cmd/quillon/wire.h"

namespace quillon::cmd {

// The word for a change type; "Unknown" for every type that is never handed out.
std::string_view getChangeType(scan::ChangeType t);

// The item as the uploader receives it: ACL bytes in the ACL text encoding, the walker's `mdattr` (0 for a
// deletion). An item without a stat record gets a zero stat.
UploadItem toUploadItem(const scan::ResultItem& item);

}  // namespace quillon::cmd
