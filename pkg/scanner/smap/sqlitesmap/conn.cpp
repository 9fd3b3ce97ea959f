#include "pkg/scanner/smap/sqlitesmap/conn.h"

#include <algorithm>
#include <utility>

#include <filesystem>
#include <system_error>

#include "base/fspath.h"
#include "pkg/scanner/smap/sqlitesmap/dbfiles.h"
#include "pkg/scanner/smap/sqlitesmap/hold.h"

namespace quillon::sqlitesmap {
namespace {

// Connections of the pool wait out the transactions of the others for as long as they take.
constexpr int busyTimeoutMs = 3'600'000;
// Opening waits only briefly: a lock held longer than this belongs to another program's transaction,
// and the start of a scan says so instead of waiting an hour for it.
constexpr int openBusyTimeoutMs = 2'000;

#define QUILLON_SMAP_COLUMNS "path, isdir, mtime, age, ino, inohigh, size, mode, aclsum, mdattr"

// Children and descendants are selected by a byte range instead of LIKE: "P\" <= path < "P]" holds exactly
// for the paths that start with "P\" (']' follows '\'), so "%" and "_" in names are plain bytes, and the
// range is what the level and primary-key indexes serve without a scan. The lower end of a listing's range
// is carried by the paging key (see connection::listing).
constexpr const char* kSelectSQL = "SELECT " QUILLON_SMAP_COLUMNS " FROM statemap WHERE path = ?";
constexpr const char* kSelectByInoSQL = "SELECT " QUILLON_SMAP_COLUMNS " FROM statemap WHERE ino = ? and inohigh = ?";
constexpr const char* kDeleteSQL = "DELETE FROM statemap WHERE path >= ? AND path < ?";
constexpr const char* kUpdateSQL =
    "UPDATE statemap SET isdir=?, mtime=?, ino=?, inohigh=?, level=?, size=?, mode=?, aclsum=?, mdattr=? "
    "WHERE path=?";
// The columns of no index, for a row whose indexed columns stay as they are: SQLite rewrites the entries of
// every index that holds a column the SET names, even with an equal value, so a changed file written this
// way dirties one table page instead of three.
constexpr const char* kUpdateInPlaceSQL =
    "UPDATE statemap SET mtime=?, size=?, mode=?, aclsum=?, mdattr=? "
    "WHERE path=? AND isdir=? AND ino=? AND inohigh=? AND level=?";
constexpr const char* kUpdateAgeSQL = "UPDATE statemap SET age=? WHERE path=?";
// Only a row that has no identifier yet gets one: a row written with its identifier keeps it.
constexpr const char* kUpdateIdentitySQL =
    "UPDATE statemap SET ino=?, inohigh=? WHERE path=? AND ino=0 AND inohigh=0";
constexpr const char* kSelectRecordSQL =
    "SELECT definition, volume, identities, journalid, journalusn, folderwalkat FROM scanrecord";
constexpr const char* kDeleteRecordSQL = "DELETE FROM scanrecord";
constexpr const char* kInsertRecordSQL =
    "INSERT INTO scanrecord(definition, volume, identities, journalid, journalusn, folderwalkat) "
    "VALUES(?, ?, ?, ?, ?, ?)";
constexpr const char* kInsertSQL =
    "INSERT INTO statemap(path, isdir, mtime, ino, inohigh, level, size, mode, aclsum, mdattr) "
    "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(path) DO NOTHING";
constexpr const char* kInsertAgeSQL =
    "INSERT INTO statemap(path, isdir, mtime, age, ino, inohigh, level, size, mode, aclsum, mdattr) "
    "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr const char* kInsertLogQSQL =
    "INSERT or IGNORE INTO logqueue(path, isdir, mtime, age, ino, inohigh, size, mode, aclsum, mdattr, chtype) "
    "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr const char* kDeleteLogQSQL = "DELETE FROM logqueue where path = ?";
constexpr const char* kListDirSQL = "SELECT " QUILLON_SMAP_COLUMNS
                                    " FROM statemap WHERE level = ? AND path > ? AND path < ? ORDER BY path LIMIT ?";
constexpr const char* kGetDirSQL =
    "SELECT " QUILLON_SMAP_COLUMNS
    " FROM statemap WHERE level = ? AND isdir = 1 AND path > ? AND path < ? ORDER BY path LIMIT ?";
// The T-Log is replayed parents first (a path sorts before every path below it): a folder's outcome, which
// may remove its whole subtree from the state map, is committed before its children's.
constexpr const char* kListTLogSQL =
    "SELECT " QUILLON_SMAP_COLUMNS ", chtype FROM logqueue WHERE path > ? ORDER BY path LIMIT ?";
constexpr const char* kListTLogFirstSQL =
    "SELECT " QUILLON_SMAP_COLUMNS ", chtype FROM logqueue ORDER BY path LIMIT ?";

constexpr const char* kCreateVersionSQL = "CREATE TABLE IF NOT EXISTS smapversion (version TEXT)";
constexpr const char* kCreateStatemapSQL =
    "CREATE TABLE IF NOT EXISTS statemap (path TEXT PRIMARY KEY, isdir INTEGER, mtime INTEGER, "
    "age INTEGER DEFAULT 9223372036854775807, ino INTEGER, inohigh INTEGER, level INTEGER, size INTEGER, "
    "mode INTEGER, aclsum TEXT, mdattr INTEGER)";
constexpr const char* kCreateLogqueueSQL =
    "CREATE TABLE IF NOT EXISTS logqueue (path TEXT PRIMARY KEY, isdir INTEGER, mtime INTEGER, "
    "age INTEGER DEFAULT 9223372036854775807, ino INTEGER, inohigh INTEGER, size INTEGER, mode INTEGER, "
    "aclsum TEXT, mdattr INTEGER, chtype INTEGER)";
constexpr const char* kCreateStatusSQL = "CREATE TABLE IF NOT EXISTS smapstatus (status INTEGER)";
constexpr const char* kCreateLevelIndexSQL =
    "CREATE INDEX IF NOT EXISTS statemap_level_first ON statemap(level, path, isdir)";
constexpr const char* kCreateInodeIndexSQL = "CREATE INDEX IF NOT EXISTS statemap_inode ON statemap(ino, inohigh)";
constexpr const char* kInsertVersionSQL = "INSERT INTO smapversion VALUES(1.0)";
// What the rows are a picture of (smap::ScanRecord): at most one row, written when a scan completes. Created
// in state maps of every age, so one made before the table existed gets it at its next open (with no row:
// nothing is known of what its rows picture).
constexpr const char* kCreateRecordSQL =
    "CREATE TABLE IF NOT EXISTS scanrecord (definition TEXT, volume TEXT, identities INTEGER, journalid INTEGER, "
    "journalusn INTEGER, folderwalkat INTEGER NOT NULL DEFAULT 0)";
// A record table of the first form gets the column of when the last folder walk began: 0, not known.
constexpr const char* kRecordHasFolderWalkSQL =
    "SELECT COUNT(*) FROM pragma_table_info('scanrecord') WHERE name = 'folderwalkat'";
constexpr const char* kAddRecordFolderWalkSQL =
    "ALTER TABLE scanrecord ADD COLUMN folderwalkat INTEGER NOT NULL DEFAULT 0";

base::Error stepDone(sqlite3* db, sqlite3_stmt* s, const char* what) {
  const int rc = sqlite3_step(s);
  if (rc != SQLITE_DONE) return sqliteError(db, rc, what);
  return {};
}

// Closes with sqlite3_close so a failure can be reported; a handle that refuses is still released
// through close_v2 once whatever holds it goes.
base::Error closeHandle(dbHandle& db, std::string_view what) {
  if (!db) return {};
  sqlite3* raw = db.get();
  const int rc = sqlite3_close(raw);
  if (rc == SQLITE_OK) {
    (void)db.release();
    return {};
  }
  base::Error err = sqliteError(raw, rc, what);
  db.reset();
  return err;
}

// A lock that the short wait at open could not outlast: the state map is in use elsewhere.
base::Error inUseIfBusy(base::Error err, const std::string& dbFile) {
  if (!err.ok() && (err.code() & 0xff) == SQLITE_BUSY) return inUseError(dbFile, err.message());
  return err;
}

// SQLite gives these names meanings of its own: no file would hold the state map, and the scan's picture of
// the volume would be lost at its end or land wherever a URI's options say.
base::Error refuseNoFile(const std::string& dbFile) {
  const std::string named = "state map path \"" + dbFile + "\"";
  const std::string need = "; db_file_path must name the state map's database file";
  if (dbFile.empty()) return base::Error::Invalid(named + " names no file" + need);
  if (dbFile.find('\0') != std::string::npos) return base::Error::Invalid(named + " contains a NUL byte");
  if (dbFile == ":memory:") {
    return base::Error::Invalid(named + " names no file: SQLite keeps that database in memory and loses it when the "
                                        "scan ends" + need);
  }
  if (dbFile.starts_with("file:")) {
    return base::Error::Invalid(named + " names no file: SQLite reads a name that begins with \"file:\" as a URI" +
                                need);
  }
  return {};
}

// made: where the siblings this open created go (see createPrivateFiles), for a caller that removes them
// again when the file turns out to be no state map.
base::Result<dbHandle> openHandle(const std::string& dbFile, int busyMs, std::vector<std::string>* made = nullptr) {
  if (auto err = refuseNoFile(dbFile); !err.ok()) return err;
  std::vector<std::string> ignored;
  // The files are private from their first moment: SQLite would create the database with the default mode.
  if (auto err = createPrivateFiles(dbFile, made != nullptr ? made : &ignored); !err.ok()) {
    return err.Wrap("open state map");
  }
  sqlite3* raw = nullptr;
  const int rc =
      sqlite3_open_v2(dbFile.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  dbHandle db(raw);
  if (rc != SQLITE_OK) return sqliteError(raw, rc, "open " + dbFile);
  sqlite3_extended_result_codes(raw, 1);
  if (int brc = sqlite3_busy_timeout(raw, busyMs); brc != SQLITE_OK) {
    return sqliteError(raw, brc, "open " + dbFile);
  }
  for (const char* pragma : {"PRAGMA journal_mode=WAL", "PRAGMA case_sensitive_like=ON"}) {
    if (auto err = execSQL(raw, pragma); !err.ok()) return err.Wrap("open " + dbFile);
  }
  if (!ownSiblings(dbFile).empty()) {
    // The -wal and -shm files made private above must outlive every connection: SQLite removes them when the
    // last one closes and would make them anew without that. With a size limit set it empties the WAL at that
    // close instead; the limit is far above the 4 MiB at which SQLite checkpoints, so a running scan seldom
    // pays for truncating it.
    int keep = 1;
    if (int frc = sqlite3_file_control(raw, "main", SQLITE_FCNTL_PERSIST_WAL, &keep); frc != SQLITE_OK) {
      return sqliteError(raw, frc, "open " + dbFile);
    }
    if (auto err = execSQL(raw, "PRAGMA journal_size_limit=67108864"); !err.ok()) return err.Wrap("open " + dbFile);
  }
  return db;
}

base::Result<std::optional<smap::Info>> readVersion(sqlite3* db) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db, "SELECT version FROM smapversion", -1, &raw, nullptr);
  stmtHandle s(raw);
  if (rc != SQLITE_OK) return sqliteError(db, rc, "read smapversion");
  std::optional<smap::Info> info;
  while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(raw, 0));
    info = smap::Info{std::string(text != nullptr ? text : "", static_cast<size_t>(sqlite3_column_bytes(raw, 0)))};
  }
  if (rc != SQLITE_DONE) return sqliteError(db, rc, "read smapversion");
  return info;
}

// A database of another program must not get our tables added to it: it has tables but never had a
// smapversion table (every database this program creates gets smapversion in the same transaction).
base::Error refuseForeign(sqlite3* db, const std::string& dbFile) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(
      db, "SELECT count(*), count(CASE WHEN name = 'smapversion' THEN 1 END) FROM sqlite_master "
          "WHERE type = 'table' AND name NOT LIKE 'sqlite!_%' ESCAPE '!'",
      -1, &raw, nullptr);
  stmtHandle s(raw);
  if (rc != SQLITE_OK) return sqliteError(db, rc, "open " + dbFile);
  rc = sqlite3_step(raw);
  if (rc != SQLITE_ROW) return sqliteError(db, rc, "open " + dbFile);
  if (sqlite3_column_int64(raw, 0) > 0 && sqlite3_column_int64(raw, 1) == 0) {
    return base::Error::Invalid("open " + dbFile +
                                ": not a state map: the SQLite database has tables but no smapversion table");
  }
  return {};
}

// Gives a record table of the first form the column it lacks.
base::Error addRecordFolderWalk(sqlite3* db) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db, kRecordHasFolderWalkSQL, -1, &raw, nullptr);
  stmtHandle s(raw);
  if (rc != SQLITE_OK) return sqliteError(db, rc, "read the columns of scanrecord");
  rc = sqlite3_step(raw);
  if (rc != SQLITE_ROW) return sqliteError(db, rc, "read the columns of scanrecord");
  if (sqlite3_column_int64(raw, 0) > 0) return {};
  return execSQL(db, kAddRecordFolderWalkSQL);
}

}  // namespace

int64_t getLevel(std::string_view path) {
  if (path.empty() || path == ".") return 0;
  return static_cast<int64_t>(std::count(path.begin(), path.end(), '\\')) + 1;
}

void readEntry(sqlite3_stmt* s, smap::Entry& e, bool tlog) {
  const auto* path = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
  e.Path.assign(path != nullptr ? path : "", path != nullptr ? static_cast<size_t>(sqlite3_column_bytes(s, 0)) : 0);
  e.IsDir = sqlite3_column_int64(s, 1) != 0;
  e.MTime = sqlite3_column_int64(s, 2);
  e.Age = sqlite3_column_int64(s, 3);
  e.INo = sqlite3_column_int64(s, 4);
  e.INoHigh = sqlite3_column_int64(s, 5);
  e.Size = sqlite3_column_int64(s, 6);
  e.Mode = static_cast<uint32_t>(sqlite3_column_int64(s, 7));
  // NULL and a zero-length BLOB both come back as an empty digest.
  const auto* sum = static_cast<const char*>(sqlite3_column_blob(s, 8));
  e.ACLSum.assign(sum != nullptr ? sum : "", sum != nullptr ? static_cast<size_t>(sqlite3_column_bytes(s, 8)) : 0);
  e.Mdattr = static_cast<uint32_t>(sqlite3_column_int64(s, 9));
  e.ChType = tlog ? static_cast<int32_t>(sqlite3_column_int64(s, 10)) : 0;
}

connection::~connection() { close().IgnoreError(); }

base::Error connection::close() {
  if (!open) return {};
  prepStmt = preparedStmt{};
  open = false;
  return closeHandle(db, "close state map connection");
}

base::Result<std::optional<smap::Entry>> connection::get(std::string_view path) {
  sqlite3_stmt* s = prepStmt.selectStmt.get();
  stmtScope scope(s);
  if (int rc = bindAll(s, path); rc != SQLITE_OK) return sqliteError(db.get(), rc, "select statemap");
  const int rc = sqlite3_step(s);
  if (rc == SQLITE_DONE) return std::optional<smap::Entry>();
  if (rc != SQLITE_ROW) return sqliteError(db.get(), rc, "select statemap");
  std::optional<smap::Entry> e(std::in_place);
  readEntry(s, *e, false);
  return e;
}

base::Result<std::vector<smap::Entry>> connection::getByIno(int64_t ino, int64_t inohigh) {
  sqlite3_stmt* s = prepStmt.selectByIno.get();
  stmtScope scope(s);
  if (int rc = bindAll(s, ino, inohigh); rc != SQLITE_OK) return sqliteError(db.get(), rc, "select statemap");
  std::vector<smap::Entry> out;
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) readEntry(s, out.emplace_back(), false);
  if (rc != SQLITE_DONE) return sqliteError(db.get(), rc, "select statemap");
  return out;
}

base::Result<std::optional<smap::Info>> connection::getInfo() { return readVersion(db.get()); }

base::Result<rows> connection::listing(sqlite3_stmt* s, std::string_view prefix, std::string_view lastPath,
                                       int64_t level, int limit) {
  rows r(db.get(), s);
  // Children sort above their prefix, and every later key is a child, so the key of the first page is the
  // prefix itself; the query then starts at the first child instead of the first row of the level. The
  // row "P\" itself, never a server path, is the only one this leaves out.
  const std::string_view key = lastPath.empty() ? prefix : lastPath;
  int rc = bindAll(s, level, key);
  if (rc == SQLITE_OK) {
    if (prefix.empty()) {
      // The root's children are every row of level 1; SQLite orders any text below any BLOB.
      rc = bindOne(s, 3, blobArg{});
    } else {
      std::string upper(prefix.substr(0, prefix.size() - 1));
      upper.push_back(']');
      rc = sqlite3_bind_text64(s, 3, upper.data(), upper.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
  }
  if (rc == SQLITE_OK) rc = bindOne(s, 4, int64_t{limit});
  if (rc != SQLITE_OK) return sqliteError(db.get(), rc, "list statemap");
  return r;
}

base::Result<rows> connection::retrieveDir(std::string_view prefix, std::string_view lastPath, int64_t level,
                                           int limit) {
  return listing(prepStmt.listDirStmt.get(), prefix, lastPath, level, limit);
}

base::Result<rows> connection::getDir(std::string_view prefix, std::string_view lastPath, int64_t level, int limit) {
  return listing(prepStmt.getDirStmt.get(), prefix, lastPath, level, limit);
}

base::Result<rows> connection::getTLog(bool firstPage, std::string_view lastPath, int limit) {
  sqlite3_stmt* s = firstPage ? prepStmt.listTLogFirstStmt.get() : prepStmt.listTLogStmt.get();
  rows r(db.get(), s);
  const int rc = firstPage ? bindAll(s, int64_t{limit}) : bindAll(s, lastPath, int64_t{limit});
  if (rc != SQLITE_OK) return sqliteError(db.get(), rc, "list logqueue");
  return r;
}

base::Result<int64_t> connection::updateEntry(const smap::Entry& e, int64_t level) {
  sqlite3_stmt* s = prepStmt.updateStmt.get();
  stmtScope scope(s);
  const int rc = bindAll(s, int64_t{e.IsDir}, e.MTime, e.INo, e.INoHigh, level, e.Size, int64_t{e.Mode},
                         blobArg{e.ACLSum}, int64_t{e.Mdattr}, std::string_view(e.Path));
  if (rc != SQLITE_OK) return sqliteError(db.get(), rc, "update statemap");
  if (auto err = stepDone(db.get(), s, "update statemap"); !err.ok()) return err;
  return static_cast<int64_t>(sqlite3_changes64(db.get()));
}

base::Result<int64_t> connection::updateInPlace(const smap::Entry& e, int64_t level) {
  sqlite3_stmt* s = prepStmt.updateInPlaceStmt.get();
  stmtScope scope(s);
  const int rc = bindAll(s, e.MTime, e.Size, int64_t{e.Mode}, blobArg{e.ACLSum}, int64_t{e.Mdattr},
                         std::string_view(e.Path), int64_t{e.IsDir}, e.INo, e.INoHigh, level);
  if (rc != SQLITE_OK) return sqliteError(db.get(), rc, "update statemap");
  if (auto err = stepDone(db.get(), s, "update statemap"); !err.ok()) return err;
  return static_cast<int64_t>(sqlite3_changes64(db.get()));
}

base::Result<int64_t> connection::updateAge(const smap::Entry& e) {
  sqlite3_stmt* s = prepStmt.updateAgeStmt.get();
  stmtScope scope(s);
  if (int rc = bindAll(s, e.Age, std::string_view(e.Path)); rc != SQLITE_OK) {
    return sqliteError(db.get(), rc, "update statemap age");
  }
  if (auto err = stepDone(db.get(), s, "update statemap age"); !err.ok()) return err;
  return static_cast<int64_t>(sqlite3_changes64(db.get()));
}

base::Error connection::updateIdentity(const smap::Entry& e) {
  sqlite3_stmt* s = prepStmt.updateIdentityStmt.get();
  stmtScope scope(s);
  if (int rc = bindAll(s, e.INo, e.INoHigh, std::string_view(e.Path)); rc != SQLITE_OK) {
    return sqliteError(db.get(), rc, "update statemap identifier");
  }
  return stepDone(db.get(), s, "update statemap identifier");
}

base::Result<std::optional<smap::ScanRecord>> connection::getScanRecord() {
  sqlite3_stmt* s = prepStmt.selectRecordStmt.get();
  stmtScope scope(s);
  const int rc = sqlite3_step(s);
  if (rc == SQLITE_DONE) return std::optional<smap::ScanRecord>();
  if (rc != SQLITE_ROW) return sqliteError(db.get(), rc, "read scanrecord");
  auto text = [&](int col) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, col));
    return p == nullptr ? std::string() : std::string(p, static_cast<size_t>(sqlite3_column_bytes(s, col)));
  };
  smap::ScanRecord r;
  r.Definition = text(0);
  r.Volume = text(1);
  r.Identities = sqlite3_column_int64(s, 2) != 0;
  r.JournalID = static_cast<uint64_t>(sqlite3_column_int64(s, 3));  // stored as its two's complement
  r.JournalUSN = sqlite3_column_int64(s, 4);
  r.FolderWalkAt = sqlite3_column_int64(s, 5);
  return std::optional<smap::ScanRecord>(std::move(r));
}

base::Error connection::putScanRecord(const std::optional<smap::ScanRecord>& r) {
  {
    sqlite3_stmt* s = prepStmt.deleteRecordStmt.get();
    stmtScope scope(s);
    if (auto err = stepDone(db.get(), s, "delete scanrecord"); !err.ok()) return err;
  }
  if (!r) return {};
  sqlite3_stmt* s = prepStmt.insertRecordStmt.get();
  stmtScope scope(s);
  const int rc = bindAll(s, std::string_view(r->Definition), std::string_view(r->Volume), int64_t{r->Identities},
                         static_cast<int64_t>(r->JournalID), r->JournalUSN, r->FolderWalkAt);
  if (rc != SQLITE_OK) return sqliteError(db.get(), rc, "insert scanrecord");
  return stepDone(db.get(), s, "insert scanrecord");
}

base::Result<int64_t> connection::insertEntry(const smap::Entry& e, int64_t level) {
  sqlite3_stmt* s = prepStmt.insertStmt.get();
  stmtScope scope(s);
  const int rc = bindAll(s, std::string_view(e.Path), int64_t{e.IsDir}, e.MTime, e.INo, e.INoHigh, level, e.Size,
                         int64_t{e.Mode}, blobArg{e.ACLSum}, int64_t{e.Mdattr});
  if (rc != SQLITE_OK) return sqliteError(db.get(), rc, "insert statemap");
  if (auto err = stepDone(db.get(), s, "insert statemap"); !err.ok()) return err;
  return static_cast<int64_t>(sqlite3_changes64(db.get()));
}

base::Error connection::insertAge(const smap::Entry& e, int64_t level) {
  sqlite3_stmt* s = prepStmt.insertAgeStmt.get();
  stmtScope scope(s);
  const int rc = bindAll(s, std::string_view(e.Path), int64_t{e.IsDir}, e.MTime, e.Age, e.INo, e.INoHigh, level,
                         e.Size, int64_t{e.Mode}, blobArg{e.ACLSum}, int64_t{e.Mdattr});
  if (rc != SQLITE_OK) return sqliteError(db.get(), rc, "insert statemap");
  return stepDone(db.get(), s, "insert statemap");
}

base::Error connection::deleteRange(std::string_view from, std::string_view to) {
  sqlite3_stmt* s = prepStmt.deleteStmt.get();
  stmtScope scope(s);
  if (int rc = bindAll(s, from, to); rc != SQLITE_OK) return sqliteError(db.get(), rc, "delete statemap");
  return stepDone(db.get(), s, "delete statemap");
}

base::Error connection::deleteLogQueue(std::string_view path) {
  sqlite3_stmt* s = prepStmt.deleteLogQStmt.get();
  stmtScope scope(s);
  if (int rc = bindAll(s, path); rc != SQLITE_OK) return sqliteError(db.get(), rc, "delete logqueue");
  return stepDone(db.get(), s, "delete logqueue");
}

base::Error connection::insertTLog(const smap::Entry& e) {
  sqlite3_stmt* s = prepStmt.insertLogQStmt.get();
  stmtScope scope(s);
  const int rc = bindAll(s, std::string_view(e.Path), int64_t{e.IsDir}, e.MTime, e.Age, e.INo, e.INoHigh, e.Size,
                         int64_t{e.Mode}, blobArg{e.ACLSum}, int64_t{e.Mdattr}, int64_t{e.ChType});
  if (rc != SQLITE_OK) return sqliteError(db.get(), rc, "insert logqueue");
  return stepDone(db.get(), s, "insert logqueue");
}

transaction::~transaction() {
  if (c_.tx) rollback();
}

base::Error transaction::begin() {
  if (auto err = execSQL(c_.db.get(), "BEGIN"); !err.ok()) return err;
  c_.tx = true;
  return {};
}

base::Error transaction::commit() {
  base::Error err = execSQL(c_.db.get(), "COMMIT");
  // A failed COMMIT (busy, I/O) leaves the transaction open and its write lock held; the next user of the
  // connection must not inherit it.
  if (!err.ok()) rollback();
  c_.tx = false;
  return err;
}

void transaction::rollback() noexcept {
  // Some errors (I/O, disk full) already ended the transaction; then there is nothing to roll back.
  if (sqlite3_get_autocommit(c_.db.get()) == 0) execSQL(c_.db.get(), "ROLLBACK").IgnoreError();
  c_.tx = false;
}

base::Result<std::unique_ptr<connection>> createConnection(const std::string& dbFile) {
  auto db = openHandle(dbFile, busyTimeoutMs);
  if (!db.ok()) return db.error();
  auto c = std::make_unique<connection>();
  c->db = std::move(*db);
  const std::pair<stmtHandle*, const char*> stmts[] = {
      {&c->prepStmt.selectStmt, kSelectSQL},         {&c->prepStmt.selectByIno, kSelectByInoSQL},
      {&c->prepStmt.updateStmt, kUpdateSQL},         {&c->prepStmt.updateInPlaceStmt, kUpdateInPlaceSQL},
      {&c->prepStmt.updateAgeStmt, kUpdateAgeSQL},
      {&c->prepStmt.deleteStmt, kDeleteSQL},         {&c->prepStmt.insertStmt, kInsertSQL},
      {&c->prepStmt.insertAgeStmt, kInsertAgeSQL},   {&c->prepStmt.insertLogQStmt, kInsertLogQSQL},
      {&c->prepStmt.deleteLogQStmt, kDeleteLogQSQL}, {&c->prepStmt.listDirStmt, kListDirSQL},
      {&c->prepStmt.getDirStmt, kGetDirSQL},         {&c->prepStmt.listTLogStmt, kListTLogSQL},
      {&c->prepStmt.listTLogFirstStmt, kListTLogFirstSQL},
      {&c->prepStmt.updateIdentityStmt, kUpdateIdentitySQL},
      {&c->prepStmt.selectRecordStmt, kSelectRecordSQL},
      {&c->prepStmt.deleteRecordStmt, kDeleteRecordSQL},
      {&c->prepStmt.insertRecordStmt, kInsertRecordSQL},
  };
  for (const auto& [slot, sql] : stmts) {
    sqlite3_stmt* raw = nullptr;
    const int rc = sqlite3_prepare_v3(c->db.get(), sql, -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
    slot->reset(raw);
    if (rc != SQLITE_OK) return sqliteError(c->db.get(), rc, "prepare \"" + std::string(sql) + "\" on " + dbFile);
  }
  c->open = true;
  return c;
}

namespace {

base::Error checkAndCreate(const std::string& dbFile, bool useJournal, std::vector<std::string>* made) {
  auto opened = openHandle(dbFile, openBusyTimeoutMs, made);
  if (!opened.ok()) return inUseIfBusy(opened.error(), dbFile);
  dbHandle db = std::move(*opened);
  sqlite3* raw = db.get();
  auto fail = [&](base::Error err) {
    if (sqlite3_get_autocommit(raw) == 0) execSQL(raw, "ROLLBACK").IgnoreError();
    if ((err.code() & 0xff) == SQLITE_BUSY) return inUseIfBusy(err, dbFile);
    return err.Wrap("create state map " + dbFile);
  };
  // One transaction for the whole schema, so an interrupted creation leaves no half-made state map.
  if (auto err = execSQL(raw, "BEGIN IMMEDIATE"); !err.ok()) return fail(err);
  if (auto err = refuseForeign(raw, dbFile); !err.ok()) {
    if (sqlite3_get_autocommit(raw) == 0) execSQL(raw, "ROLLBACK").IgnoreError();
    return inUseIfBusy(err, dbFile);
  }
  if (auto err = execSQL(raw, kCreateVersionSQL); !err.ok()) return fail(err);
  auto info = readVersion(raw);
  if (!info.ok()) return fail(info.error());
  if (!info->has_value()) {
    for (const char* sql : {kCreateStatemapSQL, kCreateLogqueueSQL, kCreateStatusSQL, kCreateLevelIndexSQL}) {
      if (auto err = execSQL(raw, sql); !err.ok()) return fail(err);
    }
    if (auto err = execSQL(raw, kInsertVersionSQL); !err.ok()) return fail(err);
  }
  if (auto err = execSQL(raw, kCreateRecordSQL); !err.ok()) return fail(err);
  if (auto err = addRecordFolderWalk(raw); !err.ok()) return fail(err);
  // A state map first written by folder walks is looked up by identifier as soon as a journal scan uses it;
  // without the index every look-up would read the whole table.
  if (useJournal) {
    if (auto err = execSQL(raw, kCreateInodeIndexSQL); !err.ok()) return fail(err);
  }
  if (auto err = execSQL(raw, "COMMIT"); !err.ok()) return fail(err);
  return closeHandle(db, "close " + dbFile);
}

}  // namespace

base::Error checkAndCreateDB(const std::string& dbFile, bool useJournal) {
  std::vector<std::string> made;
  base::Error err = checkAndCreate(dbFile, useJournal, &made);
  if (!err.ok()) {
    // A file refused as no state map gets nothing left beside it; the handle is closed by now.
    for (const std::string& path : made) {
      std::error_code ec;
      std::filesystem::remove(base::Utf8Path(path), ec);
    }
  }
  return err;
}

connectionPool::~connectionPool() { close().IgnoreError(); }

void connectionPool::add(std::unique_ptr<connection> c) {
  std::lock_guard<std::mutex> lk(mu_);
  connChan.push_back(c.get());
  connList.push_back(std::move(c));
}

base::Result<connectionPool::lease> connectionPool::getConnection() {
  std::unique_lock<std::mutex> lk(mu_);
  ++waiting_;
  changed_.wait(lk, [&] { return closed_ || !connChan.empty(); });
  --waiting_;
  if (closed_) return base::Error::Closed("state map is closed");
  connection* c = connChan.back();
  connChan.pop_back();
  return lease(this, c);
}

void connectionPool::releaseConnection(connection* c) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    connChan.push_back(c);
  }
  // Both a waiting caller and a waiting close may want to know.
  changed_.notify_all();
}

base::Error connectionPool::close() {
  std::vector<std::unique_ptr<connection>> conns;
  {
    std::unique_lock<std::mutex> lk(mu_);
    if (closed_) return {};
    closed_ = true;
    changed_.notify_all();
    // Never close a handle another thread is using: wait until every lease has come back.
    changed_.wait(lk, [&] { return connChan.size() == connList.size(); });
    connChan.clear();
    conns.swap(connList);
  }
  base::Error last;
  for (auto& c : conns) {
    if (auto err = c->close(); !err.ok()) last = err;
  }
  return last;
}

size_t connectionPool::waiting() const {
  std::lock_guard<std::mutex> lk(mu_);
  return waiting_;
}

base::Result<std::unique_ptr<connectionPool>> createConnPool(const std::string& dbName, int count) {
  if (count < 1) return base::Error::Invalid("state map needs at least one connection, not " + std::to_string(count));
  auto pool = std::make_unique<connectionPool>();
  for (int i = 0; i < count; ++i) {
    auto c = createConnection(dbName);
    if (!c.ok()) return c.error();
    pool->add(std::move(*c));
  }
  return pool;
}

}  // namespace quillon::sqlitesmap
