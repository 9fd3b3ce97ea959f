// What the reader and the writer share about a journal folder's files. Internal to the package.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "pkg/scanner/chjournal/chjournal.h"
#include "pkg/scanner/chjournal/format.h"

namespace quillon::chjournal::internal {

inline constexpr const char* lockName = "lock";
inline constexpr const char* stateName = "state";
inline constexpr const char* stateTempName = "state.tmp";
inline constexpr const char* tailName = "tail";
// A state file is small; a bigger one is damaged, and is not read whole.
inline constexpr size_t maxStateFile = 2 * MaxStateText + 256;

// The whole content of the regular file name in dirfd, at most limit bytes (more is kInvalid).
base::Result<std::vector<uint8_t>> readFile(int dirfd, const std::string& name, size_t limit);
// The decoded state file of the folder dirfd; kNotFound when there is none.
base::Result<StateFile> readState(int dirfd);

struct segmentFile {
  std::string name;
  uint64_t id = 0;
  uint64_t start = 0;
};
// The segment files of the folder, every identity, sorted by identity then start.
base::Result<std::vector<segmentFile>> listSegments(int dirfd);

// The names of the entries of the folder dirfd (never "." or "..") for which keep(name, d_type) is true;
// what names the folder in errors.
using entryFilter = std::function<bool(std::string_view name, unsigned char type)>;
base::Result<std::vector<std::string>> listEntries(int dirfd, const std::string& what, const entryFilter& keep);
// The names in the folder that end in suffix.
base::Result<std::vector<std::string>> listNames(int dirfd, const std::string& suffix);

// Whether some process holds a lock on the folder's lock file (tested, never taken). False when there is no
// lock file.
base::Result<bool> lockHeld(int dirfd);

// What tells a file system apart: the device number of the open file fd and the fsid and type statfs gives
// (fsid as its two words, the first in the low half); what names fd in errors.
struct fileSystemIds {
  uint64_t dev = 0;
  uint64_t fsid = 0;
  int64_t type = 0;
};
base::Result<fileSystemIds> fileSystemOf(int fd, const std::string& what);

// Writes all of data at the end of fd (retrying short writes).
base::Error writeAll(int fd, const uint8_t* data, size_t size, const std::string& what);

// Now, in ns since 1970 UTC.
int64_t nowNs();

}  // namespace quillon::chjournal::internal
