/*
 * Turns SQLite result codes into the package's errors and runs SQL text without parameters. A
 * failure in execSQL goes through sqliteError with the SQL itself as the prefix, so the message
 * names the statement that failed.
 */
#include "pkg/scanner/smap/sqlitesmap/sqlite.h"

#include <string>

namespace quillon::sqlitesmap {

base::Error sqliteError(sqlite3* db, int rc, std::string_view what) {
  // The handle's message belongs to the call that just failed; without a handle only the code is known.
  const char* msg = (db != nullptr && sqlite3_errcode(db) != SQLITE_OK) ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  base::ErrorKind kind = base::ErrorKind::kOther;
  // The low byte of an extended code is its primary code: SQLITE_IOERR_READ (266) gives
  // SQLITE_IOERR (10). The returned error still carries the full rc.
  switch (rc & 0xff) {
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
      kind = base::ErrorKind::kAccessDenied;
      break;
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
    case SQLITE_MISMATCH:
    case SQLITE_TOOBIG:
    case SQLITE_RANGE:
      kind = base::ErrorKind::kInvalid;
      break;
    case SQLITE_IOERR:
    case SQLITE_FULL:
      kind = base::ErrorKind::kIO;
      break;
    case SQLITE_MISUSE:
      kind = base::ErrorKind::kInternal;
      break;
    default:
      break;
  }
  std::string text(what);
  text += ": ";
  text += msg;
  return base::Error(kind, std::move(text), rc);
}

base::Error execSQL(sqlite3* db, const char* sql) {
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return sqliteError(db, rc, sql);
  return {};
}

}  // namespace quillon::sqlitesmap
