// The POSIX layer's security text (POSIX builds only).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quillon::winapi {

// The deterministic SDDL-style text of an entry from its owner, group, st_mode and POSIX ACLs, without
// the trailing ",<SecInfo>". The caller has just lstat-ed path and passes what it read, so the entry is
// not examined twice; the ACLs are read from path (not for symbolic links, which have none).
//   O:S-1-22-1-<uid>G:S-1-22-2-<gid>D:<ACEs>
// ACEs in this order: owner, named users by uid, owning group, named groups by gid, the ACL mask, everyone
// (WD); then, for a folder, its default ACL in the same order with the inheritance flags OICIIO. Rights
// are FR, FW and FX for r, w and x, "0x0" for none. The mask has no Windows trustee: it is written for the
// marker SID S-1-22-3-0 so that a change of it alone still changes the text. Likewise set-user-ID,
// set-group-ID and sticky bits, when any is set, close the access part as (A;;0x<st_mode & 07000 in hex>;;;
// S-1-22-3-1): permission changes are found through this text alone, so every chmod must show in it.
// A path longer than the kernel takes is read relative to its folder, reached in pieces (base::PathAt).
base::Result<std::string> PosixSecurityText(const std::string& path, uint32_t uid, uint32_t gid, uint32_t mode);

// The same for the entry `name` of the open folder `dirfd`, read relative to it where the kernel can
// (Linux 6.13 and later), so the folder's path is not resolved again; path names the entry in errors and
// is read instead on older kernels, or, when it is too long for the kernel, /proc/self/fd/<dirfd>/<name>.
base::Result<std::string> PosixSecurityTextAt(int dirfd, const char* name, const std::string& path, uint32_t uid,
                                              uint32_t gid, uint32_t mode);

// What alone determines the security text of the entry `name` of `dirfd`, as one byte string: uid, gid,
// st_mode, the entry's access ACL attribute and, for a folder, its default ACL attribute, as the kernel
// stores them. Entries with equal keys have equal texts, so a text can be kept under its key: an entry
// like one seen before then costs the reads but not the text. Replaces key's contents, reusing its memory.
// Reads and fails as PosixSecurityTextAt does.
base::Error PosixSecurityKeyAt(int dirfd, const char* name, const std::string& path, uint32_t uid, uint32_t gid,
                               uint32_t mode, std::string& key);

// The text PosixSecurityTextAt gives for the entry whose key PosixSecurityKeyAt made; path names the entry
// in errors (kInvalid for a malformed ACL).
base::Result<std::string> PosixSecurityTextOfKey(std::string_view key, const std::string& path);

}  // namespace quillon::winapi
