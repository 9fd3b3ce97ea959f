// Helpers shared by the tests of this package: a raw SQLite handle to inspect or tamper with a database
// behind the state map's back, and entry builders.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "pkg/scanner/smap/smap.h"
#include "pkg/scanner/smap/sqlitesmap/sqlite.h"

namespace quillon::sqlitesmap::smaptest {

class rawDB {
 public:
  explicit rawDB(const std::string& file) {
    sqlite3* raw = nullptr;
    EXPECT_EQ(sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK) << file;
    db_.reset(raw);
    sqlite3_busy_timeout(raw, 60'000);
  }
  sqlite3* get() const { return db_.get(); }
  void exec(const std::string& sql) const {
    char* msg = nullptr;
    ASSERT_EQ(sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, &msg), SQLITE_OK) << sql << ": " << msg;
  }
  // The first column of every row, as text ("NULL" for NULL).
  std::vector<std::string> column(const std::string& sql) const {
    std::vector<std::string> out;
    sqlite3_stmt* raw = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_.get(), sql.c_str(), -1, &raw, nullptr), SQLITE_OK) << sql;
    stmtHandle s(raw);
    while (raw != nullptr && sqlite3_step(raw) == SQLITE_ROW) {
      const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(raw, 0));
      out.emplace_back(t == nullptr ? "NULL" : std::string(t, sqlite3_column_bytes(raw, 0)));
    }
    return out;
  }

 private:
  dbHandle db_;
};

inline smap::Entry entry(std::string path, bool dir = false, int64_t mtime = 100) {
  smap::Entry e;
  e.Path = std::move(path);
  e.IsDir = dir;
  e.MTime = mtime;
  e.Size = dir ? 0 : 42;
  e.Mode = dir ? 040755u : 0100644u;
  e.INo = 7;
  e.INoHigh = 1;
  e.ACLSum = std::string(20, '\x5a');
  e.Mdattr = dir ? 0x10u : 0x20u;
  return e;
}

}  // namespace quillon::sqlitesmap::smaptest
