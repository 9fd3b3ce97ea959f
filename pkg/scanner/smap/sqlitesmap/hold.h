// Keeps other processes off a state map while this process has it open. SQLite's locks last one
// transaction: without this, a second scan of the same file set (a second quillon) would open the state map
// between two transactions of the first and interleave its walk and transaction log with the first one's.
// Internal to the package (and its tests).
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <string>

#include "base/privatefile.h"
#include "base/result.h"

namespace quillon::sqlitesmap {

// The identity of an open file, the same for every path that names it.
struct fileKey {
  uint64_t volume = 0;
  uint64_t file = 0;
  auto operator<=>(const fileKey&) const = default;
};

// Owns an open lock file; closing it releases a lock taken on it. Move-only.
class lockFileHandle {
 public:
  lockFileHandle() = default;
  explicit lockFileHandle(intptr_t native) : native_(native) {}
  ~lockFileHandle();
  lockFileHandle(lockFileHandle&& o) noexcept : native_(o.native_) { o.native_ = kInvalid; }
  lockFileHandle& operator=(lockFileHandle&& o) noexcept;
  lockFileHandle(const lockFileHandle&) = delete;
  lockFileHandle& operator=(const lockFileHandle&) = delete;

  // A descriptor on POSIX, a HANDLE on Windows.
  intptr_t native() const { return native_; }

 private:
  static constexpr intptr_t kInvalid = -1;
  intptr_t native_ = kInvalid;
};

// What openLockFile found at the lock file's path.
struct lockFileFound {
  enum class kind {
    kUsable,    // a file of the process's user (file says whether others could open it until now)
    kLink,      // a symbolic link or another name surrogate: never followed
    kNotAFile,  // a folder, device, pipe or the like
    kNotOurs,   // a file of another user (file.Owner)
  };
  kind what = kind::kUsable;
  base::PrivateFileState file;  // kUsable: kPrivate, kTightened or kStaysOpen (new files are kPrivate)
};

// Records in found what the examination of an opened lock file found; false for a file that is no usable lock
// file (not a regular file, or another user's), which the caller does not keep.
bool usableLockFile(base::PrivateFileState state, lockFileFound* found);

// Platform part. Opens path for locking without following a link at it, creating it private when missing,
// and gives its identity; an existing file of the process's user that others could open is made private. A
// file that is no usable lock file is not kept: the handle is empty and found says what was there. Errors:
// the system's when the path cannot be opened or examined.
base::Result<lockFileHandle> openLockFile(const std::string& path, fileKey* key, lockFileFound* found);
// Takes an exclusive lock on the whole file without waiting: true when taken, false when another open of
// the file holds it (within this process too: the caller shares one lock per file among its own opens).
base::Result<bool> tryLockFile(const lockFileHandle& f, const std::string& path);

// This process's hold on one state map; the lock goes when the last hold of the process on it goes.
// Thread-safe.
class processHold {
 public:
  ~processHold();
  processHold(const processHold&) = delete;
  processHold& operator=(const processHold&) = delete;

 private:
  explicit processHold(fileKey k) : key(k) {}
  friend base::Result<std::unique_ptr<processHold>> holdStateMap(const std::string& dbFile);
  const fileKey key;
};

// Takes the hold on the state map at dbFile through the file "<dbFile>-lock" beside it (created private
// when missing, left in place afterwards), without waiting. Holds of one process share the lock, so a
// process may open its state map more than once. Fails with kOther and "state map <dbFile> is in use by
// another process (...)" while another process holds it; with "state map <dbFile> cannot be locked:
// <dbFile>-lock is a symbolic link, which is never followed; remove it and start the scan again" (kInvalid),
// the same with "is not a regular file" (kInvalid) or "belongs to another user (<owner>)" (kAccessDenied)
// for what is never locked; or with the system's error when the lock file cannot be opened. A lock file of
// the process's user that others could open is made private, with a warning in the log.
base::Result<std::unique_ptr<processHold>> holdStateMap(const std::string& dbFile);

// The error of a state map that another process holds; detail says how that showed.
base::Error inUseError(const std::string& dbFile, const std::string& detail);

}  // namespace quillon::sqlitesmap
