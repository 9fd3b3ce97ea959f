// The database file, its creation and the connection pool.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/tempdir.h"
#include "pkg/scanner/smap/sqlitesmap/conn.h"
#include "pkg/scanner/smap/sqlitesmap/sqlitesmap.h"
#include "pkg/scanner/smap/sqlitesmap/testutil_test.h"

extern char** environ;

namespace quillon::sqlitesmap {
namespace {

using smaptest::entry;
using smaptest::rawDB;

std::vector<std::string> filesIn(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class SchemaTest : public ::testing::TestWithParam<bool> {};

TEST_P(SchemaTest, NewFileGetsTablesIndexesVersionAndWal) {
  const bool useUSN = GetParam();
  base::TempDir tmp;
  const std::string file = tmp.sub("state.db");
  auto m = InitDB(file, 2, useUSN);
  ASSERT_TRUE(m.ok()) << m.error().message();
  auto info = (*m)->GetInfo();
  ASSERT_TRUE(info.ok() && info->has_value());
  EXPECT_EQ((*info)->Version, "1.0");

  rawDB db(file);
  EXPECT_EQ(db.column("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name"),
            (std::vector<std::string>{"logqueue", "scanrecord", "smapstatus", "smapversion", "statemap"}));
  const std::string cols = "SELECT name || ' ' || type || ' ' || ifnull(dflt_value, '-') || ' ' || pk FROM ";
  EXPECT_EQ(db.column(cols + "pragma_table_info('statemap')"),
            (std::vector<std::string>{"path TEXT - 1", "isdir INTEGER - 0", "mtime INTEGER - 0",
                                      "age INTEGER 9223372036854775807 0", "ino INTEGER - 0", "inohigh INTEGER - 0",
                                      "level INTEGER - 0", "size INTEGER - 0", "mode INTEGER - 0", "aclsum TEXT - 0",
                                      "mdattr INTEGER - 0"}));
  EXPECT_EQ(db.column(cols + "pragma_table_info('logqueue')"),
            (std::vector<std::string>{"path TEXT - 1", "isdir INTEGER - 0", "mtime INTEGER - 0",
                                      "age INTEGER 9223372036854775807 0", "ino INTEGER - 0", "inohigh INTEGER - 0",
                                      "size INTEGER - 0", "mode INTEGER - 0", "aclsum TEXT - 0", "mdattr INTEGER - 0",
                                      "chtype INTEGER - 0"}));
  EXPECT_EQ(db.column(cols + "pragma_table_info('smapstatus')"), (std::vector<std::string>{"status INTEGER - 0"}));
  EXPECT_EQ(db.column(cols + "pragma_table_info('scanrecord')"),
            (std::vector<std::string>{"definition TEXT - 0", "volume TEXT - 0", "identities INTEGER - 0",
                                      "journalid INTEGER - 0", "journalusn INTEGER - 0"}));
  EXPECT_EQ(*(*m)->GetScanRecord(), std::nullopt);  // a new state map pictures nothing yet
  EXPECT_EQ(db.column("SELECT typeof(version) || ' ' || version FROM smapversion"),
            (std::vector<std::string>{"text 1.0"}));
  std::vector<std::string> indexes = {"statemap_level_first"};
  if (useUSN) indexes.push_back("statemap_inode");
  std::sort(indexes.begin(), indexes.end());
  EXPECT_EQ(db.column("SELECT name FROM sqlite_master WHERE type='index' AND name NOT LIKE 'sqlite%' ORDER BY name"),
            indexes);
  EXPECT_EQ(db.column("PRAGMA journal_mode"), (std::vector<std::string>{"wal"}));
  EXPECT_TRUE((*m)->Close().ok());
}

INSTANTIATE_TEST_SUITE_P(FolderAndJournal, SchemaTest, ::testing::Bool());

// Any version row marks the database as initialised, whatever it says: its rows stay. A state map made
// before the scan record existed gets the table at its next open, and one first written by folder walks
// gets the identifier index once a journal scan opens it, which looks entries up by identifier.
TEST(InitDB, ExistingDatabaseKeepsItsRowsAndGetsWhatLaterScansNeed) {
  base::TempDir tmp;
  const std::string file = tmp.sub("state.db");
  {
    auto m = InitDB(file, 1, false);
    ASSERT_TRUE(m.ok()) << m.error().message();
    ASSERT_TRUE((*m)->Update(std::vector{entry("kept")}).ok());
  }
  rawDB(file).exec("UPDATE smapversion SET version = 'something else'");
  rawDB(file).exec("DROP TABLE scanrecord");
  auto m = InitDB(file, 1, true);
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_TRUE((*m)->Get("kept")->has_value());
  EXPECT_EQ(*(*m)->GetScanRecord(), std::nullopt);
  rawDB db(file);
  EXPECT_EQ(db.column("SELECT name FROM sqlite_master WHERE name = 'statemap_inode'"),
            (std::vector<std::string>{"statemap_inode"}));
  EXPECT_EQ(db.column("SELECT version FROM smapversion"), (std::vector<std::string>{"something else"}));
}

TEST(InitDB, EmptyVersionTableCreatesSchemaAndLastVersionRowWins) {
  base::TempDir tmp;
  const std::string file = tmp.sub("state.db");
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
    dbHandle h(raw);
    ASSERT_EQ(sqlite3_exec(raw, "CREATE TABLE smapversion (version TEXT)", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  auto m = InitDB(file, 1, true);
  ASSERT_TRUE(m.ok()) << m.error().message();
  rawDB db(file);
  EXPECT_EQ(db.column("SELECT count(*) FROM sqlite_master WHERE name IN ('statemap', 'logqueue', 'smapstatus', "
                      "'statemap_level_first', 'statemap_inode')"),
            (std::vector<std::string>{"5"}));
  db.exec("INSERT INTO smapversion VALUES('2.5')");
  auto info = (*m)->GetInfo();
  ASSERT_TRUE(info.ok() && info->has_value());
  EXPECT_EQ((*info)->Version, "2.5");
}

TEST(InitDB, BadLocationsAndForeignFilesAreRefusedUntouched) {
  base::TempDir tmp;
  const std::string text = std::string(2000, 'x');
  std::filesystem::create_directory(tmp.path() / "adir");
  {
    std::ofstream(tmp.path() / "notes.txt") << text;
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open((tmp.sub("foreign.db")).c_str(), &raw), SQLITE_OK);
    dbHandle h(raw);
    ASSERT_EQ(sqlite3_exec(raw, "CREATE TABLE customers (name TEXT); INSERT INTO customers VALUES('x')", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    sqlite3* raw2 = nullptr;
    ASSERT_EQ(sqlite3_open((tmp.sub("versioned.db")).c_str(), &raw2), SQLITE_OK);
    dbHandle h2(raw2);
    ASSERT_EQ(sqlite3_exec(raw2, "CREATE TABLE smapversion (version TEXT); INSERT INTO smapversion VALUES('1.0')",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
  const auto before = filesIn(tmp.path());
  struct Case {
    std::string path;
    int nConn;
    base::ErrorKind kind;
    std::string message;
  } cases[] = {
      {tmp.sub("notes.txt"), 2, base::ErrorKind::kInvalid, "file is not a database"},
      {tmp.sub("foreign.db"), 2, base::ErrorKind::kInvalid, "not a state map"},
      {tmp.sub("versioned.db"), 2, base::ErrorKind::kOther, "no such table: statemap"},
      {tmp.sub("missing/state.db"), 2, base::ErrorKind::kOther, "unable to open database file"},
      {tmp.sub("adir"), 2, base::ErrorKind::kOther, "unable to open database file"},
      {"", 2, base::ErrorKind::kInvalid, "empty"},
      {tmp.sub("new.db"), 0, base::ErrorKind::kInvalid, "at least one connection"},
  };
  for (const auto& c : cases) {
    auto m = InitDB(c.path, c.nConn, false);
    ASSERT_FALSE(m.ok()) << c.path;
    EXPECT_EQ(m.error().kind(), c.kind) << c.path << ": " << m.error().message();
    EXPECT_NE(m.error().message().find(c.message), std::string::npos) << m.error().message();
  }
  // SQLite's -wal/-shm files come and go with a handle; nothing else may stay behind.
  EXPECT_EQ(filesIn(tmp.path()), before);
  std::ifstream in(tmp.path() / "notes.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text);
  EXPECT_EQ(rawDB(tmp.sub("foreign.db")).column("SELECT name FROM sqlite_master"),
            (std::vector<std::string>{"customers"}));
}

TEST(InitDB, ReadOnlyFolderIsAnError) {
  if (geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  base::TempDir tmp;
  std::filesystem::create_directory(tmp.path() / "ro");
  std::filesystem::permissions(tmp.path() / "ro", std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  auto m = InitDB(tmp.sub("ro/state.db"), 1, false);
  ASSERT_FALSE(m.ok());
  EXPECT_TRUE(filesIn(tmp.path() / "ro").empty());
}

TEST(InitDB, UriLikeNamesArePlainFiles) {
  base::TempDir tmp;
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(tmp.path());
  for (const std::string name : {"file:state.db?mode=memory", ":memory:"}) {
    {
      auto m = InitDB(name, 1, false);
      ASSERT_TRUE(m.ok()) << m.error().message();
      ASSERT_TRUE((*m)->Update(std::vector{entry("survives")}).ok());
    }
    EXPECT_TRUE(std::filesystem::exists(tmp.path() / name)) << name;
    auto again = InitDB(name, 1, false);
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE((*again)->Get("survives")->has_value()) << name;
  }
  std::filesystem::current_path(cwd);
}

// Another process that holds the state map at file (see testholder.cpp for the modes) until this goes.
class otherProcess {
 public:
  otherProcess(const std::string& file, const std::string& mode) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::string bin = HOLDER_BIN;
    std::vector<char*> argv = {bin.data(), const_cast<char*>(file.c_str()), const_cast<char*>(mode.c_str()), nullptr};
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    stdinFd = in[1];
    std::string said;
    char buf[64];
    for (ssize_t n; said.find('\n') == std::string::npos && (n = read(out[0], buf, sizeof buf)) > 0;) {
      said.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    ready = said == "ready\n";
  }
  ~otherProcess() { static_cast<void>(exitCode()); }
  // Lets go of the state map and waits for the process to end.
  int exitCode() {
    if (stdinFd >= 0) close(stdinFd);
    stdinFd = -1;
    if (pid > 0) {
      int status = 0;
      if (waitpid(pid, &status, 0) == pid) code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      pid = -1;
    }
    return code;
  }

  bool ready = false;

 private:
  pid_t pid = -1;
  int stdinFd = -1;
  int code = -1;
};

TEST(InitDB, AStateMapAnotherProcessHoldsIsReportedAtOnce) {
  base::TempDir tmp;
  const std::string file = tmp.sub("state.db");
  {
    auto m = InitDB(file, 1, false);
    ASSERT_TRUE(m.ok()) << m.error().message();
    ASSERT_TRUE((*m)->Update(std::vector{entry("kept")}).ok());
    ASSERT_TRUE((*m)->Close().ok());
  }
  // A second scan of the same file set, a program in a write transaction, one in SQLite's exclusive mode.
  for (const std::string mode : {"map", "write", "exclusive"}) {
    SCOPED_TRACE(mode);
    {
      otherProcess other(file, mode);
      ASSERT_TRUE(other.ready);
      auto m = InitDB(file, 2, false);
      ASSERT_FALSE(m.ok());
      EXPECT_EQ(m.error().message().rfind("state map " + file + " is in use by another process (", 0), 0u)
          << m.error().message();
    }
    // Once it has let go the state map opens as before, also twice in this process.
    auto a = InitDB(file, 1, false);
    ASSERT_TRUE(a.ok()) << a.error().message();
    auto b = InitDB(file, 1, false);
    ASSERT_TRUE(b.ok()) << b.error().message();
    EXPECT_TRUE((*b)->Get("kept")->has_value());
  }
}

TEST(InitDB, AnOpenStateMapKeepsOtherProcessesOutUntilClosed) {
  base::TempDir tmp;
  const std::string file = tmp.sub("state.db");
  auto a = InitDB(file, 1, false);
  ASSERT_TRUE(a.ok()) << a.error().message();
  auto b = InitDB(file, 1, false);
  ASSERT_TRUE(b.ok()) << b.error().message();
  {
    otherProcess other(file, "map");
    EXPECT_FALSE(other.ready);
    EXPECT_EQ(other.exitCode(), 1);
  }
  // Held while any open of this process lasts: closing one of two changes nothing.
  ASSERT_TRUE((*a)->Close().ok());
  {
    otherProcess other(file, "map");
    EXPECT_FALSE(other.ready);
  }
  ASSERT_TRUE((*b)->Close().ok());
  otherProcess other(file, "map");
  EXPECT_TRUE(other.ready);
  EXPECT_EQ(other.exitCode(), 0);
}

struct PoolTest : ::testing::Test {
  void SetUp() override {
    ASSERT_TRUE(checkAndCreateDB(file, false).ok());
    auto p = createConnPool(file, 2);
    ASSERT_TRUE(p.ok()) << p.error().message();
    pool = std::move(*p);
  }
  static void waitForWaiters(const connectionPool& p, size_t n) {
    while (p.waiting() != n) std::this_thread::yield();
  }
  base::TempDir tmp;
  std::string file = tmp.sub("state.db");
  std::unique_ptr<connectionPool> pool;
};

TEST_F(PoolTest, ThirdCallerWaitsForOneOfTwoConnections) {
  std::optional<base::Result<connectionPool::lease>> a(pool->getConnection());
  auto b = pool->getConnection();
  ASSERT_TRUE(a->ok() && b.ok());
  std::atomic<bool> got{false};
  std::thread third([&] {
    auto c = pool->getConnection();
    ASSERT_TRUE(c.ok());
    EXPECT_TRUE((*c)->get("x").ok());
    got = true;
  });
  waitForWaiters(*pool, 1);
  EXPECT_FALSE(got.load());
  a.reset();  // gives the connection back
  third.join();
  EXPECT_TRUE(got.load());
}

TEST_F(PoolTest, CloseFailsWaitersAndWaitsForConnectionsInUse) {
  auto a = pool->getConnection();
  auto b = pool->getConnection();
  ASSERT_TRUE(a.ok() && b.ok());
  std::thread waiter([&] {
    auto c = pool->getConnection();
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().kind(), base::ErrorKind::kClosed);
  });
  waitForWaiters(*pool, 1);
  base::Error closeErr = base::Error::Other("not returned");
  std::thread closer([&] { closeErr = pool->close(); });
  waiter.join();  // failed because the close began
  // The close has begun, yet the connections in use are still open and work.
  EXPECT_TRUE((*a)->get("x").ok());
  EXPECT_TRUE((*b)->getInfo().ok());
  { auto gone = std::move(a); }
  { auto gone = std::move(b); }
  closer.join();
  EXPECT_TRUE(closeErr.ok()) << closeErr.message();
  EXPECT_EQ(pool->getConnection().error().kind(), base::ErrorKind::kClosed);
  EXPECT_TRUE(pool->close().ok());
}

TEST_F(PoolTest, CloseClosesEveryConnectionAndReportsAFailure) {
  // A statement left on a handle makes SQLite refuse to close it.
  sqlite3_stmt* stray = nullptr;
  {
    auto a = pool->getConnection();
    ASSERT_TRUE(a.ok());
    ASSERT_EQ(sqlite3_prepare_v2((*a)->db.get(), "SELECT 1", -1, &stray, nullptr), SQLITE_OK);
  }
  base::Error err = pool->close();
  EXPECT_FALSE(err.ok());
  EXPECT_NE(err.message().find("unfinalized statements"), std::string::npos) << err.message();
  EXPECT_TRUE(pool->close().ok());
  // The refused handle goes with its last statement (the leak checker sees the rest).
  sqlite3_finalize(stray);
}

}  // namespace
}  // namespace quillon::sqlitesmap
