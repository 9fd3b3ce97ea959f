// The security text of entries, kept by what determines it, so that entries with the same descriptor share
// one text instead of each building its own (used by the file system's stat records only).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "pkg/fs/winfs/fileinfo.h"

namespace quillon::winfs {

// The ACL of the descriptor whose text key determines (on Windows its SecInfo and self-relative bytes, on
// POSIX the key of winapi::PosixSecurityKeyAt): the one made for an entry with the same key if this thread
// used it lately, else one made now from encode (the text with its ",<SecInfo>") and kept. An error of
// encode is returned and nothing is kept. Thread-safe: every thread keeps its own few; the ACL returned is
// immutable and may go to any thread.
base::Result<std::shared_ptr<const WinACL>> SharedACL(std::string_view key,
                                                      const std::function<base::Result<std::string>()>& encode);

}  // namespace quillon::winfs
