// A state map whose database file is moved, removed or overwritten while it is open, on real files: SQLite
// itself goes on as if nothing happened.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/tempdir.h"
#include "pkg/scanner/smap/sqlitesmap/sqlitesmap.h"
#include "pkg/scanner/smap/sqlitesmap/testutil_test.h"
#include "pkg/scanner/smap/sqlitesmap/watch.h"

namespace quillon::sqlitesmap {
namespace {

namespace stdfs = std::filesystem;
using smaptest::entry;
using smaptest::rawDB;

// Replaces the contents of path in place (the same file, as cp or a program writing it does) with bytes.
void overwrite(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  ASSERT_TRUE(out.flush()) << path;
}

std::string readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A closed state map of n rows at path.
void makeStateMap(const std::string& path, int n) {
  auto m = InitDB(path, 1, false);
  ASSERT_TRUE(m.ok()) << m.error().message();
  std::vector<smap::Entry> rows;
  for (int i = 0; i < n; i++) rows.push_back(entry("other" + std::to_string(i)));
  ASSERT_TRUE((*m)->Update(rows).ok());
  ASSERT_TRUE((*m)->Close().ok());
}

struct folder {
  base::TempDir tmp{"smapwatch"};
  std::string dir = tmp.sub("maps");
  std::string file = dir + "/state.db";
  folder() { stdfs::create_directory(dir); }
};

// What happens to the database file, and where the rows committed before it are found afterwards, once the
// state map is closed (empty: nowhere, they went with it or the file was overwritten).
struct change {
  const char* name;
  std::function<void(const folder&)> apply;
  std::function<std::string(const folder&)> keptIn;
  bool overwritten;
};

std::vector<change> changes() {
  auto nowhere = [](const folder&) { return std::string(); };
  return {
      {"database file removed", [](const folder& f) { stdfs::remove(f.file); }, nowhere, false},
      // SQLite does not checkpoint into a file that moved: the rows not yet in it stay in the write-ahead log
      // under the old name, and are there again once the file is put back.
      {"database file renamed", [](const folder& f) { stdfs::rename(f.file, f.dir + "/moved.db"); },
       [](const folder& f) {
         stdfs::rename(f.dir + "/moved.db", f.file);
         return f.file;
       },
       false},
      {"its folder removed", [](const folder& f) { stdfs::remove_all(f.dir); }, nowhere, false},
      {"its folder renamed", [](const folder& f) { stdfs::rename(f.dir, f.dir + "-moved"); },
       [](const folder& f) { return f.dir + "-moved/state.db"; }, false},
      {"another state map moved into its place",
       [](const folder& f) {
         makeStateMap(f.tmp.sub("other.db"), 3);
         stdfs::rename(f.tmp.sub("other.db"), f.file);
       },
       nowhere, false},
      {"overwritten in place with other bytes",
       [](const folder& f) {
         std::mt19937 rnd(7);
         std::string noise(3 * 4096 + 100, '\0');
         for (char& c : noise) c = static_cast<char>(rnd());
         overwrite(f.file, noise);
       },
       nowhere, true},
      // Of another size than this one, so that the change shows whatever the file system's clock resolves.
      {"another state map copied over it",
       [](const folder& f) {
         makeStateMap(f.tmp.sub("other.db"), 500);
         overwrite(f.file, readBytes(f.tmp.sub("other.db")));
       },
       nowhere, true},
  };
}

struct writeOp {
  const char* name;
  std::function<base::Error(smap::SMap&)> run;
};

std::vector<writeOp> writes() {
  const std::vector<smap::Entry> rows = {entry("n1"), entry("n2")};
  const std::vector<std::string> paths = {"k1"};
  return {
      {"Update", [rows](smap::SMap& m) { return m.Update(rows); }},
      {"Commit",
       [rows, paths](smap::SMap& m) {
         bool inDeletion = false;
         return m.Commit(paths, rows, &inDeletion);
       }},
      {"UpdateAge", [rows](smap::SMap& m) { return m.UpdateAge(rows); }},
      {"InsertTLog", [rows](smap::SMap& m) { return m.InsertTLog(rows); }},
      {"Delete", [paths](smap::SMap& m) { return m.Delete(paths, true); }},
  };
}

// Every kind of write transaction fails once the file is not the one the state map wrote, and so does each
// one after it; what was committed before stays where the file went.
TEST(StateMapWatch, WritesFailOnceTheDatabaseFileWasMovedRemovedOrOverwritten) {
  for (const change& c : changes()) {
    for (const writeOp& w : writes()) {
      SCOPED_TRACE(std::string(c.name) + ", then " + w.name);
      folder f;
      auto m = InitDB(f.file, 2, false);
      ASSERT_TRUE(m.ok()) << m.error().message();
      const std::vector<smap::Entry> kept = {entry("k1"), entry("k2", true)};
      ASSERT_TRUE((*m)->Update(kept).ok());

      c.apply(f);
      const std::string want = "state map " + f.file +
                               (c.overwritten ? " was changed by another program while the scan ran"
                                              : " was moved or removed while the scan ran");
      EXPECT_EQ(w.run(**m).message(), want);
      EXPECT_EQ((*m)->Update(kept).message(), want) << "a later write";
      (*m)->Close().IgnoreError();  // closing a map whose file went may fail; the writes said so already

      if (const std::string at = c.keptIn(f); !at.empty()) {
        EXPECT_EQ(rawDB(at).column("SELECT path FROM statemap ORDER BY path"), (std::vector<std::string>{"k1", "k2"}));
      }
    }
  }
}

// A write transaction during which the file went is one whose rows went nowhere.
TEST(StateMapWatch, AFileThatWentDuringAWriteFailsItsEnd) {
  for (const bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "another file moved into its place" : "removed");
    folder f;
    makeStateMap(f.file, 1);
    auto watch = dbWatch::Start(f.file);
    ASSERT_TRUE(watch.ok()) << watch.error().message();
    rawDB db(f.file);
    ASSERT_EQ(db.column("SELECT count(*) FROM statemap"), std::vector<std::string>{"1"});
    ASSERT_TRUE(watch->Before().ok());
    if (replaced) {
      makeStateMap(f.tmp.sub("other.db"), 1);
      stdfs::rename(f.tmp.sub("other.db"), f.file);
    } else {
      stdfs::remove(f.file);
    }
    const std::string want = "state map " + f.file + " was moved or removed while the scan ran";
    EXPECT_EQ(watch->After(db.get(), base::Error()).message(), want);
    EXPECT_EQ(watch->Before().message(), want) << "the next transaction";
  }
}

// The state map's own writes, checkpoints included, never look like another program's.
TEST(StateMapWatch, OwnWritesAndCheckpointsPass) {
  folder f;
  auto m = InitDB(f.file, 2, false);
  ASSERT_TRUE(m.ok()) << m.error().message();
  // Until SQLite's automatic checkpoint (at 1,000 pages of log) has written the database file several times.
  const auto created = stdfs::file_size(f.file);
  for (int round = 0; round < 40; round++) {
    std::vector<smap::Entry> rows;
    for (int i = 0; i < 200; i++) rows.push_back(entry(std::to_string(round) + "\\" + std::to_string(i)));
    ASSERT_TRUE((*m)->Update(rows).ok()) << round;
    ASSERT_TRUE((*m)->InsertTLog(rows).ok()) << round;
  }
  ASSERT_GT(stdfs::file_size(f.file), created) << "no checkpoint wrote the database file";
  ASSERT_TRUE((*m)->Close().ok());
}

}  // namespace
}  // namespace quillon::sqlitesmap
