// Small owners and helpers around SQLite's C API, shared by the files of this package.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/error.h"

namespace quillon::sqlitesmap {

// close_v2 rather than close: a handle whose statements are still alive is released as soon as they go,
// so no way out leaks it.
struct dbCloser {
  void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
using dbHandle = std::unique_ptr<sqlite3, dbCloser>;

struct stmtFinalizer {
  void operator()(sqlite3_stmt* s) const noexcept { sqlite3_finalize(s); }
};
using stmtHandle = std::unique_ptr<sqlite3_stmt, stmtFinalizer>;

// Resets a statement and drops its bindings on every way out, so a pooled connection never keeps a read
// snapshot open or a borrowed pointer to the caller's text.
class stmtScope {
 public:
  explicit stmtScope(sqlite3_stmt* s) noexcept : s_(s) {}
  ~stmtScope() {
    if (s_ == nullptr) return;
    sqlite3_reset(s_);  // repeats the last step's error, which the step already reported
    sqlite3_clear_bindings(s_);
  }
  stmtScope(stmtScope&& o) noexcept : s_(o.s_) { o.s_ = nullptr; }
  stmtScope(const stmtScope&) = delete;
  stmtScope& operator=(const stmtScope&) = delete;
  stmtScope& operator=(stmtScope&&) = delete;
  sqlite3_stmt* get() const noexcept { return s_; }

 private:
  sqlite3_stmt* s_;
};

// SQLite's message for rc on db (db may be null), as "<what>: <message>", with the extended code kept.
base::Error sqliteError(sqlite3* db, int rc, std::string_view what);

// Runs SQL text that takes no parameters (schema, pragmas, transaction control).
base::Error execSQL(sqlite3* db, const char* sql);

// A digest bound as a BLOB; empty binds a zero-length BLOB, never NULL.
struct blobArg {
  std::string_view bytes;
};

inline int bindOne(sqlite3_stmt* s, int i, int64_t v) { return sqlite3_bind_int64(s, i, v); }
inline int bindOne(sqlite3_stmt* s, int i, std::string_view v) {
  // The text stays alive until the statement is reset (stmtScope), so SQLite need not copy it.
  return sqlite3_bind_text64(s, i, v.empty() ? "" : v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8);
}
inline int bindOne(sqlite3_stmt* s, int i, blobArg v) {
  return sqlite3_bind_blob64(s, i, v.bytes.empty() ? "" : v.bytes.data(), v.bytes.size(), SQLITE_STATIC);
}

// Binds the arguments to parameters 1, 2, ... in order; the first failing code, or SQLITE_OK.
template <typename... Args>
int bindAll(sqlite3_stmt* s, const Args&... args) {
  int i = 0;
  int rc = SQLITE_OK;
  ((rc = (rc == SQLITE_OK ? bindOne(s, ++i, args) : rc)), ...);
  return rc;
}

}  // namespace quillon::sqlitesmap
