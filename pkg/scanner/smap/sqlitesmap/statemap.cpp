#include "pkg/scanner/smap/sqlitesmap/statemap.h"

#include <utility>

#include "pkg/scanner/smap/sqlitesmap/dbfiles.h"

namespace quillon::sqlitesmap {

base::Result<std::shared_ptr<smap::SMap>> InitDB(const std::string& dbName, int nConn, bool useUSNJournal) {
  if (nConn < 1) return base::Error::Invalid("state map needs at least one connection, not " + std::to_string(nConn));
  if (auto err = checkAndCreateDB(dbName, useUSNJournal); !err.ok()) return err;
  auto pool = createConnPool(dbName, nConn);
  if (!pool.ok()) return pool.error();
  // Taken last, so that a file refused above gets no lock file beside it; until here nothing was written
  // but a schema, in one transaction that a second scan finds complete.
  auto hold = holdStateMap(dbName);
  if (!hold.ok()) return hold.error();
  // Only now that no other scan has the state map open: changing the permissions changes the file's change
  // time, which a running scan's watch would take for another program's write. Before the watch starts, for
  // the same reason.
  tightenStateMapFiles(dbName);
  auto watch = dbWatch::Start(dbName);
  if (!watch.ok()) return watch.error();
  return std::shared_ptr<smap::SMap>(
      std::make_shared<StateMap>(std::move(*pool), std::move(*hold), std::move(watch).value()));
}

StateMap::~StateMap() { cPool->close().IgnoreError(); }

base::Error StateMap::Close() {
  base::Error err = cPool->close();
  std::lock_guard<std::mutex> lk(holdMu);
  hold.reset();
  return err;
}

template <typename Steps>
base::Error StateMap::write(Steps&& steps) {
  auto conn = cPool->getConnection();
  if (!conn.ok()) return conn.error();
  // Connection first, lock second; released in the opposite order after the transaction has ended.
  std::lock_guard<std::mutex> lk(updateLock);
  // Nothing is written into a file that is not the state map's any more; what is written goes to one that
  // was still in place when the transaction ended.
  if (watch) {
    if (auto err = watch->Before(); !err.ok()) return err;
  }
  base::Error written = [&]() -> base::Error {
    transaction tx(**conn);
    if (auto err = tx.begin(); !err.ok()) return err;
    if (auto err = steps(**conn); !err.ok()) return err;  // tx rolls back as it goes
    return tx.commit();
  }();
  if (watch) return watch->After((*conn)->db.get(), std::move(written));
  return written;
}

namespace {

// The steps of Update and Delete inside a write transaction.
base::Error updateSteps(connection& c, std::span<const smap::Entry> list) {
  for (const auto& e : list) {
    if (auto err = c.deleteLogQueue(e.Path); !err.ok()) return err;
    const int64_t level = getLevel(e.Path);
    // Most rows written keep their identity and kind (a file modified in place); a new path is inserted; a
    // row whose indexed columns change (another object at the path) is rewritten whole.
    for (auto step : {&connection::updateInPlace, &connection::insertEntry, &connection::updateEntry}) {
      auto changed = (c.*step)(e, level);
      if (!changed.ok()) return changed.error();
      if (*changed != 0) break;
    }
  }
  return {};
}

base::Error deleteSteps(connection& c, std::span<const std::string> pathList, bool isRecursive) {
  std::string from;
  std::string to;
  for (const auto& p : pathList) {
    if (isRecursive) {
      // Every path that starts with "P\": the range ["P\", "P]").
      from.assign(p).push_back('\\');
      to.assign(p).push_back(']');
      if (auto err = c.deleteRange(from, to); !err.ok()) return err;
    }
    if (auto err = c.deleteLogQueue(p); !err.ok()) return err;
    // Only P itself: nothing sorts between P and P followed by a NUL byte.
    to.assign(p).push_back('\0');
    if (auto err = c.deleteRange(p, to); !err.ok()) return err;
  }
  return {};
}

}  // namespace

base::Error StateMap::Update(std::span<const smap::Entry> list) {
  if (list.empty()) return {};
  return write([&](connection& c) { return updateSteps(c, list); });
}

base::Error StateMap::Commit(std::span<const std::string> deleteList, std::span<const smap::Entry> updateList,
                             bool* inDeletion) {
  *inDeletion = false;
  if (deleteList.empty() && updateList.empty()) return {};
  bool updating = false;
  base::Error err = write([&](connection& c) -> base::Error {
    if (auto err = deleteSteps(c, deleteList, true); !err.ok()) return err;
    updating = true;
    return updateSteps(c, updateList);
  });
  // A failure to begin the transaction counts against the deletions when there are any.
  *inDeletion = !err.ok() && !updating && !deleteList.empty();
  return err;
}

base::Error StateMap::UpdateAge(std::span<const smap::Entry> list) {
  if (list.empty()) return {};
  return write([&](connection& c) -> base::Error {
    for (const auto& e : list) {
      const int64_t level = getLevel(e.Path);
      auto changed = c.updateAge(e);
      if (!changed.ok()) return changed.error();
      if (*changed == 0) {
        if (auto err = c.insertAge(e, level); !err.ok()) return err;
      }
    }
    return {};
  });
}

base::Error StateMap::UpdateIdentity(std::span<const smap::Entry> list) {
  if (list.empty()) return {};
  return write([&](connection& c) -> base::Error {
    for (const auto& e : list) {
      if (auto err = c.updateIdentity(e); !err.ok()) return err;
    }
    return {};
  });
}

base::Result<std::optional<smap::ScanRecord>> StateMap::GetScanRecord() {
  auto conn = cPool->getConnection();
  if (!conn.ok()) return conn.error();
  return (*conn)->getScanRecord();
}

base::Error StateMap::PutScanRecord(const std::optional<smap::ScanRecord>& record) {
  return write([&](connection& c) { return c.putScanRecord(record); });
}

base::Error StateMap::Delete(std::span<const std::string> pathList, bool isRecursive) {
  if (pathList.empty()) return {};
  return write([&](connection& c) { return deleteSteps(c, pathList, isRecursive); });
}

base::Error StateMap::InsertTLog(std::span<const smap::Entry> list) {
  if (list.empty()) return {};
  return write([&](connection& c) -> base::Error {
    for (const auto& e : list) {
      if (auto err = c.insertTLog(e); !err.ok()) return err;
    }
    return {};
  });
}

base::Result<std::optional<smap::Entry>> StateMap::Get(std::string_view path) {
  auto conn = cPool->getConnection();
  if (!conn.ok()) return conn.error();
  return (*conn)->get(path);
}

base::Result<std::vector<smap::Entry>> StateMap::GetByIno(int64_t ino, int64_t inohigh) {
  auto conn = cPool->getConnection();
  if (!conn.ok()) return conn.error();
  return (*conn)->getByIno(ino, inohigh);
}

base::Result<std::optional<smap::Info>> StateMap::GetInfo() {
  auto conn = cPool->getConnection();
  if (!conn.ok()) return conn.error();
  return (*conn)->getInfo();
}

smap::IterResult StateMap::listing(std::string_view path, bool dirsOnly) {
  std::string prefix(path);
  if (!prefix.empty()) prefix.push_back('\\');
  auto it = std::make_unique<MapIter>(shared_from_this(), std::move(prefix), getLevel(path) + 1,
                                      dirsOnly ? &MapIter::getDir : &MapIter::readDir);
  base::Error err = it->start();
  return {std::move(it), std::move(err)};
}

smap::IterResult StateMap::ReadDir(std::string_view path) { return listing(path, false); }

smap::IterResult StateMap::GetDirs(std::string_view path) { return listing(path, true); }

smap::IterResult StateMap::ReadTLog() {
  auto it = std::make_unique<MapIter>(shared_from_this(), std::string(), 0, &MapIter::retrieveTLog);
  base::Error err = it->start();
  return {std::move(it), std::move(err)};
}

MapIter::MapIter(std::shared_ptr<StateMap> smap, std::string path, int64_t level, retrieveFunc rfunc)
    : Smap(std::move(smap)), path(std::move(path)), level(level), rfunc(rfunc) {}

base::Error MapIter::start() {
  failed = (this->*rfunc)();
  return failed;
}

base::Error MapIter::readDir() {
  auto conn = Smap->cPool->getConnection();
  if (!conn.ok()) return conn.error();
  auto r = (*conn)->retrieveDir(path, lastPath, level, limit);
  if (!r.ok()) return r.error();
  return retrieveRows(*r, false);
}

base::Error MapIter::getDir() {
  auto conn = Smap->cPool->getConnection();
  if (!conn.ok()) return conn.error();
  auto r = (*conn)->getDir(path, lastPath, level, limit);
  if (!r.ok()) return r.error();
  return retrieveRows(*r, false);
}

base::Error MapIter::retrieveTLog() {
  auto conn = Smap->cPool->getConnection();
  if (!conn.ok()) return conn.error();
  auto r = (*conn)->getTLog(firstPage, lastPath, limit);
  if (!r.ok()) return r.error();
  firstPage = false;
  return retrieveRows(*r, true);
}

base::Error MapIter::retrieveRows(rows& r, bool tlog) {
  int n = 0;
  for (;;) {
    const int rc = r.step();
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) {
      // A page is handed out whole or not at all: an error in the middle drops the rows read so far.
      total = 0;
      more = false;
      return sqliteError(r.db(), rc, tlog ? "list logqueue" : "list statemap");
    }
    if (n == limit) break;  // the statement's LIMIT already guarantees this never happens
    readEntry(r.stmt(), entry[n++], tlog);
  }
  total = n;
  more = n == limit;
  return {};
}

base::Result<smap::Entry*> MapIter::current() {
  if (!failed.ok()) return failed;
  if (curCount < total) return &entry[curCount];
  if (!more) return static_cast<smap::Entry*>(nullptr);
  more = false;
  curCount = 0;
  total = 0;
  if (auto err = (this->*rfunc)(); !err.ok()) {
    failed = err;
    return err;
  }
  if (total == 0) return static_cast<smap::Entry*>(nullptr);
  return &entry[0];
}

base::Result<std::optional<smap::Entry>> MapIter::Next() {
  auto cur = current();
  if (!cur.ok()) return cur.error();
  if (*cur == nullptr) return std::optional<smap::Entry>();
  // The buffer slot is not handed out again, so its entry can move out; the slot is refilled by
  // assignment on the next page read.
  std::optional<smap::Entry> out(std::move(**cur));
  ++curCount;
  lastPath = out->Path;
  return out;
}

base::Result<std::optional<smap::Entry>> MapIter::Peek() {
  auto cur = current();
  if (!cur.ok()) return cur.error();
  if (*cur == nullptr) return std::optional<smap::Entry>();
  return std::optional<smap::Entry>(**cur);
}

}  // namespace quillon::sqlitesmap
