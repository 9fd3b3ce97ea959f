// StateMap and its key-paged iterator. Internal to the package (and its tests).
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "pkg/scanner/smap/smap.h"
#include "pkg/scanner/smap/sqlitesmap/conn.h"
#include "pkg/scanner/smap/sqlitesmap/hold.h"
#include "pkg/scanner/smap/sqlitesmap/sqlitesmap.h"
#include "pkg/scanner/smap/sqlitesmap/watch.h"

namespace quillon::sqlitesmap {

class StateMap final : public smap::SMap, public std::enable_shared_from_this<StateMap> {
 public:
  // hold keeps other processes off the database until Close, and watch makes every write transaction fail
  // once the database file was moved, removed or changed by another program (neither in tests of the pool
  // alone).
  explicit StateMap(std::unique_ptr<connectionPool> pool, std::unique_ptr<processHold> hold = nullptr,
                    std::optional<dbWatch> watch = std::nullopt)
      : cPool(std::move(pool)), watch(std::move(watch)), hold(std::move(hold)) {}
  ~StateMap() override;

  base::Error Close() override;
  base::Error Delete(std::span<const std::string> pathList, bool isRecursive) override;
  base::Result<std::optional<smap::Entry>> Get(std::string_view path) override;
  base::Result<std::vector<smap::Entry>> GetByIno(int64_t ino, int64_t inohigh) override;
  smap::IterResult GetDirs(std::string_view path) override;
  base::Result<std::optional<smap::Info>> GetInfo() override;
  base::Error InsertTLog(std::span<const smap::Entry> list) override;
  smap::IterResult ReadDir(std::string_view path) override;
  smap::IterResult ReadTLog() override;
  base::Error Update(std::span<const smap::Entry> list) override;
  base::Error Commit(std::span<const std::string> deleteList, std::span<const smap::Entry> updateList,
                     bool* inDeletion) override;
  base::Error UpdateAge(std::span<const smap::Entry> list) override;
  base::Error UpdateIdentity(std::span<const smap::Entry> list) override;
  base::Result<std::optional<smap::ScanRecord>> GetScanRecord() override;
  base::Error PutScanRecord(const std::optional<smap::ScanRecord>& record) override;

  const std::unique_ptr<connectionPool> cPool;

 private:
  template <typename Steps>
  base::Error write(Steps&& steps);
  smap::IterResult listing(std::string_view path, bool dirsOnly);

  // Held by every write transaction (Update, UpdateAge, Delete, InsertTLog) for its whole length, after the
  // connection. SQLite admits one writer at a time anyway; waiting here hands the turn over at once, where
  // a writer refused by SQLite sleeps in its busy handler for up to 100 ms a round.
  std::mutex updateLock;
  std::optional<dbWatch> watch;  // guarded by updateLock

  std::mutex holdMu;
  std::unique_ptr<processHold> hold;  // guarded by holdMu; released once the connections are closed
};

// Hands out the rows of a listing or of the T-Log page by page. Holds a connection only while it reads a
// page; keyed by the last path handed out, so rows added or removed meanwhile never repeat an entry.
class MapIter final : public smap::Iterator {
 public:
  using retrieveFunc = base::Error (MapIter::*)();

  // path: the children's common prefix ("P\", "" for the root); unused for the T-Log.
  MapIter(std::shared_ptr<StateMap> smap, std::string path, int64_t level, retrieveFunc rfunc);

  // Reads the first page; its error is also what every later call returns.
  base::Error start();

  base::Result<std::optional<smap::Entry>> Next() override;
  base::Result<std::optional<smap::Entry>> Peek() override;

  base::Error readDir();
  base::Error getDir();
  base::Error retrieveTLog();

 private:
  // Steps 1 to 3 of Next: the buffered entry to hand out, null at the end.
  base::Result<smap::Entry*> current();
  base::Error retrieveRows(rows& r, bool tlog);

  std::shared_ptr<StateMap> Smap;
  const std::string path;
  const int64_t level;
  const int limit = batchcount;
  std::string lastPath;
  int curCount = 0;
  int total = 0;
  bool more = false;
  bool firstPage = true;  // the T-Log's first page has no key: the root's "" sorts last, not first
  retrieveFunc rfunc;
  base::Error failed;  // the first error; an iterator never recovers from one
  std::array<smap::Entry, batchcount> entry;
};

}  // namespace quillon::sqlitesmap
