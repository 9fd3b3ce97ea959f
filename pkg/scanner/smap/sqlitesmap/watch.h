// The state map's watch over its own database file. SQLite goes on writing into a database file that was
// removed or renamed under it, and goes on answering from its cache for one that another program overwrote
// in place; either way a scan would end as complete and everything it committed would be lost. Internal to
// the package (and its tests).
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/result.h"

namespace quillon::sqlitesmap {

// What the system tells of a file and its last change. Two stamps of a path are equal only while the same
// file stays there and nobody writes, truncates or changes it (as finely as the system keeps its times).
struct fileStamp {
  uint64_t volume = 0;
  uint64_t file = 0;
  int64_t size = 0;
  int64_t modified = 0;  // POSIX: st_mtim in ns; 0 on Windows
  int64_t changed = 0;   // POSIX: st_ctim in ns; 0 on Windows
  bool operator==(const fileStamp&) const = default;
};

// Platform part. The stamp of the file at path: kNotFound when nothing is there, the system's error otherwise.
base::Result<fileStamp> stampOf(const std::string& path);

// Tells the state map whether its database file is still the one it writes, unchanged since its last write.
// While the state map is open the file changes only in its write transactions (which also checkpoint), one
// at a time under its write lock; anything else that changed the file is another program. Not thread-safe:
// used under that write lock. Once it has failed, every later call fails the same way.
class dbWatch {
 public:
  // Notes the file as it is now; call once the state map's connections are open.
  static base::Result<dbWatch> Start(const std::string& dbFile);

  // Before a write transaction. Errors: "state map <path> was moved or removed while the scan ran" when
  // another file or none is at the path; "state map <path> was changed by another program while the scan
  // ran" when the file was written since the last write transaction ended; the system's error when the file
  // cannot be examined.
  base::Error Before();
  // After a write transaction on db, whatever its outcome err: the moved-or-removed error when SQLite finds
  // its file gone from the path (what the transaction wrote went nowhere), else err. Notes the file as the
  // transaction left it.
  base::Error After(sqlite3* db, base::Error err);

 private:
  dbWatch(std::string path, fileStamp stamp) : path_(std::move(path)), last_(stamp) {}
  base::Error moved() const;

  std::string path_;
  fileStamp last_;
  base::Error failed_;
};

}  // namespace quillon::sqlitesmap
