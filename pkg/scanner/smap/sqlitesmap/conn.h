// Connections with their prepared statements, the database check-and-create step and the connection pool.
// Internal to the package (and its tests); the rest of the scanner sees only smap::SMap.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "pkg/scanner/smap/smap.h"
#include "pkg/scanner/smap/sqlitesmap/sqlite.h"

namespace quillon::sqlitesmap {

// Reads one result row into e (which may hold an earlier row: every field is overwritten). tlog: the row
// carries chtype as its eleventh column; otherwise ChType is set to 0.
void readEntry(sqlite3_stmt* s, smap::Entry& e, bool tlog);

// Number of components of a server path: 0 for "" and ".", else backslashes + 1.
int64_t getLevel(std::string_view path);

// The statements every connection prepares once and reuses for its whole life.
struct preparedStmt {
  stmtHandle selectStmt;
  stmtHandle selectByIno;
  stmtHandle deleteStmt;
  stmtHandle updateStmt;
  stmtHandle updateInPlaceStmt;
  stmtHandle updateAgeStmt;
  stmtHandle insertStmt;
  stmtHandle insertAgeStmt;
  stmtHandle insertLogQStmt;
  stmtHandle deleteLogQStmt;
  stmtHandle listDirStmt;
  stmtHandle getDirStmt;
  stmtHandle listTLogStmt;
  stmtHandle listTLogFirstStmt;
  stmtHandle updateIdentityStmt;
  stmtHandle selectRecordStmt;
  stmtHandle deleteRecordStmt;
  stmtHandle insertRecordStmt;
};

// The result rows of a listing statement, reset when this goes. Valid while the connection is held.
class rows {
 public:
  explicit rows(sqlite3* db, sqlite3_stmt* s) : db_(db), scope_(s) {}
  // SQLITE_ROW, SQLITE_DONE or an error code (see db() for its message).
  int step() { return sqlite3_step(scope_.get()); }
  sqlite3_stmt* stmt() const { return scope_.get(); }
  sqlite3* db() const { return db_; }

 private:
  sqlite3* db_;
  stmtScope scope_;
};

// One database handle and its statements. Used by one task at a time; not thread-safe.
class connection {
 public:
  connection() = default;
  ~connection();
  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;

  // Reading statements, outside any transaction.
  base::Result<std::optional<smap::Entry>> get(std::string_view path);
  base::Result<std::vector<smap::Entry>> getByIno(int64_t ino, int64_t inohigh);
  base::Result<std::optional<smap::Info>> getInfo();
  base::Result<std::optional<smap::ScanRecord>> getScanRecord();
  // Children of a folder: `prefix` is the folder's path plus a backslash ("" for the root).
  base::Result<rows> retrieveDir(std::string_view prefix, std::string_view lastPath, int64_t level, int limit);
  base::Result<rows> getDir(std::string_view prefix, std::string_view lastPath, int64_t level, int limit);
  base::Result<rows> getTLog(bool firstPage, std::string_view lastPath, int limit);

  // Writing statements, inside the transaction the caller opened; the counts are rows changed.
  base::Result<int64_t> updateEntry(const smap::Entry& e, int64_t level);
  // The row's columns that no index holds, where its indexed columns (isdir, ino, inohigh, level) are e's.
  base::Result<int64_t> updateInPlace(const smap::Entry& e, int64_t level);
  base::Result<int64_t> updateAge(const smap::Entry& e);
  // Sets e's identifier on the row of e.Path where that row has none.
  base::Error updateIdentity(const smap::Entry& e);
  // Replaces the scan record (none: removes it).
  base::Error putScanRecord(const std::optional<smap::ScanRecord>& r);
  // Nothing (0 rows) where a row of the path exists.
  base::Result<int64_t> insertEntry(const smap::Entry& e, int64_t level);
  base::Error insertAge(const smap::Entry& e, int64_t level);
  // Removes the rows whose path lies in [from, to) in byte order.
  base::Error deleteRange(std::string_view from, std::string_view to);
  base::Error deleteLogQueue(std::string_view path);
  base::Error insertTLog(const smap::Entry& e);

  // Finalises every statement, then closes the handle; the handle's close result. A second call is a no-op.
  base::Error close();

  dbHandle db;
  bool tx = false;  // a transaction is open on db
  preparedStmt prepStmt;
  bool open = false;

 private:
  base::Result<rows> listing(sqlite3_stmt* s, std::string_view prefix, std::string_view lastPath, int64_t level,
                             int limit);
};

// A write transaction on a connection; rolled back when it goes without a successful commit.
class transaction {
 public:
  explicit transaction(connection& c) : c_(c) {}
  ~transaction();
  transaction(const transaction&) = delete;
  transaction& operator=(const transaction&) = delete;
  base::Error begin();
  // On failure the transaction is rolled back as well, so the connection never stays inside one.
  base::Error commit();

 private:
  void rollback() noexcept;
  connection& c_;
};

// Opens a handle with the connection settings (WAL, case-sensitive LIKE, one-hour busy timeout) and
// prepares its statements.
base::Result<std::unique_ptr<connection>> createConnection(const std::string& dbFile);

// Makes sure dbFile holds an initialised state map, creating the schema when it has no version row. Waits
// only briefly for a lock another connection holds: a database still locked then fails with
// "state map <dbFile> is in use by another process (<SQLite's message>)".
base::Error checkAndCreateDB(const std::string& dbFile, bool useJournal);

// The connections of one state map. Thread-safe. A connection is handed to one caller at a time through a
// lease that gives it back on every way out.
class connectionPool {
 public:
  class lease {
   public:
    lease(connectionPool* pool, connection* conn) noexcept : pool_(pool), conn_(conn) {}
    lease(lease&& o) noexcept : pool_(o.pool_), conn_(o.conn_) { o.conn_ = nullptr; }
    lease(const lease&) = delete;
    lease& operator=(const lease&) = delete;
    lease& operator=(lease&&) = delete;
    ~lease() {
      if (conn_ != nullptr) pool_->releaseConnection(conn_);
    }
    connection* operator->() const noexcept { return conn_; }
    connection& operator*() const noexcept { return *conn_; }

   private:
    connectionPool* pool_;
    connection* conn_;
  };

  connectionPool() = default;
  ~connectionPool();
  connectionPool(const connectionPool&) = delete;
  connectionPool& operator=(const connectionPool&) = delete;

  // Adds an idle connection (used while the pool is built).
  void add(std::unique_ptr<connection> c);
  // Waits for an idle connection; a kClosed error once close has begun, also for callers already waiting.
  base::Result<lease> getConnection();
  // Marks the pool closed, waits until every connection is back, then closes each of them whichever
  // fail; the last failure. Later calls return success.
  base::Error close();
  // Callers blocked in getConnection (for tests).
  size_t waiting() const;

 private:
  friend class lease;
  void releaseConnection(connection* c);

  mutable std::mutex mu_;
  std::condition_variable changed_;                // guarded by mu_: a connection came back, or closed_
  std::vector<std::unique_ptr<connection>> connList;  // guarded by mu_: every connection, in creation order
  std::vector<connection*> connChan;               // guarded by mu_: the idle ones
  bool closed_ = false;                            // guarded by mu_: close has begun
  size_t waiting_ = 0;                             // guarded by mu_
};

// Creates count connections one after another; the first failure is the error of the whole call (the
// connections already open are closed again).
base::Result<std::unique_ptr<connectionPool>> createConnPool(const std::string& dbName, int count);

}  // namespace quillon::sqlitesmap
