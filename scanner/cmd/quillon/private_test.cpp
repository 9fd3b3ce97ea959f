// Who can open what the scanner writes, on real files: the state map with SQLite's files beside it and its
// lock file, a results file, the log with its rotated and compressed copies, and the folders made for the
// log. Each holds paths of the volume, so each is private to the process's user from its creation, even
// where the defaults would let everyone in.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "base/fspath.h"
#include "base/tempdir.h"
#include "logger/level/level.h"
#include "logger/level/rotating_writer.h"
#include "pkg/scanner/smap/sqlitesmap/sqlitesmap.h"
#include "scanner/cmd/quillon/private_testutil.h"
#include "scanner/cmd/quillon/standalone.h"

namespace quillon::cmd {
namespace {

namespace fs = std::filesystem;

// The files in dir whose names end in suffix.
std::vector<std::string> endingIn(const fs::path& dir, const std::string& suffix) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = base::PathUtf8(e.path().filename());
    if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      out.push_back(base::PathUtf8(e.path()));
    }
  }
  return out;
}

std::string readAll(const std::string& path) {
  std::ifstream in(base::Utf8Path(path), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(PrivateFiles, EverythingTheScannerWritesIsPrivateFromItsCreation) {
  privatetest::permissiveDefaults defaults;
  base::TempDir tmp;
  // A file made open and tightened later would be reported here: private from the start means no such line.
  auto scanLog = std::make_shared<level::FileLogger>();
  scanLog->SetLogfile(tmp.sub("test.log"));
  level::SetLogger(scanLog);

  // The state map after a real write, still open: SQLite's WAL and shared-memory files are in use.
  const std::string db = tmp.sub("state.db");
  auto m = sqlitesmap::InitDB(db, 2, false);
  ASSERT_TRUE(m.ok()) << m.error().message();
  smap::Entry e;
  e.Path = "a\\b.txt";
  e.Size = 5;
  e.Mode = 0100644;
  ASSERT_TRUE((*m)->Update(std::vector{e}).ok());

  std::string results;
  auto file = CreateRunResultsFile(tmp.sub("results"), LocalTime(0), &results);
  ASSERT_TRUE(file.ok()) << file.error().message();
  ASSERT_TRUE((*file)->Write("ChangeType: Added, Path: a\\b.txt\n").ok());

  // A log in folders that do not exist yet, rotated once; another one whose rotated copies are compressed.
  level::RotatingWriter log;
  log.SetFilename(tmp.sub("logs/quillon/scan.log"));
  ASSERT_TRUE(log.Write("first\n").ok());
  ASSERT_TRUE(log.Rotate().ok());
  ASSERT_TRUE(log.Write("second\n").ok());
  level::RotatingWriter packed;
  packed.SetFilename(tmp.sub("logs/packed.log"));
  packed.SetCompress(true);
  ASSERT_TRUE(packed.Write(std::string(5000, 'p') + "\n").ok());
  ASSERT_TRUE(packed.Rotate().ok());
  const auto rotated = endingIn(tmp.path() / "logs" / "quillon", ".log");
  const auto compressed = endingIn(tmp.path() / "logs", ".log.gz");
  ASSERT_EQ(rotated.size(), 2u);  // scan.log and its rotated copy
  ASSERT_EQ(compressed.size(), 1u);

  struct kind {
    std::string what;
    std::string path;
    bool folder = false;
  };
  std::vector<kind> kinds = {
      {"state map database", db},
      {"state map WAL", db + "-wal"},
      {"state map shared memory", db + "-shm"},
      {"state map lock file", db + "-lock"},
      {"results file", results},
      {"log file", tmp.sub("logs/quillon/scan.log")},
      {"compressed rotated log", compressed[0]},
      {"folder made for a log", tmp.sub("logs/quillon"), true},
      {"its parent, made too", tmp.sub("logs"), true},
  };
  for (const std::string& r : rotated) {
    if (r != tmp.sub("logs/quillon/scan.log")) kinds.push_back({"rotated log", r});
  }
  ASSERT_EQ(kinds.size(), 10u);
  for (const kind& k : kinds) {
    EXPECT_EQ(privatetest::openToOthers(k.path, k.folder), "") << k.what << " " << k.path;
  }
  ASSERT_TRUE((*m)->Close().ok());
  ASSERT_TRUE(log.Close().ok());
  ASSERT_TRUE(packed.Close().ok());
  level::SetLogger(nullptr);
  ASSERT_TRUE(scanLog->Close().ok());
  EXPECT_EQ(readAll(tmp.sub("test.log")).find("private"), std::string::npos) << readAll(tmp.sub("test.log"));
}

// A state map whose files an earlier version made with the defaults: once a scan holds it they are private,
// and it serves as before.
TEST(PrivateFiles, AStateMapOthersCouldOpenIsMadePrivateOnceHeld) {
  base::TempDir tmp;
  const std::string db = tmp.sub("state.db");
  smap::Entry e;
  e.Path = "kept";
  {
    auto m = sqlitesmap::InitDB(db, 1, false);
    ASSERT_TRUE(m.ok()) << m.error().message();
    ASSERT_TRUE((*m)->Update(std::vector{e}).ok());
    ASSERT_TRUE((*m)->Close().ok());
  }
  // Whichever of SQLite's files outlive the state map's close (on Windows the WAL and shared-memory files).
  std::vector<std::string> existing;
  for (const std::string& p : {db, db + "-wal", db + "-shm", db + "-lock"}) {
    if (!fs::exists(base::Utf8Path(p))) continue;
    privatetest::openToEveryone(p);
    ASSERT_NE(privatetest::openToOthers(p, false), "") << p;
    existing.push_back(p);
  }
  ASSERT_GE(existing.size(), 2u);  // the database and its lock file at least
  auto m = sqlitesmap::InitDB(db, 1, false);
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_TRUE((*m)->Get("kept")->has_value());
  for (const std::string& p : existing) EXPECT_EQ(privatetest::openToOthers(p, false), "") << p;
  ASSERT_TRUE((*m)->Close().ok());
}

}  // namespace
}  // namespace quillon::cmd
