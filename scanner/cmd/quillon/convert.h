// Conversions of the walker's result items into handed-out items and transaction-log rows.
#pragma once

#include <string_view>

#include "pkg/fs/fs.h"
#include "pkg/scanner/scan/changetype.h"
#include "pkg/scanner/scan/walker.h"
#include "pkg/scanner/smap/smap.h"
#include "scanner/cmd/quillon/wire.h"

namespace quillon::cmd {

// The word for a change type; "Unknown" for every type that is never handed out.
std::string_view getChangeType(scan::ChangeType t);

// The item as the uploader receives it: ACL bytes in the ACL text encoding, `mdattr` 0 for a deletion (its
// stat is the state map's record, which the file system cannot read attributes from). An item without a
// stat record gets a zero stat.
UploadItem toUploadItem(const scan::ResultItem& item, const fs::FileSystem& fileSystem);

// The row written to the transaction log (or, for an AgeUpdation item, to the age list): raw checksum
// bytes, the change type in ChType.
smap::Entry toTlogEntry(const fs::FileSystem& fileSystem, const scan::ResultItem& item);

}  // namespace quillon::cmd
