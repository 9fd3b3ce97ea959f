// File identifiers of journal scans on Linux: the file system's handle of an entry (name_to_handle_at), the
// value the change recorder records for it. A handle names an object for as long as it exists, whatever its
// name, and is never given to another object while it does (it carries the inode's generation).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/result.h"
#include "pkg/fs/fs.h"

namespace quillon::winfs {

// Handles longer than this do not fit a 128-bit identifier; their file systems are refused for journal scans.
inline constexpr size_t kMaxHandleBytes = 16;

struct FileHandle {
  int Type = 0;
  std::vector<uint8_t> Bytes;  // 1 to kMaxHandleBytes
  bool operator==(const FileHandle&) const = default;
};

// The handle of name in the folder dirfd (the entry itself: a final link is not followed; an empty name is
// dirfd's own folder). kUnsupported for a file system without handles, with empty handles or with handles
// over kMaxHandleBytes (the message says how long they are); the system's error otherwise (kNotFound for a
// missing entry).
base::Result<FileHandle> HandleAt(int dirfd, const char* name);

// The identifier of a handle's bytes: zero-padded to 16, as two little-endian halves (bytes 0..7 the low
// half). Bytes past 16 are not looked at.
fs::Inode IdentityOfBytes(std::span<const uint8_t> bytes);
inline fs::Inode IdentityOf(const FileHandle& h) { return IdentityOfBytes(h.Bytes); }

}  // namespace quillon::winfs
