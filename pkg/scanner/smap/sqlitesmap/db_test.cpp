// The database file, its creation and the connection pool.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "base/tempdir.h"
#include "logger/level/level.h"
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
                                      "journalid INTEGER - 0", "journalusn INTEGER - 0", "folderwalkat INTEGER 0 0"}));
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

// A record of the table's first form, without the time of the last folder walk, is kept with that time
// unknown, and the time is kept from then on.
TEST(InitDB, RecordOfTheFirstFormGetsTheFolderWalkTime) {
  base::TempDir tmp;
  const std::string file = tmp.sub("state.db");
  {
    auto m = InitDB(file, 1, false);
    ASSERT_TRUE(m.ok()) << m.error().message();
    ASSERT_TRUE((*m)->Close().ok());
  }
  rawDB(file).exec("DROP TABLE scanrecord");
  rawDB(file).exec("CREATE TABLE scanrecord (definition TEXT, volume TEXT, identities INTEGER, journalid INTEGER, "
                   "journalusn INTEGER)");
  rawDB(file).exec("INSERT INTO scanrecord VALUES('def', 'vol', 1, 7, 99)");
  auto m = InitDB(file, 1, true);
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(*(*m)->GetScanRecord(), (smap::ScanRecord{"def", "vol", true, 7, 99, 0}));
  ASSERT_TRUE((*m)->PutScanRecord(smap::ScanRecord{"def", "vol", true, 7, 120, 1'800'000'000}).ok());
  EXPECT_EQ(*(*m)->GetScanRecord(), (smap::ScanRecord{"def", "vol", true, 7, 120, 1'800'000'000}));
  EXPECT_TRUE((*m)->Close().ok());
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
      {tmp.sub("missing/state.db"), 2, base::ErrorKind::kNotFound,
       "open state map: create " + tmp.sub("missing/state.db") + ": "},
      {tmp.sub("adir"), 2, base::ErrorKind::kOther, "unable to open database file"},
      {"", 2, base::ErrorKind::kInvalid, "names no file"},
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

// SQLite reads these names as no file at all (in memory, a URI with options); nothing may land anywhere for
// them, while a plain relative name is a file in the working folder like any other.
TEST(InitDB, NamesOfNoFileAreRefusedAndRelativePathsAreFiles) {
  base::TempDir tmp;
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(tmp.path());
  struct Case {
    std::string name;
    std::string why;
  } cases[] = {
      {":memory:", "SQLite keeps that database in memory"},
      {"", ""},
      {"file:state.db", "as a URI"},
      {"file:state.db?mode=memory", "as a URI"},
      {std::string("state.db\0x", 10), ""},
  };
  for (const auto& c : cases) {
    auto m = InitDB(c.name, 1, false);
    ASSERT_FALSE(m.ok()) << c.name;
    EXPECT_EQ(m.error().kind(), base::ErrorKind::kInvalid);
    EXPECT_EQ(m.error().message().rfind("state map path \"" + c.name + "\" ", 0), 0u) << m.error().message();
    EXPECT_NE(m.error().message().find(c.why), std::string::npos) << m.error().message();
  }
  EXPECT_TRUE(filesIn(tmp.path()).empty());
  {
    auto m = InitDB("state.db", 1, false);
    ASSERT_TRUE(m.ok()) << m.error().message();
    ASSERT_TRUE((*m)->Update(std::vector{entry("survives")}).ok());
  }
  EXPECT_TRUE(std::filesystem::is_regular_file(tmp.path() / "state.db"));
  auto again = InitDB("state.db", 1, false);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE((*again)->Get("survives")->has_value());
  std::filesystem::current_path(cwd);
}

// True when this process could take an exclusive lock on path just now (and gave it back).
bool lockable(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool taken = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return taken;
}

// Whoever can put something at <db>-lock must not get this process to lock, create or change a file of their
// choosing: a link there is never followed, whether its target exists or not, and a folder is no lock file.
TEST(InitDB, WhatIsNoLockFileAtTheLockPathIsRefusedUntouched) {
  base::TempDir tmp;
  const std::string file = tmp.sub("state.db");
  const std::string lock = file + "-lock";
  const std::string victim = tmp.sub("victim");
  std::ofstream(victim) << "someone else's";
  ::chmod(victim.c_str(), 0644);
  struct Case {
    std::string what;
    std::function<void()> plant;
    std::string refusal;
  } cases[] = {
      {"a link to a file", [&] { std::filesystem::create_symlink(victim, lock); },
       "is a symbolic link, which is never followed"},
      {"a dangling link", [&] { std::filesystem::create_symlink(tmp.sub("made-by-root"), lock); },
       "is a symbolic link, which is never followed"},
      {"a folder", [&] { std::filesystem::create_directory(lock); }, "is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.plant();
    auto m = InitDB(file, 1, false);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().kind(), base::ErrorKind::kInvalid);
    EXPECT_EQ(m.error().message(), "state map " + file + " cannot be locked: " + lock + " " + c.refusal +
                                       "; remove it and start the scan again");
    struct stat st {};
    ASSERT_EQ(::stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_TRUE(lockable(victim));
    EXPECT_FALSE(std::filesystem::exists(tmp.sub("made-by-root")));
    // Without it in the way the state map opens, and its own lock file is left for the next case to replace.
    std::filesystem::remove(lock);
    {
      auto again = InitDB(file, 1, false);
      EXPECT_TRUE(again.ok()) << again.error().message();
    }
    std::filesystem::remove(lock);
  }
  std::ifstream in(victim);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "someone else's");
}

TEST(InitDB, ALockFileOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a file to another user (65534) takes root";
  base::TempDir tmp;
  const std::string file = tmp.sub("state.db");
  const std::string lock = file + "-lock";
  std::ofstream(lock).flush();
  ASSERT_EQ(::chmod(lock.c_str(), 0666), 0);
  ASSERT_EQ(::chown(lock.c_str(), 65534, 65534), 0);
  auto m = InitDB(file, 1, false);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().kind(), base::ErrorKind::kAccessDenied);
  EXPECT_EQ(m.error().message(), "state map " + file + " cannot be locked: " + lock +
                                     " belongs to another user (uid 65534); remove it and start the scan again");
  struct stat st {};
  ASSERT_EQ(::stat(lock.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0666u);  // not ours to change
  EXPECT_TRUE(lockable(lock));
}

// State maps of earlier versions were made with the default mode: once this process holds one, its files
// and its lock file are made private, each with a warning in the log, and the state map works as before.
TEST(InitDB, AStateMapOthersCouldReadIsMadePrivateOnceHeld) {
  base::TempDir tmp;
  const std::string file = tmp.sub("state.db");
  {
    auto m = InitDB(file, 1, false);
    ASSERT_TRUE(m.ok()) << m.error().message();
    ASSERT_TRUE((*m)->Update(std::vector{entry("kept")}).ok());
  }
  // Another program keeps it open, so SQLite's -wal and -shm files stay.
  rawDB other(file);
  other.exec("INSERT INTO smapstatus VALUES(1)");
  const std::vector<std::string> paths = {file, file + "-wal", file + "-shm", file + "-lock"};
  for (const auto& p : paths) ASSERT_EQ(::chmod(p.c_str(), 0644), 0) << p;
  auto log = std::make_shared<level::FileLogger>();
  log->SetLogfile(tmp.sub("scan.log"));
  level::SetLogger(log);
  auto m = InitDB(file, 1, false);
  level::SetLogger(nullptr);
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_TRUE((*m)->Get("kept")->has_value());
  ASSERT_TRUE(log->Close().ok());
  std::ifstream in(tmp.path() / "scan.log");
  const std::string logged((std::istreambuf_iterator<char>(in)), {});
  for (const auto& p : paths) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << p;
    EXPECT_NE(logged.find("File=" + p + "\n"), std::string::npos) << p << "\n" << logged;
  }
  EXPECT_NE(logged.find("Made a state map file private: other users could read it"), std::string::npos) << logged;
  EXPECT_NE(logged.find("Made the state map's lock file private: other users could open it"), std::string::npos)
      << logged;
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
