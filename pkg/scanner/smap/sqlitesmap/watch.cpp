#include "pkg/scanner/smap/sqlitesmap/watch.h"

#include <utility>

namespace quillon::sqlitesmap {

base::Result<dbWatch> dbWatch::Start(const std::string& dbFile) {
  auto stamp = stampOf(dbFile);
  if (!stamp.ok()) return stamp.error().Wrap("state map " + dbFile);
  return dbWatch(dbFile, *stamp);
}

base::Error dbWatch::moved() const {
  return base::Error::NotFound("state map " + path_ + " was moved or removed while the scan ran");
}

base::Error dbWatch::Before() {
  if (!failed_.ok()) return failed_;
  auto now = stampOf(path_);
  if (!now.ok()) {
    failed_ = now.error().IsNotFound() ? moved() : now.error().Wrap("state map " + path_);
  } else if (now->volume != last_.volume || now->file != last_.file) {
    failed_ = moved();
  } else if (*now != last_) {
    // Written in place (copied over, truncated): SQLite would go on from pages it holds and mix them with
    // what it reads of the new content, and a checkpoint would write them into it.
    failed_ = base::Error::Other("state map " + path_ + " was changed by another program while the scan ran");
  }
  return failed_;
}

base::Error dbWatch::After(sqlite3* db, base::Error err) {
  if (!failed_.ok()) return failed_;
  // Only the POSIX file layer answers this; a file SQLite holds open on Windows cannot be moved or removed.
  int hasMoved = 0;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_HAS_MOVED, &hasMoved) == SQLITE_OK && hasMoved != 0) {
    failed_ = moved();
    return failed_;
  }
  auto now = stampOf(path_);
  if (!now.ok()) {
    failed_ = now.error().IsNotFound() ? moved() : now.error().Wrap("state map " + path_);
    return failed_;
  }
  if (now->volume != last_.volume || now->file != last_.file) {
    failed_ = moved();
    return failed_;
  }
  last_ = *now;
  return err;
}

}  // namespace quillon::sqlitesmap
