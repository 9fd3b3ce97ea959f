// The state map on a failing disk: every call of each kind below SQLite (read, write, sync, lock, shared
// memory) fails once in turn, and the state map must answer each operation with an error or with its whole
// effect, never with a part of it or with wrong rows, and leave a file that opens and checks whole.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/tempdir.h"
#include "pkg/scanner/smap/sqlitesmap/sqlitesmap.h"
#include "pkg/scanner/smap/sqlitesmap/testutil_faultvfs.h"
#include "pkg/scanner/smap/sqlitesmap/testutil_test.h"

namespace quillon::sqlitesmap {
namespace {

using faultvfs::Op;
using smaptest::entry;
using smaptest::rawDB;

using Rows = std::map<std::string, smap::Entry>;

// What the state map must hold: the rows of both tables, changed only by operations that succeeded.
struct model {
  Rows statemap;
  Rows tlog;

  void insertTLog(const std::vector<smap::Entry>& list) {
    for (const auto& e : list) tlog.emplace(e.Path, e);
  }
  void update(const std::vector<smap::Entry>& list) {
    for (auto e : list) {
      tlog.erase(e.Path);
      auto it = statemap.find(e.Path);
      e.Age = it == statemap.end() ? maxAge : it->second.Age;
      e.ChType = 0;
      statemap[e.Path] = e;
    }
  }
  void updateAge(const std::vector<smap::Entry>& list) {
    for (const auto& e : list) {
      auto it = statemap.find(e.Path);
      if (it == statemap.end()) {
        statemap[e.Path] = e;
      } else {
        it->second.Age = e.Age;
      }
    }
  }
  void deleteTree(const std::string& p) {
    tlog.erase(p);
    statemap.erase(p);
    const std::string below = p + "\\";
    std::erase_if(statemap, [&](const auto& kv) { return kv.first.starts_with(below); });
  }
};

base::Result<Rows> readAll(smap::SMap& m, bool tlog) {
  Rows out;
  std::vector<std::string> pending = {""};
  if (!tlog) {
    auto root = m.Get("");
    if (!root.ok()) return root.error();
    if (root->has_value()) out[""] = **root;
  }
  while (!pending.empty()) {
    const std::string dir = pending.back();
    pending.pop_back();
    smap::IterResult it = tlog ? m.ReadTLog() : m.ReadDir(dir);
    if (!it.Err.ok()) return it.Err;
    for (;;) {
      auto e = it.Iter->Next();
      if (!e.ok()) return e.error();
      if (!e->has_value()) break;
      if (!tlog && (*e)->IsDir) pending.push_back((*e)->Path);
      out[(*e)->Path] = std::move(**e);
    }
    if (tlog) break;
  }
  return out;
}

smap::Entry aged(std::string path, int64_t age, bool dir = false) {
  smap::Entry e = entry(std::move(path), dir);
  e.Age = age;
  return e;
}

smap::Entry logged(std::string path, int32_t chtype) {
  smap::Entry e = entry(std::move(path));
  e.ChType = chtype;
  e.Age = maxAge;
  return e;
}

class StateMapFaultTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { faultvfs::Install(); }

  void SetUp() override {
    faultvfs::Disarm();
    faultvfs::Watch(std::filesystem::weakly_canonical(tmp.path()).string());
  }
  void TearDown() override { faultvfs::Disarm(); }

  // A state map of a few rows and one T-Log row, written without faults; the model of it.
  model baseline() {
    std::filesystem::remove(file);
    model want;
    auto m = InitDB(file, 2, false);
    EXPECT_TRUE(m.ok()) << m.error().message();
    if (!m.ok()) return want;
    const std::vector<smap::Entry> rows = {entry("a"), entry("b"), entry("d", true), entry("d\\x"), entry("d\\y"),
                                           entry("dz")};
    EXPECT_TRUE((*m)->Update(rows).ok());
    want.update(rows);
    const std::vector<smap::Entry> ages = {aged("d", 40, true)};
    EXPECT_TRUE((*m)->UpdateAge(ages).ok());
    want.updateAge(ages);
    const std::vector<smap::Entry> pending = {logged("d", 2)};
    EXPECT_TRUE((*m)->InsertTLog(pending).ok());
    want.insertTLog(pending);
    EXPECT_TRUE((*m)->Close().ok());
    return want;
  }

  // One session of a scan's worth of writes and reads on the map, each applied to the model only when it
  // succeeded; a read that succeeds must show the model as it stands.
  void session(model& want) {
    auto opened = InitDB(file, 2, false);
    if (!opened.ok()) return;
    smap::SMap& m = **opened;
    auto check = [&](const char* after) {
      SCOPED_TRACE(after);
      if (auto rows = readAll(m, false); rows.ok()) {
        EXPECT_EQ(*rows, want.statemap);
      }
      if (auto rows = readAll(m, true); rows.ok()) {
        EXPECT_EQ(*rows, want.tlog);
      }
    };
    const std::vector<smap::Entry> handedOut = {logged("a", 2), logged("b", 4), logged("n1", 1), logged("n2", 1)};
    if (m.InsertTLog(handedOut).ok()) want.insertTLog(handedOut);
    check("InsertTLog");
    smap::Entry changed = entry("a", false, 999);
    changed.Size = 7;
    const std::vector<smap::Entry> committed = {changed, entry("n1"), entry("n2")};
    if (m.Update(committed).ok()) want.update(committed);
    check("Update");
    const std::vector<std::string> gone = {"d"};
    if (m.Delete(gone, true).ok()) want.deleteTree("d");
    check("Delete");
    // A cross rename commits a deletion and an update of the same path together: the file b is a folder now.
    const std::vector<std::string> crossed = {"b"};
    const std::vector<smap::Entry> crossedRows = {entry("b", true), entry("b\\c")};
    bool inDeletion = false;
    if (m.Commit(crossed, crossedRows, &inDeletion).ok()) {
      want.deleteTree("b");
      want.update(crossedRows);
    }
    check("Commit");
    const std::vector<smap::Entry> ages = {aged("b", 50), aged("new", 60, true)};
    if (m.UpdateAge(ages).ok()) want.updateAge(ages);
    check("UpdateAge");
    m.Close().IgnoreError();  // a close that fails still releases the file: what it left is checked next
  }

  base::TempDir tmp;
  std::string file = tmp.sub("state.db");
};

TEST_F(StateMapFaultTest, EveryOperationHasItsWholeEffectOrNoneAndTheFileStaysWhole) {
  struct kind {
    Op op;
    bool sticky;
  };
  const std::vector<kind> kinds = {{Op::Open, false},     {Op::Read, false},   {Op::Write, false},
                                   {Op::Write, true},     {Op::Sync, false},   {Op::Truncate, false},
                                   {Op::Lock, false},     {Op::ShmMap, false}, {Op::ShmLock, false}};
  for (const kind& k : kinds) {
    int64_t failedRuns = 0;
    for (int64_t n = 1;; n++) {
      SCOPED_TRACE(std::string(faultvfs::OpName(k.op)) + (k.sticky ? " from call " : " call ") +
                   std::to_string(n));
      model want = baseline();
      faultvfs::Arm(k.op, n, k.sticky);
      session(want);
      const bool hit = faultvfs::Failed() > 0;
      faultvfs::Disarm();

      EXPECT_EQ(rawDB(file).column("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
      auto m = InitDB(file, 1, false);
      ASSERT_TRUE(m.ok()) << m.error().message();
      auto rows = readAll(**m, false);
      ASSERT_TRUE(rows.ok()) << rows.error().message();
      EXPECT_EQ(*rows, want.statemap);
      auto tlog = readAll(**m, true);
      ASSERT_TRUE(tlog.ok()) << tlog.error().message();
      EXPECT_EQ(*tlog, want.tlog);
      EXPECT_TRUE((*m)->Close().ok());
      if (::testing::Test::HasFailure()) return;
      if (!hit) break;
      failedRuns++;
    }
    // Every kind of call is made by a session: the sweep must have failed some.
    EXPECT_GT(failedRuns, 0) << faultvfs::OpName(k.op);
  }
}

}  // namespace
}  // namespace quillon::sqlitesmap
