// Holds a state map, or a SQLite lock on one, in a process of its own, for the tests of a state map that
// another process holds. argv[1]: the database; argv[2]: what to hold: "map" (the state map open, as a
// second scan would), "write" (a write transaction), "exclusive" (SQLite's exclusive locking mode after a
// write). Prints "ready" once it holds it and lets go when its standard input closes; exits 1 when it
// cannot take what it was asked to.
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "pkg/scanner/smap/sqlitesmap/sqlitesmap.h"

namespace {

void waitForStdinToClose() {
  char buf[64];
  while (::read(0, buf, sizeof buf) > 0) {
  }
}

int holdLock(const std::string& file, const char* sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) return 1;
  char* msg = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    std::fprintf(stderr, "%s\n", msg != nullptr ? msg : "exec failed");
    sqlite3_free(msg);
    sqlite3_close(db);
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  waitForStdinToClose();
  sqlite3_close(db);  // a transaction still open is rolled back
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string file = argv[1];
  const std::string mode = argv[2];
  if (mode == "map") {
    auto m = quillon::sqlitesmap::InitDB(file, 1, false);
    if (!m.ok()) {
      std::fprintf(stderr, "%s\n", m.error().message().c_str());
      return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    waitForStdinToClose();
    return (*m)->Close().ok() ? 0 : 1;
  }
  if (mode == "write") return holdLock(file, "BEGIN IMMEDIATE; INSERT INTO smapstatus VALUES(1)");
  if (mode == "exclusive") {
    return holdLock(file, "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; INSERT INTO smapstatus VALUES(1); COMMIT");
  }
  return 2;
}
