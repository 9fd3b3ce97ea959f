// The walker against real temporary trees and real state-map files; a fault-injecting wrapper over the
// real file system for the faults a test cannot cause on disk.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string_view>
#include <thread>

#include "pkg/fs/winfs/handleid_posix.h"
#include "pkg/fs/winfs/listing_posix.h"
#include "pkg/scanner/scan/testutil_test.h"
#include "pkg/scanner/smap/sqlitesmap/sqlitesmap.h"
#include "pkg/testutil/deeptree.h"

namespace quillon::scan {
namespace {

using namespace testing;
namespace sfs = std::filesystem;
using K = ChangeType;
using Kinds = std::map<std::string, ChangeType>;

int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string parentOf(const std::string& sp) {
  const size_t i = sp.rfind('\\');
  return i == std::string::npos ? std::string() : sp.substr(0, i);
}

// The guarantees consumers rely on: the root first; a folder's direct items in ascending byte order; a
// folder's own item before anything inside it; its age update after its direct items.
void checkOrder(const std::vector<ResultItem>& items) {
  ASSERT_FALSE(items.empty());
  EXPECT_EQ(items[0].ServerPath, "");
  EXPECT_EQ(items[0].ChangeType, K::Added);
  std::map<std::string, size_t> pos;
  std::map<std::string, std::vector<std::pair<std::string, size_t>>> direct;
  std::map<std::string, size_t> agePos;
  for (size_t i = 1; i < items.size(); i++) {
    const auto& it = items[i];
    if (it.ChangeType == K::AgeUpdation) {
      EXPECT_FALSE(agePos.count(it.ServerPath)) << "two age updates for " << it.ServerPath;
      agePos[it.ServerPath] = i;
      continue;
    }
    const std::string parent = parentOf(it.ServerPath);
    if (!parent.empty() && it.ChangeType != K::Deleted) {
      // An item inside a folder follows the folder's own item whenever the folder had one.
      if (pos.count(parent) == 0) {
        for (const auto& d : direct[parentOf(parent)]) EXPECT_NE(d.first, parent) << "contents before " << parent;
      }
    }
    if (it.ChangeType != K::Deleted) pos[it.ServerPath] = i;
    direct[parent].emplace_back(it.ServerPath, i);
  }
  for (const auto& [folder, list] : direct) {
    for (size_t i = 1; i < list.size(); i++) EXPECT_LT(list[i - 1].first, list[i].first) << "in folder " << folder;
    if (agePos.count(folder)) {
      for (const auto& d : list) EXPECT_LT(d.second, agePos[folder]) << d.first << " after the age of " << folder;
    }
  }
}

struct scene {
  WalkParams params() const {
    WalkParams p;
    p.FSetDir = vol;
    p.DBFilePath = db;
    return p;
  }
  opened make(const WalkParams& p) {
    opened r = openWalker(ffs, p);
    EXPECT_TRUE(r.Err.ok()) << r.Err.message();
    return r;
  }
  // One whole walk as the service runs it: drain, optionally commit, close the state map.
  std::vector<ResultItem> walk(const WalkParams& p, bool doCommit = true, telemetry::Stats* stats = nullptr,
                               std::string* errMsg = nullptr) {
    auto w = make(p);
    if (!w) return {};
    auto q = w->Walk();
    EXPECT_TRUE(q.ok()) << q.error().message();
    if (!q.ok()) return {};
    auto items = drain(**q);
    if (stats) *stats = w.Tm->GetStats();
    if (errMsg) {
      *errMsg = w->ErrMsg();
    } else {
      EXPECT_FALSE(w->Error()) << w->ErrMsg();
    }
    if (doCommit && !w->Error()) commitComplete(w, items);
    EXPECT_TRUE(w.Smap->Close().ok());
    return items;
  }
  std::vector<ResultItem> walk() { return walk(params()); }
  std::string p(const std::string& rel) const { return vol + "/" + rel; }

  base::TempDir tmp{"walker"};
  std::string vol = tmp.sub("vol");
  std::string db = tmp.sub("state.db");
  std::shared_ptr<faultFS> ffs = std::make_shared<faultFS>(winfs::NewWinFS());
};

struct WalkerTest : ::testing::Test, scene {};

TEST_F(WalkerTest, EmptyFileSetYieldsOnlyTheRoot) {
  sfs::create_directories(vol);
  auto items = walk();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].ServerPath, "");
  EXPECT_EQ(items[0].DiskPath, vol);
  EXPECT_EQ(items[0].ChangeType, K::Added);
  EXPECT_EQ(items[0].ACLSum.size(), 20u);
  EXPECT_EQ(items[0].Ino, fs::Inode());
}

TEST_F(WalkerTest, RootThatCannotBeOpenedFailsWalkWithoutQueueing) {
  auto w = make(params());  // vol does not exist
  auto q = w->Walk();
  EXPECT_FALSE(q.ok());
  EXPECT_TRUE(q.error().IsNotFound());
  EXPECT_TRUE(w.Smap->Close().ok());
}

// First walk, an unchanged rewalk, then every kind of change, then unchanged again.
TEST_F(WalkerTest, AddsEverythingThenOnlyAgesThenReportsEachChange) {
  for (const char* f : {"a.txt", "b dir/x 1.txt", "b dir/100%.txt", "b dir/a_b.txt", "b dir/\xc3\xbc.txt",
                        "c/d/e.txt", "c/_/f.txt", "c/%/g.txt", "c/dd/h.txt", "c/d e/i.txt"}) {
    writeFile(p(f));
  }
  sfs::create_directories(p("empty"));

  auto first = walk();
  checkOrder(first);
  const Kinds k1 = kinds(first);
  EXPECT_EQ(k1.size(), 1 + 10 + 8u);  // root, files, folders b dir, c, c\d, c\_, c\%, c\dd, c\d e, empty
  for (const auto& [path, kind] : k1) EXPECT_EQ(kind, K::Added) << path;
  EXPECT_EQ(first.size(), k1.size() + 8);  // one age update per folder below the root

  auto second = walk();
  checkOrder(second);
  EXPECT_EQ(kinds(second), (Kinds{{"", K::Added}}));
  EXPECT_EQ(second.size(), 1 + 8u);

  writeFile(p("a.txt"), "longer");
  sfs::remove(p("b dir/x 1.txt"));
  sfs::remove(p("c/d/e.txt"));
  writeFile(p("c/d/e.txt/in.txt"));
  sfs::rename(p("c/dd/h.txt"), p("c/dd/H.txt"));
  writeFile(p("new.txt"));
  sfs::remove(p("empty"));
  sfs::create_directory_symlink(p("c"), p("empty"));
  ASSERT_EQ(::chmod(p("b dir/a_b.txt").c_str(), 0604), 0);  // the security text alone changes
  // Keep the folders' own times so that only the entries themselves differ.
  for (const char* d : {"b dir", "c/d", "c/dd"}) setMtime(p(d), base::UnixSeconds(first[0].Stat->ModTime()) - 100);

  telemetry::Stats stats;
  auto third = walk(params(), true, &stats);
  checkOrder(third);
  EXPECT_EQ(kinds(third), (Kinds{{"", K::Added},
                                 {"a.txt", K::Modified},
                                 {"b dir", K::Modified},
                                 {"b dir\\a_b.txt", K::Modified},
                                 {"b dir\\x 1.txt", K::Deleted},
                                 {"c\\d", K::Modified},
                                 {"c\\d\\e.txt", K::CrossRename},
                                 {"c\\d\\e.txt\\in.txt", K::Added},
                                 {"c\\dd", K::Modified},
                                 {"c\\dd\\H.txt", K::Added},
                                 {"c\\dd\\h.txt", K::Deleted},
                                 {"empty", K::Deleted},
                                 {"new.txt", K::Added}}));
  EXPECT_EQ(stat(stats, "ReparsePointFiltered"), 1);
  EXPECT_EQ(stat(stats, "ACLChangeOnly"), 1);
  for (const auto& it : third) {
    // The attribute word travels with the item, so whoever records it needs no file system.
    if (it.ChangeType != K::Deleted && it.ChangeType != K::AgeUpdation) {
      EXPECT_NE(it.MDAttr, 0u) << it.ServerPath;
      EXPECT_EQ(it.MDAttr, ffs->MDAttr(*it.Stat)) << it.ServerPath;
      EXPECT_EQ(RowOf(it).Mdattr, it.MDAttr);
    }
    if (it.ChangeType == K::Deleted) {
      EXPECT_EQ(it.MDAttr, 0u);
      EXPECT_TRUE(it.ACL.empty());
      EXPECT_EQ(it.Ino, fs::Inode());
      EXPECT_EQ(it.DiskPath, vol + "/" + (it.ServerPath == "empty" ? "empty" : it.ServerPath.substr(0, 5) == "c\\dd\\" ? "c/dd/h.txt" : "b dir/x 1.txt"));
    }
  }

  EXPECT_EQ(kinds(walk()), (Kinds{{"", K::Added}}));
}

// Entry-level faults leave the records of what still exists and never report it deleted.
TEST(WalkerFaults, EntriesThatCannotBeReadKeepTheirRecords) {
  const auto denied = base::Error::AccessDenied("denied");
  const auto missing = base::Error::NotFound("gone");
  struct Case {
    const char* name;
    Op op;
    const char* suffix;
    base::Error err;
    bool removeA;  // d/a.txt vanishes from disk before the walk: a pending deletion in front of b.txt
    Kinds want;
    int64_t fileMissed, folderMissed;
    bool subAged;  // the sub folder still gets its age update
  };
  const Case cases[] = {
      {"stat denied after a vanished sibling", Op::Stat, "/d/b.txt", denied, true,
       {{"", K::Added}, {"d", K::Modified}, {"d\\a.txt", K::Deleted}}, 1, 0, true},
      {"reparse check denied after a vanished sibling", Op::Reparse, "/d/b.txt", denied, true,
       {{"", K::Added}, {"d", K::Modified}, {"d\\a.txt", K::Deleted}}, 1, 0, true},
      {"file vanished between listing and stat", Op::Stat, "/d/b.txt", missing, false,
       {{"", K::Added}, {"d\\b.txt", K::Deleted}}, 1, 0, true},
      {"child folder cannot be opened", Op::OpenDir, "/sub", denied, false, {{"", K::Added}}, 0, 1, false},
      {"folder vanished after it was queued", Op::ReadDir, "/sub", missing, false, {{"", K::Added}}, 0, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scene t;
    for (const char* f : {"d/a.txt", "d/b.txt", "d/c.txt", "sub/x.txt"}) writeFile(t.p(f));
    t.walk();
    if (c.removeA) {
      const auto before = sfs::last_write_time(t.p("d"));
      sfs::remove(t.p("d/a.txt"));
      sfs::last_write_time(t.p("d"), before + std::chrono::seconds(5));
    }
    t.ffs->setHook([&](Op op, const std::string& path) {
      return op == c.op && endsWith(path, c.suffix) ? c.err : base::Error();
    });
    telemetry::Stats stats;
    auto items = t.walk(t.params(), true, &stats);
    checkOrder(items);
    EXPECT_EQ(kinds(items), c.want);
    EXPECT_EQ(stat(stats, "FileMissed"), c.fileMissed);
    EXPECT_EQ(stat(stats, "FolderMissed"), c.folderMissed);
    EXPECT_EQ(kinds(items, true).count("sub"), c.subAged ? 1u : 0u);
  }
}

// The file-set folder itself removed or replaced while the walk runs, for real, at one chosen call: the
// listings of a tree that went read empty and its folders cannot be opened, and none of that is a deletion.
// The walk ends aborted with the reason, whichever look showed it first: the check before a folder's
// deletions, the one of a folder that is not found, or the last one as the walk ends. A folder below the
// file-set folder that goes is an ordinary deletion, as before.
TEST(WalkerGround, FileSetFolderThatGoesDuringTheWalkAbortsIt) {
  struct Case {
    const char* name;
    bool baseline;        // the state map holds the tree from an earlier walk
    Op op;                // at the first call of op on the folder "at" ("" for the file-set folder) ...
    const char* at;
    const char* removed;  // ... this folder is removed ("" for the file-set folder) ...
    bool remade;          // ... and made again, empty
    const char* reason;   // the abort's reason after "file set folder <path>"; null: the walk completes
  };
  const Case cases[] = {
      {"removed as it is listed", true, Op::ReadDir, "", "", false, " disappeared during the scan"},
      {"replaced by an empty folder as it is listed", true, Op::ReadDir, "", "", true,
       " was replaced during the scan"},
      {"removed as a folder below is opened", true, Op::OpenDir, "b", "", false, " disappeared during the scan"},
      {"removed as the last folder of a first walk is listed", false, Op::ReadDir, "b", "", false,
       " disappeared during the scan"},
      {"a folder below removed as it is listed", true, Op::ReadDir, "b", "b", false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scene t;
    for (const char* f : {"a.txt", "b/x.txt", "b/y.txt"}) writeFile(t.p(f));
    WalkParams prm = t.params();
    prm.WorkerCount = 1;
    if (c.baseline) t.walk(prm);
    auto folderOf = [&](const char* rel) { return *rel == '\0' ? t.vol : t.p(rel); };
    std::atomic<bool> fired{false};
    t.ffs->setHook([&](Op op, const std::string& path) {
      if (op != c.op || path != folderOf(c.at) || fired.exchange(true)) return base::Error();
      sfs::remove_all(folderOf(c.removed));
      if (c.remade) sfs::create_directory(folderOf(c.removed));
      return base::Error();
    });
    std::string reason;
    const auto items = t.walk(prm, false, nullptr, &reason);
    ASSERT_TRUE(fired.load());
    if (c.reason == nullptr) {
      EXPECT_EQ(reason, "");
      EXPECT_EQ(kinds(items), (Kinds{{"", K::Added}, {"b\\x.txt", K::Deleted}, {"b\\y.txt", K::Deleted}}));
      continue;
    }
    EXPECT_EQ(reason, "file set folder " + t.vol + c.reason);
    for (const auto& it : items) EXPECT_NE(it.ChangeType, K::Deleted) << it.ServerPath;
  }
}

// What the replay of the transaction log finds gone is no deletion when the file-set folder went with it.
TEST_F(WalkerTest, ReplayOfAFileSetFolderThatWentAbortsIt) {
  writeFile(p("a.txt"));
  writeFile(p("b.txt"));
  {
    auto m = sqlitesmap::InitDB(db, 1, false);
    ASSERT_TRUE(m.ok());
    std::vector<smap::Entry> log = {entry("a.txt"), entry("b.txt")};
    for (auto& e : log) e.ChType = static_cast<int32_t>(K::Added);
    ASSERT_TRUE((*m)->InsertTLog(log).ok());
    ASSERT_TRUE((*m)->Close().ok());
  }
  std::atomic<bool> fired{false};
  ffs->setHook([&](Op op, const std::string& path) {
    if (op == Op::Lstat && path == p("a.txt") && !fired.exchange(true)) sfs::remove_all(vol);
    return base::Error();
  });
  auto w = make(params());
  auto q = w->ProcessTLog();
  ASSERT_TRUE(q.ok());
  const auto items = drain(**q);
  ASSERT_TRUE(fired.load());
  for (const auto& it : items) EXPECT_NE(it.ChangeType, K::Deleted) << it.ServerPath;
  EXPECT_EQ(w->ErrMsg(), "file set folder " + vol + " disappeared during the scan");
  EXPECT_TRUE(w.Smap->Close().ok());
}

// Typing on a file system whose listing gives no entry types: "denied" and "broken" cannot be examined.
int examineFailing(int dirfd, const char* name, struct stat* st, int flags) {
  const std::string_view n(name);
  if (n == "denied") return errno = EACCES, -1;
  if (n == "broken") return errno = EIO, -1;
  return ::fstatat(dirfd, name, st, flags);
}

// An entry the listing cannot examine keeps its record and is counted missed, like one whose stat fails;
// a folder keeps the records below it too.
TEST_F(WalkerTest, UntypedEntriesThatCannotBeExaminedKeepTheirRecords) {
  for (const char* f : {"d/a.txt", "d/denied", "d/broken/in.txt", "d/z.txt"}) writeFile(p(f));
  const Kinds first = kinds(walk());
  EXPECT_EQ(first.size(), 1 + 6u);
  telemetry::Stats stats;
  std::vector<ResultItem> items;
  {
    winfs::ListingStatOverride untyped(examineFailing);
    items = walk(params(), true, &stats);
  }
  EXPECT_EQ(kinds(items), (Kinds{{"", K::Added}}));
  EXPECT_EQ(stat(stats, "FileMissed"), 2);
  EXPECT_EQ(stat(stats, "FileIneligible"), 0);
  EXPECT_EQ(kinds(walk()), (Kinds{{"", K::Added}})) << "every record is still there";
}

// A folder deeper than any path the kernel takes is walked like the rest: added on the first walk, then
// unchanged; with the journal's identities its file gets its own.
TEST_F(WalkerTest, TreeDeeperThanPathMaxIsAddedOnceThenUnchanged) {
  sfs::create_directories(vol);
  testutil::DeepTree deep(vol);
  ASSERT_TRUE(deep.ok());
  ASSERT_TRUE(deep.WriteFile("leaf.txt", "x"));
  const auto handle = winfs::HandleAt(deep.Fd(), "leaf.txt");
  ASSERT_TRUE(handle.ok()) << handle.error().message();
  Kinds want{{"", K::Added}};
  std::string bottom;
  for (const auto& e : deep.Elements()) {
    bottom += (bottom.empty() ? "" : "\\") + e;
    want[bottom] = K::Added;
  }
  const std::string leaf = bottom + "\\leaf.txt";
  want[leaf] = K::Added;

  for (bool usn : {false, true}) {
    SCOPED_TRACE(usn ? "journal identities" : "folder walk");
    sfs::remove(db);
    auto prm = params();
    if (usn) {
      prm.UseUSN = true;
      prm.RootPaths = {"/"};  // no journal reader here: a folder walk with inode identities
    }
    auto run = [&](telemetry::Stats& stats) {
      auto r = openWalker(ffs, prm);
      EXPECT_EQ(r.IsJournalError, usn);
      auto q = r.W->Walk();
      EXPECT_TRUE(q.ok());
      if (!q.ok()) return std::vector<ResultItem>{};
      auto items = drain(**q);
      EXPECT_FALSE(r.W->Error()) << r.W->ErrMsg();
      stats = r.Tm->GetStats();
      commitComplete(r, items);
      EXPECT_TRUE(r.Smap->Close().ok());
      return items;
    };
    telemetry::Stats stats;
    auto first = run(stats);
    checkOrder(first);
    EXPECT_EQ(kinds(first), want);
    EXPECT_EQ(stat(stats, "FileMissed"), 0);
    for (const auto& it : first) {
      if (it.ServerPath == leaf) {
        EXPECT_EQ(it.Ino, usn ? winfs::IdentityOf(*handle) : fs::Inode());
      }
    }
    EXPECT_EQ(kinds(run(stats)), (Kinds{{"", K::Added}}));
    EXPECT_EQ(stat(stats, "FileMissed"), 0);
    EXPECT_EQ(stat(stats, "FolderMissed"), 0);
  }
}

// A file set that is itself deeper than any path the kernel takes: its root is opened and its transaction
// log replayed by path.
TEST_F(WalkerTest, FileSetDeeperThanPathMaxIsWalkedAndReplayed) {
  sfs::create_directories(vol);
  testutil::DeepTree deep(vol);
  ASSERT_TRUE(deep.ok());
  ASSERT_TRUE(deep.WriteFile("leaf.txt", "x"));
  {
    auto m = sqlitesmap::InitDB(db, 1, false);
    ASSERT_TRUE(m.ok());
    smap::Entry kept = entry("leaf.txt");
    kept.ChType = static_cast<int32_t>(K::Modified);
    smap::Entry gone = entry("gone.txt");
    gone.ChType = static_cast<int32_t>(K::Added);
    ASSERT_TRUE((*m)->InsertTLog(std::vector<smap::Entry>{kept, gone}).ok());
    ASSERT_TRUE((*m)->Close().ok());
  }
  auto prm = params();
  prm.FSetDir = deep.Path();
  auto w = make(prm);
  auto tlog = w->ProcessTLog();
  ASSERT_TRUE(tlog.ok());
  EXPECT_EQ(kinds(drain(**tlog)), (Kinds{{"gone.txt", K::Deleted}, {"leaf.txt", K::Added}}));
  auto q = w->Walk();
  ASSERT_TRUE(q.ok()) << q.error().message();
  auto items = drain(**q);
  EXPECT_FALSE(w->Error()) << w->ErrMsg();
  ASSERT_FALSE(items.empty());
  EXPECT_EQ(items[0].DiskPath, deep.Path());
  EXPECT_EQ(kinds(items), (Kinds{{"", K::Added}, {"leaf.txt", K::Added}}));
  EXPECT_EQ(stat(w.Tm->GetStats(), "FileMissed"), 0);
  EXPECT_TRUE(w.Smap->Close().ok());
}

TEST_F(WalkerTest, FolderFailingInlineAbortsTheWalk) {
  // One worker, queue of one: the root's worker queues a and must scan b itself, and b's scan fails.
  writeFile(p("a/1.txt"));
  writeFile(p("b/2.txt"));
  ffs->nullAcl = {"/b/2.txt"};
  auto w = make([&] {
    auto prm = params();
    prm.WorkerCount = 1;
    return prm;
  }());
  auto q = w->Walk();
  ASSERT_TRUE(q.ok());
  drain(**q);
  EXPECT_TRUE(w->Error());
  EXPECT_EQ(w->ErrMsg(), "Error in processing directory");
  EXPECT_TRUE(w.Smap->Close().ok());
}

// A state map that fails under the walk or the replay: the walk stops with the reason, its queue still
// closes, and nothing after the failure is taken for a deletion.
TEST_F(WalkerTest, StateMapFailuresAbortAndStillCloseTheQueue) {
  for (const char* f : {"a/1.txt", "b/2.txt", "c/3.txt", "c/d/4.txt"}) writeFile(p(f));
  for (const char* d : {"a", "b", "c", "c/d"}) setMtime(p(d), nowSeconds() - 100);
  walk();  // every folder has its record and an age a smart walk trusts now
  {
    auto m = sqlitesmap::InitDB(db, 1, false);
    ASSERT_TRUE(m.ok());
    smap::Entry row = entry("a\\1.txt");
    ASSERT_TRUE((*m)->InsertTLog({&row, 1}).ok());
    ASSERT_TRUE((*m)->Close().ok());
  }
  enum class Stage { Replay, Walk };
  struct Case {
    const char* name;
    const char* op;
    const char* path;
    bool smart;
    Stage stage;
    const char* errMsg;  // empty: the stage itself fails to start
  } const cases[] = {
      {"a folder's listing cannot be read", "ReadDir", "b", false, Stage::Walk, "Error in processing directory"},
      {"a listing fails part way", "ReadDir.Next", "c", false, Stage::Walk, "Error in processing directory"},
      {"the smart scan cannot read a folder's record", "Get", "", true, Stage::Walk,
       "Error in processing directory"},
      {"the smart scan's listing fails part way", "GetDirs.Next", "c", true, Stage::Walk,
       "Error in processing directory"},
      {"the T-Log cannot be read", "ReadTLog", "", false, Stage::Replay, ""},
      {"the T-Log fails part way", "ReadTLog.Next", "", false, Stage::Replay, "Error getting next item from TLog"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto real = sqlitesmap::InitDB(db, 2, false);
    ASSERT_TRUE(real.ok());
    auto failing = std::make_shared<failingSMap>(
        *real, [&](std::string_view op, std::string_view path) { return op == c.op && path == c.path; });
    WalkParams prm = params();
    prm.SmartScan = c.smart;
    auto w = NewWalker(ffs, prm, {failing, nullptr, nullptr});
    ASSERT_TRUE(w.ok());
    auto q = c.stage == Stage::Walk ? (*w)->Walk() : (*w)->ProcessTLog();
    if (*c.errMsg == '\0') {
      ASSERT_FALSE(q.ok());
      EXPECT_EQ(q.error().message(), failing->err.message());
    } else {
      ASSERT_TRUE(q.ok());
      for (const ResultItem& it : drain(**q)) EXPECT_NE(it.ChangeType, K::Deleted) << it.ServerPath;
      EXPECT_TRUE((*q)->IsClosed());
      EXPECT_TRUE((*w)->Error());
      EXPECT_EQ((*w)->ErrMsg(), c.errMsg);
    }
    w->reset();
    EXPECT_TRUE(failing->Close().ok());
  }
}

// Threads created from now on get stackBytes of stack (the walker's workers among them), until the object goes.
// ThreadSanitizer's thread creation refuses a changed default, so there the threads keep their usual stack.
class smallThreadStacks {
 public:
  explicit smallThreadStacks(size_t stackBytes) {
#ifdef __SANITIZE_THREAD__
    static_cast<void>(stackBytes);
    return;
#endif
    EXPECT_EQ(pthread_getattr_default_np(&saved), 0);
    pthread_attr_t a;
    pthread_attr_init(&a);
    pthread_attr_setstacksize(&a, stackBytes);
    changed = pthread_setattr_default_np(&a) == 0;
    EXPECT_TRUE(changed);
    pthread_attr_destroy(&a);
  }
  ~smallThreadStacks() {
    if (changed) pthread_setattr_default_np(&saved);
  }

 private:
  bool changed = false;
  pthread_attr_t saved;
};

// Thousands of levels with one worker whose queue stays full (the sibling "a" sits in it while the chain is
// walked): the stack a worker needs must not grow with the depth of the tree.
TEST_F(WalkerTest, DeepTreeWithOneWorkerCompletesOnASmallStack) {
  constexpr int depth = 1500;
  sfs::create_directories(p("a"));
  std::string folder = p("d");
  for (int i = 0; i < depth; i++, folder += "/d") ASSERT_TRUE(sfs::create_directory(folder) || sfs::is_directory(folder));
  std::ofstream(folder.substr(0, folder.size() - 2) + "/leaf.txt") << "x";
  auto prm = params();
  prm.WorkerCount = 1;
  std::vector<ResultItem> items;
  {
    smallThreadStacks small(512 * 1024);
    items = walk(prm);
  }
  checkOrder(items);
  EXPECT_EQ(kinds(items).size(), 1 + 1 + depth + 1u);
  EXPECT_EQ(items.size(), 1 + (1 + depth + 1) + (1 + depth) + 0u);
}

// A folder with far more subfolders than the process may hold open handles, while the work queue is full:
// the folders its worker puts aside hold no handle of their own.
TEST_F(WalkerTest, WideFolderDoesNotHoldAHandlePerSubfolder) {
  constexpr int width = 1000;
  for (int i = 0; i < width; i++) writeFile(p("w/s" + std::to_string(i) + "/f"));
  sfs::create_directories(p("a"));
  struct rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  size_t open = 0;
  for ([[maybe_unused]] const auto& e : sfs::directory_iterator("/proc/self/fd")) open++;
  auto prm = params();
  prm.WorkerCount = 1;
  telemetry::Stats stats;
  std::vector<ResultItem> items;
  {
    struct rlimit few = saved;
    few.rlim_cur = std::min<rlim_t>(saved.rlim_cur, open + 64);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &few), 0);
    items = walk(prm, true, &stats);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  }
  EXPECT_EQ(stat(stats, "FolderMissed"), 0);
  EXPECT_EQ(kinds(items).size(), 1 + 1 + 1 + 2u * width);
}

TEST_F(WalkerTest, AbortDuringALargeFolderStopsComparingAndDeleting) {
  for (int i = 0; i < 2000; i++) writeFile(p("big/f" + std::to_string(10000 + i)));
  walk();
  {
    // Records after every disk name: an aborted scan must not sweep them.
    auto m = sqlitesmap::InitDB(db, 1, false);
    ASSERT_TRUE(m.ok());
    std::vector<smap::Entry> extra;
    for (int i = 0; i < 50; i++) extra.push_back(entry("big\\z" + std::to_string(i)));
    ASSERT_TRUE((*m)->Update(extra).ok());
    ASSERT_TRUE((*m)->Close().ok());
  }
  auto prm = params();
  prm.ForceScan = true;  // every file yields an item, so the abort lands inside the folder
  auto w = make(prm);
  auto q = w->Walk();
  ASSERT_TRUE(q.ok());
  std::vector<ResultItem> items;
  while (auto it = (*q)->Pop()) {
    items.push_back(std::move(*it));
    if (items.size() == 20) {
      w->AbortWalk("first reason");
      std::thread([&] { w->AbortWalk("second reason"); }).join();
    }
  }
  EXPECT_EQ(w->ErrMsg(), "first reason");
  // What was queued before the abort still arrives (and a worker may hold one more item each); the rest of
  // the folder's 2000 files does not.
  EXPECT_LE(items.size(), 20 + (*q)->Capacity() + 2);
  EXPECT_LT(items.size(), 2000u);
  for (const auto& it : items) EXPECT_NE(it.ChangeType, K::Deleted) << it.ServerPath;
  EXPECT_FALSE((*q)->Pop().has_value());
  EXPECT_TRUE(w.Smap->Close().ok());
}

TEST_F(WalkerTest, DestroyingAWalkerWhoseQueuesAreFullJoinsEverything) {
  // More files than the result queue holds.
  for (int i = 0; i < 1500; i++) writeFile(p("d" + std::to_string(i % 7) + "/f" + std::to_string(i)));
  auto w = make(params());
  auto q = w->Walk();
  ASSERT_TRUE(q.ok());
  ASSERT_TRUE((*q)->Pop().has_value());  // the consumer stops here: workers block on the full queue
  ASSERT_LT((*q)->Capacity(), 1500u);
  auto tl = w->ProcessTLog();
  ASSERT_TRUE(tl.ok());
  auto sm = w.Smap;
  w.W.reset();
  EXPECT_TRUE((*q)->IsClosed());
  EXPECT_TRUE(sm->Close().ok());
}

TEST_F(WalkerTest, SmartScanSkipsStableFoldersByAge) {
  const int64_t old = nowSeconds() - 31 * 86400;
  for (const char* f : {"old/a.txt", "old/sub/b.txt", "old/gone/c.txt", "old/tofile/d.txt"}) writeFile(p(f));
  for (const char* e : {"old/a.txt", "old/sub/b.txt", "old/gone/c.txt", "old/tofile/d.txt", "old/sub", "old/gone",
                        "old/tofile", "old"}) {
    setMtime(p(e), old);
  }
  walk();
  // Changes the folder's own time does not show: only a listing would find them.
  writeFile(p("old/new.txt"));
  sfs::remove_all(p("old/gone"));
  sfs::remove_all(p("old/tofile"));
  writeFile(p("old/tofile"));
  setMtime(p("old"), old);

  struct Case {
    int64_t thresholdDays;
    bool force;
    Kinds want;
    int64_t smartScanned, folderMissed;
  };
  const Case cases[] = {
      {30, false, {{"", K::Added}, {"old\\tofile", K::CrossRename}}, 2, 1},
      {32, false,
       // A folder's deletion stands for its contents: its children get no items of their own.
       {{"", K::Added}, {"old\\gone", K::Deleted}, {"old\\new.txt", K::Added}, {"old\\tofile", K::CrossRename}},
       0, 0},
      {30, true, {}, 0, 0},  // ForceScan: everything fully scanned and reported
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.thresholdDays);
    auto prm = params();
    prm.SmartScan = true;
    prm.ForceScan = c.force;
    prm.AgeThreshold = c.thresholdDays * 86400;
    telemetry::Stats stats;
    auto items = walk(prm, false, &stats);
    checkOrder(items);
    if (c.force) {
      EXPECT_TRUE(kinds(items).count("old\\new.txt"));
    } else {
      EXPECT_EQ(kinds(items), c.want);
    }
    EXPECT_EQ(stat(stats, "FolderSmartScanned"), c.smartScanned);
    EXPECT_EQ(stat(stats, "FolderMissed"), c.folderMissed);
    const Kinds ages = kinds(items, true);
    EXPECT_EQ(ages.count(""), 1u);  // the root item only, never an age update for it
    EXPECT_EQ(ages.at("old"), K::AgeUpdation);
  }
}

// A smart walk trusts folder ages only while the state map pictures the file set it is asked for: after the
// roots or filters changed, entries that joined the file set sit in folders whose ages say nothing about
// them, and entries that left it must be reported deleted. The walk then lists every folder, once.
TEST_F(WalkerTest, SmartWalkAfterTheDefinitionChangedListsEveryFolder) {
  const int64_t old = nowSeconds() - 31 * 86400;
  for (const char* f : {"a/f.txt", "a/x.tmp", "b/f.txt", "Temp/t.txt"}) writeFile(p(f));
  for (const auto& e : sfs::recursive_directory_iterator(vol)) setMtime(e.path().string(), old);
  setMtime(vol, old);

  struct Case {
    const char* name;
    std::function<void(WalkParams&)> before, after;
    Kinds want;
  };
  const Case cases[] = {
      {"exclude folder removed", [](WalkParams& w) { w.ExcludeFolders = {"/Temp"}; },
       [](WalkParams& w) { w.ExcludeFolders.clear(); },
       {{"", K::Added}, {"Temp", K::Added}, {"Temp\\t.txt", K::Added}}},
      {"extension no longer excluded", [](WalkParams& w) { w.ExcludeExts = "*.tmp"; },
       [](WalkParams& w) { w.ExcludeExts.clear(); },
       {{"", K::Added}, {"a\\x.tmp", K::Added}}},
      {"root added", [](WalkParams& w) { w.RootPaths = {"/a"}; }, [](WalkParams& w) { w.RootPaths = {"/a", "/b"}; },
       {{"", K::Added}, {"b", K::Added}, {"b\\f.txt", K::Added}}},
      {"exclude folder added", [](WalkParams&) {}, [](WalkParams& w) { w.ExcludeFolders = {"/Temp"}; },
       {{"", K::Added}, {"Temp", K::Deleted}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WalkParams prm = params();
    prm.DBFilePath = tmp.sub("definition-" + std::to_string(n++) + ".db");
    prm.SmartScan = true;
    prm.AgeThreshold = 30 * 86400;
    c.before(prm);
    walk(prm);
    // Unchanged setup: the smart walk trusts every folder.
    telemetry::Stats stats;
    EXPECT_EQ(kinds(walk(prm, true, &stats)), (Kinds{{"", K::Added}}));
    EXPECT_GT(stat(stats, "FolderSmartScanned"), 0);
    c.after(prm);
    EXPECT_EQ(kinds(walk(prm, true, &stats)), c.want);
    EXPECT_EQ(stat(stats, "FolderSmartScanned"), 0);
    // Recorded once that walk completed: the next smart walk trusts the ages again.
    EXPECT_EQ(kinds(walk(prm, true, &stats)), (Kinds{{"", K::Added}}));
    EXPECT_GT(stat(stats, "FolderSmartScanned"), 0);
  }
}

// A folder changed again within the second of its listing keeps the time the listing saw: its age must not
// let a smart walk take the old listing for it.
TEST_F(WalkerTest, SmartScanListsAFolderChangedInTheSecondOfItsListing) {
  writeFile(p("racy/a.txt"));
  int64_t listed = 0;
  do {  // until the listing falls within the second of the folder's time
    listed = nowSeconds();
    setMtime(p("racy"), listed);
    walk();
  } while (nowSeconds() != listed);
  writeFile(p("racy/b.txt"));
  setMtime(p("racy"), listed);  // changed again within that second

  auto prm = params();
  prm.SmartScan = true;
  prm.AgeThreshold = 0;
  const Kinds got = kinds(walk(prm, false, nullptr));
  EXPECT_EQ(got.count("racy\\b.txt"), 1u);
}

TEST_F(WalkerTest, ReplaysTheTransactionLog) {
  writeFile(p("mod.txt"));
  writeFile(p("dirnowfile"));
  sfs::create_directories(p("deldir"));
  writeFile(p("excluded.tmp"));
  writeFile(p("denied.txt"));
  {
    auto m = sqlitesmap::InitDB(db, 1, false);
    ASSERT_TRUE(m.ok());
    auto e = [](std::string path, bool dir, K kind) {
      smap::Entry r = entry(std::move(path), dir);
      r.Age = 77;
      r.INo = 5;
      r.INoHigh = 6;
      r.ChType = static_cast<int32_t>(kind);
      r.Size = 9;
      return r;
    };
    std::vector<smap::Entry> log = {e("missing.txt", false, K::Added), e("mod.txt", false, K::Modified),
                                    e("dirnowfile", true, K::Added),   e("deldir", true, K::Deleted),
                                    e("excluded.tmp", false, K::Added), e("denied.txt", false, K::Added)};
    ASSERT_TRUE((*m)->InsertTLog(log).ok());
    ASSERT_TRUE((*m)->Close().ok());
  }
  ffs->setHook([](Op op, const std::string& path) {
    return op == Op::Lstat && endsWith(path, "/denied.txt") ? base::Error::AccessDenied("denied") : base::Error();
  });
  auto prm = params();
  prm.ExcludeExts = "*.tmp";
  auto w = make(prm);
  auto q = w->ProcessTLog();
  ASSERT_TRUE(q.ok());
  auto items = drain(**q);
  EXPECT_EQ(kinds(items), (Kinds{{"missing.txt", K::Deleted},
                                 {"mod.txt", K::Added},
                                 {"dirnowfile", K::CrossRename},
                                 {"deldir", K::Deleted},
                                 {"excluded.tmp", K::Deleted}}));
  for (const auto& it : items) {
    EXPECT_EQ(it.Ino, fs::Inode(5, 6));
    EXPECT_EQ(it.Age, 77);
    EXPECT_EQ(it.DiskPath, p(it.ServerPath));
    EXPECT_EQ(it.ACLSum.empty(), it.ServerPath == "missing.txt") << it.ServerPath;
    if (it.ServerPath == "missing.txt") {
      EXPECT_EQ(it.Stat->Size(), 9);
    }
  }
  EXPECT_FALSE(w->Error());
  // The walk still runs after the replay.
  auto walkQ = w->Walk();
  ASSERT_TRUE(walkQ.ok());
  drain(**walkQ);
  EXPECT_EQ(stat(w.Tm->GetStats(), "FileMissed"), 1);
  EXPECT_TRUE(w.Smap->Close().ok());
}

TEST_F(WalkerTest, EmptyTransactionLogClosesAtOnce) {
  sfs::create_directories(vol);
  auto w = make(params());
  auto q = w->ProcessTLog();
  ASSERT_TRUE(q.ok());
  EXPECT_TRUE(drain(**q).empty());
  EXPECT_TRUE(w.Smap->Close().ok());
}

TEST_F(WalkerTest, JournalScanWithoutReaderFallsBackToFolderWalk) {
  writeFile(p("a.txt"));
  auto prm = params();
  prm.UseUSN = true;
  prm.WalkType = walkTypeUSNWalk;
  prm.RootPaths = {"/"};
  auto r = openWalker(ffs, prm);
  ASSERT_TRUE(r.W);
  EXPECT_FALSE(r.Err.ok());
  EXPECT_TRUE(r.IsJournalError);
  EXPECT_EQ(r.W->Params().WalkType, walkTypeFolderWalk);
  auto q = r.W->Walk();
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(kinds(drain(**q)).count("a.txt"), 1u);
  EXPECT_TRUE(r.Smap->Close().ok());
}

// A folder walk with the journal's identities reports every name of a hard-linked file: each name is an
// entry of its own, and none hides another.
TEST_F(WalkerTest, EveryNameOfAHardLinkedFileIsReported) {
  writeFile(p("h/a.txt"));
  ASSERT_EQ(::link(p("h/a.txt").c_str(), p("h/b.txt").c_str()), 0);
  writeFile(p("h/c.txt"));
  auto prm = params();
  prm.UseUSN = true;
  prm.RootPaths = {"/"};
  auto usnWalk = [&] {
    auto r = openWalker(ffs, prm);
    EXPECT_TRUE(r.IsJournalError);
    auto q = r.W->Walk();
    EXPECT_TRUE(q.ok());
    auto items = drain(**q);
    commitComplete(r, items);
    EXPECT_TRUE(r.Smap->Close().ok());
    return items;
  };
  const Kinds k = kinds(usnWalk());
  EXPECT_EQ(k, (Kinds{{"", K::Added}, {"h", K::Added}, {"h\\a.txt", K::Added}, {"h\\b.txt", K::Added},
                      {"h\\c.txt", K::Added}}));
  EXPECT_EQ(kinds(usnWalk()), (Kinds{{"", K::Added}}));
}

// The journal walk's record: an entry is handled once at its path; another name of the same file, an
// unknown identity, and every entry of a folder walk are never "handled".
TEST_F(WalkerTest, JournalRecordKeysEntriesByIdentifierAndPath) {
  auto sm = sqlitesmap::InitDB(db, 1, true);
  ASSERT_TRUE(sm.ok());
  WalkParams journal = params();
  journal.UseUSN = true;
  journal.WalkType = walkTypeUSNWalk;
  WalkParams folder = journal;
  folder.WalkType = walkTypeFolderWalk;
  auto jw = NewWalker(ffs, journal, {*sm, nullptr, nullptr});
  auto fw = NewWalker(ffs, folder, {*sm, nullptr, nullptr});
  ASSERT_TRUE(jw.ok() && fw.ok());
  for (auto* w : {jw->get(), fw->get()}) {
    w->proccessInode(fs::Inode(7, 0), "h\\a.txt");
    w->proccessInode(fs::Inode(0, 0), "h\\z.txt");
  }
  const struct {
    fs::Inode ino;
    const char* path;
    bool journalWant;
  } cases[] = {
      {fs::Inode(7, 0), "h\\a.txt", true},
      {fs::Inode(7, 0), "h\\b.txt", false},  // a hard link's other name
      {fs::Inode(7, 1), "h\\a.txt", false},  // another file now at that path
      {fs::Inode(0, 0), "h\\z.txt", false},  // an unknown identity
  };
  for (const auto& c : cases) {
    EXPECT_EQ((*jw)->isInodeProcessed(c.ino, c.path), c.journalWant) << c.path;
    EXPECT_FALSE((*fw)->isInodeProcessed(c.ino, c.path)) << c.path;
  }
  EXPECT_TRUE((*sm)->Close().ok());
}

}  // namespace
}  // namespace quillon::scan
