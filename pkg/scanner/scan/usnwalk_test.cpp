// The journal walk against real files and a real state map: a test journal device serves records of the
// changes each test makes in a temporary volume, and the walk's items are checked against what a backup of
// those changes needs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "pkg/scanner/scan/testutil_test.h"
#include "pkg/scanner/smap/sqlitesmap/sqlitesmap.h"
#include "pkg/scanner/usn/testutil_device.h"

namespace quillon::scan {
namespace {

using namespace quillon::scan::testing;
namespace sfs = std::filesystem;
using K = ChangeType;
using Kinds = std::map<std::string, ChangeType>;

struct walkRun {
  std::vector<ResultItem> items;
  telemetry::Stats stats;
  bool journalError = false;
  std::string journalMsg;  // the journal error's text
  bool aborted = false;
  std::string errMsg;
  int walkType = -1;
  std::string journalLost;  // why the journal walk walked the folders instead
};

class USNWalkTest : public ::testing::Test {
 public:  // the cases of table tests reach the fixture
  void SetUp() override { reset("main"); }

  // A fresh volume, state map and journal, in a folder of their own.
  void reset(const std::string& name) {
    vol = tmp.sub(name + "/vol");
    db = tmp.sub(name + "/state.db");
    sfs::create_directories(vol);
    dev = std::make_shared<usn::testutil::TestDevice>(false, vol);
    ffs = std::make_shared<faultFS>(winfs::NewWinFS());
    smapFails = {};
    journalID = 0;
    lastUSN = 0;
  }

  std::string at(const std::string& rel) const { return vol + "/" + rel; }

  // The journal names the entry at rel (after the test changed it).
  void journal(const std::string& rel) {
    const usn::FRN ino = dev->Track(at(rel));
    ASSERT_NE(ino.LowBytes, 0) << rel;
    dev->Append(ino, sfs::path(rel).filename().string());
  }
  // The journal names a file that is gone (its identifier was taken before).
  void journalGone(const usn::FRN& ino, const std::string& name) {
    dev->Move(ino, "");
    dev->Append(ino, name);
  }
  usn::FRN idOf(const std::string& rel) { return dev->Track(at(rel)); }
  void create(const std::string& rel, const std::string& data = "x") {
    writeFile(at(rel), data);
    journal(rel);
  }
  void mkdir(const std::string& rel) {
    sfs::create_directories(at(rel));
    journal(rel);
  }

  WalkParams params(bool journalWalk) const {
    WalkParams p;
    p.FSetDir = vol;
    p.RootPaths = {"/"};
    p.WorkerCount = 2;
    p.DBFilePath = db;
    p.UseUSN = true;
    p.WalkType = journalWalk ? walkTypeUSNWalk : walkTypeFolderWalk;
    p.JournalID = journalID;
    p.LastUSN = lastUSN;
    return p;
  }

  // One walk as the service runs it; its items are committed as the uploader would, and the journal
  // position it reached is kept for the next walk, as the uploader keeps it.
  walkRun run(WalkParams p, bool commitItems = true) {
    walkRun out;
    auto r = openWalker(ffs, p, DeviceJournal(dev));
    out.journalError = r.IsJournalError;
    if (r.IsJournalError) out.journalMsg = r.Err.message();
    EXPECT_TRUE(r) << r.Err.message() << " journal error " << r.IsJournalError << " W " << (r.W != nullptr);
    if (!r) return out;
    out.walkType = r.W->Params().WalkType;
    if (smapFails) {
      // The same walk over a state map that fails on purpose.
      auto w = NewWalker(ffs, r.W->Params(),
                         WalkResources{std::make_shared<failingSMap>(r.Smap, smapFails), r.Tm, r.Journal});
      EXPECT_TRUE(w.ok());
      if (!w.ok()) return out;
      r.W = std::move(w).value();
    }
    auto q = r.W->Walk();
    EXPECT_TRUE(q.ok()) << q.error().message();
    if (!q.ok()) return out;
    out.items = drain(**q);
    out.aborted = r.W->Error();
    out.errMsg = r.W->ErrMsg();
    out.journalLost = r.W->JournalLost();
    if (r.Tm) out.stats = r.Tm->GetStats();
    if (commitItems && !out.aborted) {
      commitComplete(r, out.items);
      if (r.Journal) {
        journalID = r.Journal->JournalID();
        lastUSN = r.Journal->LastUSN();
      }
    }
    EXPECT_TRUE(scanopen::Close(r.Smap, r.Tm).ok());
    return out;
  }

  // The first backup: a folder walk of the whole volume, which also gives the journal position. Everything
  // on the volume is dated back first, so a folder the test changes afterwards differs from its record even
  // within the same second.
  void baseline() { baseline(params(true)); }
  void baseline(const WalkParams& p) {
    for (const auto& e : sfs::recursive_directory_iterator(vol)) setMtime(e.path().string(), 1'600'000'000);
    setMtime(vol, 1'600'000'000);
    walkRun first = run(p);
    ASSERT_EQ(first.walkType, walkTypeFolderWalk);  // no position kept yet: the journal cannot continue
    ASSERT_TRUE(first.journalError);
    ASSERT_FALSE(first.aborted) << first.errMsg;
  }

  // The journal walk p against a folder walk over a copy of the state map as it was before it: the same
  // items, and nothing left to report afterwards.
  void expectSameAsFolderWalk(WalkParams p) {
    const std::string copy = db + ".before";
    for (const char* suffix : {"", "-wal", "-shm"}) {
      if (sfs::exists(db + suffix)) sfs::copy_file(db + suffix, copy + suffix, sfs::copy_options::overwrite_existing);
    }
    walkRun journalRun = run(p);
    ASSERT_FALSE(journalRun.aborted) << journalRun.errMsg;
    EXPECT_EQ(journalRun.walkType, walkTypeUSNWalk);
    WalkParams f = p;
    f.DBFilePath = copy;
    f.WalkType = walkTypeFolderWalk;
    walkRun folderRun = run(f);
    ASSERT_FALSE(folderRun.aborted) << folderRun.errMsg;
    EXPECT_EQ(kinds(journalRun.items), kinds(folderRun.items));
    f.DBFilePath = db;
    EXPECT_EQ(kinds(run(f).items), (Kinds{{"", K::Added}})) << "the journal walk left the state map behind";
  }

  // Moves the state map's record of its last complete folder walk by seconds; 0 makes it unknown.
  void shiftFolderWalk(int64_t seconds) {
    auto m = sqlitesmap::InitDB(db, 1, true);
    ASSERT_TRUE(m.ok()) << m.error().message();
    auto rec = (*m)->GetScanRecord();
    ASSERT_TRUE(rec.ok() && rec->has_value());
    smap::ScanRecord r = **rec;
    ASSERT_GT(r.FolderWalkAt, 0);
    r.FolderWalkAt = seconds == 0 ? 0 : r.FolderWalkAt + seconds;
    ASSERT_TRUE((*m)->PutScanRecord(r).ok());
    ASSERT_TRUE((*m)->Close().ok());
  }

  // What the next run replays from the T-Log before its walk (which then runs to its end, uncommitted).
  Kinds nextRunReplays() {
    auto o = openWalker(ffs, params(true), DeviceJournal(dev));
    EXPECT_TRUE(o);
    if (!o) return {};
    auto replay = o.W->ProcessTLog();
    EXPECT_TRUE(replay.ok());
    const Kinds out = replay.ok() ? kinds(drain(**replay)) : Kinds{};
    auto q = o.W->Walk();
    EXPECT_TRUE(q.ok());
    if (q.ok()) drain(**q);
    EXPECT_TRUE(scanopen::Close(o.Smap, o.Tm).ok());
    return out;
  }

  walkRun journalWalk(bool commitItems = true) {
    walkRun r = run(params(true), commitItems);
    EXPECT_EQ(r.walkType, walkTypeUSNWalk);
    EXPECT_FALSE(r.journalError);
    return r;
  }

  base::TempDir tmp;
  std::string vol;
  std::string db;
  std::shared_ptr<usn::testutil::TestDevice> dev;
  std::shared_ptr<faultFS> ffs;
  failingSMap::Rule smapFails;  // set: the walk's state map fails where it says
  uint64_t journalID = 0;
  int64_t lastUSN = 0;
  int64_t firstUSN = 0;  // a position a test keeps aside
};

// Each path at most once among the items (age updates aside), the root first.
void expectEachPathOnce(const std::vector<ResultItem>& items) {
  ASSERT_FALSE(items.empty());
  EXPECT_EQ(items[0].ServerPath, "");
  EXPECT_EQ(items[0].ChangeType, K::Added);
  std::map<std::string, int> seen;
  for (const auto& it : items) {
    if (it.ChangeType != K::AgeUpdation) seen[it.ServerPath]++;
  }
  for (const auto& [path, n] : seen) EXPECT_EQ(n, 1) << path;
}

size_t indexOf(const std::vector<ResultItem>& items, const std::string& path) {
  for (size_t i = 0; i < items.size(); i++) {
    if (items[i].ServerPath == path && items[i].ChangeType != K::AgeUpdation) return i;
  }
  return items.size();
}

TEST_F(USNWalkTest, ChangesOfEveryKindAreReportedOnceEach) {
  writeFile(at("A/x.txt"));
  writeFile(at("A/keep.txt"));
  sfs::create_directories(at("B"));
  writeFile(at("Report.txt"));
  writeFile(at("gone.txt"));
  writeFile(at("old/o1"));
  writeFile(at("old/o2"));
  writeFile(at("h1"), "linked");
  writeFile(at("C/D/E/deep.txt"), "v1");
  sfs::create_directories(at("Temp"));
  setMtime(at("C/D/E/deep.txt"), 1'600'000'000);
  baseline();
  const auto o1 = idOf("old/o1"), o2 = idOf("old/o2"), oldDir = idOf("old"), gone = idOf("gone.txt");

  // Moved across folders.
  sfs::rename(at("A/x.txt"), at("B/y.txt"));
  journal("B/y.txt");
  // A new name in other letters only.
  sfs::rename(at("Report.txt"), at("report.txt"));
  journal("report.txt");
  // Deleted, and named by the journal twice.
  sfs::remove(at("gone.txt"));
  journalGone(gone, "gone.txt");
  dev->Append(gone, "gone.txt");
  // A new folder with three new files: the folder's record comes first, as the system writes them.
  mkdir("N");
  create("N/f1");
  create("N/f2");
  create("N/f3");
  // A folder deleted and created again at the same path, with other contents.
  // (Made aside first, so that the new folder cannot take the number of a file just deleted: the volume's
  // identifiers are never reused that soon.)
  writeFile(at("old.new/n1"));
  sfs::remove_all(at("old"));
  sfs::rename(at("old.new"), at("old"));
  journalGone(o1, "o1");
  journalGone(o2, "o2");
  journalGone(oldDir, "old");
  journal("old");
  journal("old/n1");
  // Another name of a file: the first name stays.
  sfs::create_hard_link(at("h1"), at("h2"));
  journal("h2");
  // New content three levels down; the folders above are unchanged.
  writeFile(at("C/D/E/deep.txt"), "v2-longer");
  journal("C/D/E/deep.txt");

  walkRun r = journalWalk();
  ASSERT_FALSE(r.aborted) << r.errMsg;
  expectEachPathOnce(r.items);
  EXPECT_EQ(kinds(r.items), (Kinds{{"", K::Added},
                                   {"A", K::Modified},
                                   {"A\\x.txt", K::Deleted},
                                   {"B", K::Modified},
                                   {"B\\y.txt", K::Added},
                                   {"Report.txt", K::Deleted},
                                   {"report.txt", K::Added},
                                   {"gone.txt", K::Deleted},
                                   {"N", K::Added},
                                   {"N\\f1", K::Added},
                                   {"N\\f2", K::Added},
                                   {"N\\f3", K::Added},
                                   {"old", K::Modified},
                                   {"old\\o1", K::Deleted},
                                   {"old\\o2", K::Deleted},
                                   {"old\\n1", K::Added},
                                   {"h2", K::Added},
                                   {"C\\D\\E\\deep.txt", K::Modified}}));
  // Parents precede the change inside them.
  EXPECT_LT(indexOf(r.items, "A"), indexOf(r.items, "A\\x.txt"));
  EXPECT_LT(indexOf(r.items, "B"), indexOf(r.items, "B\\y.txt"));
  EXPECT_LT(indexOf(r.items, "N"), indexOf(r.items, "N\\f1"));
  // The moved file keeps its identity.
  const ResultItem& moved = r.items[indexOf(r.items, "B\\y.txt")];
  EXPECT_EQ(moved.Ino, fs::Inode(idOf("B/y.txt").LowBytes, 0));
  EXPECT_EQ(moved.DiskPath, at("B/y.txt"));
  EXPECT_EQ(stat(r.stats, "FileAdded"), 7);
  EXPECT_EQ(stat(r.stats, "FileDeleted"), 5);

  // Committed, the state map is what a folder walk of the volume finds: nothing more to report.
  walkRun check = run(params(false));
  EXPECT_EQ(kinds(check.items), (Kinds{{"", K::Added}}));
}

// A journal walk continues only from a position the state map's record vouches for, over rows that picture
// the same file set and carry identifiers; otherwise it walks the folders (a journal error that says why)
// and loses nothing. Each case starts after a baseline, changes the volume (journaled), changes the setup,
// and expects the walk type, the reason and the items.
TEST_F(USNWalkTest, AJournalWalkContinuesOnlyWhereTheStateMapVouchesForIt) {
  struct Case {
    const char* name;
    // Prepares the scan: changes the setup or the state map, and returns the parameters of the walk.
    std::function<WalkParams(USNWalkTest&)> setup;
    std::string reason;  // empty: the journal walk goes ahead
    Kinds want;
  };
  const Case cases[] = {
      {"same setup, the position the last scan reached", [](USNWalkTest& t) { return t.params(true); }, "",
       {{"", K::Added}, {"new.txt", K::Added}}},
      {"an older position of the same journal hands changes out again",
       [](USNWalkTest& t) {
         WalkParams p = t.params(true);
         p.LastUSN = t.firstUSN;
         return p;
       },
       "", {{"", K::Added}, {"new.txt", K::Added}}},
      {"a position later than the state map's",
       [](USNWalkTest& t) {
         WalkParams p = t.params(true);
         p.LastUSN = t.dev->Journal().NextUsn;  // past the record of new.txt
         return p;
       },
       "the journal position ", {{"", K::Added}, {"new.txt", K::Added}}},
      {"the state map replaced, the position kept",
       [](USNWalkTest& t) {
         for (const char* suffix : {"", "-wal", "-shm"}) sfs::remove(t.db + suffix);
         return t.params(true);
       },
       std::string(scanopen::kNoRecord),
       {{"", K::Added}, {"Temp", K::Added}, {"Temp\\t.txt", K::Added}, {"keep.txt", K::Added}, {"new.txt", K::Added}}},
      {"a folder excluded since",
       [](USNWalkTest& t) {
         WalkParams p = t.params(true);
         p.ExcludeFolders = {"/Temp"};
         return p;
       },
       std::string(scanopen::kDefinitionChanged), {{"", K::Added}, {"new.txt", K::Added}, {"Temp", K::Deleted}}},
      {"a folder walk within the time between folder walks",
       [](USNWalkTest& t) {
         WalkParams p = t.params(true);
         p.FullWalkAge = 7 * 86400;
         return p;
       },
       "", {{"", K::Added}, {"new.txt", K::Added}}},
      {"the last folder walk longer ago than the time between folder walks",
       [](USNWalkTest& t) {
         t.shiftFolderWalk(-8 * 86400);
         WalkParams p = t.params(true);
         p.FullWalkAge = 7 * 86400;
         return p;
       },
       "the last complete folder walk began 8 days ago, more than the 7 days between folder walks",
       {{"", K::Added}, {"new.txt", K::Added}}},
      {"no folder walk known",
       [](USNWalkTest& t) {
         t.shiftFolderWalk(0);
         WalkParams p = t.params(true);
         p.FullWalkAge = 7 * 86400;
         return p;
       },
       std::string(scanopen::kNoFolderWalk), {{"", K::Added}, {"new.txt", K::Added}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset(c.name);
    writeFile(at("Temp/t.txt"));
    writeFile(at("keep.txt"), "v1");
    baseline();
    firstUSN = lastUSN;
    writeFile(at("keep.txt"), "v2, longer");
    journal("keep.txt");
    walkRun second = journalWalk();
    ASSERT_EQ(kinds(second.items), (Kinds{{"", K::Added}, {"keep.txt", K::Modified}}));
    create("new.txt");
    const walkRun r = run(c.setup(*this));
    ASSERT_FALSE(r.aborted) << r.errMsg;
    EXPECT_EQ(r.walkType, c.reason.empty() ? walkTypeUSNWalk : walkTypeFolderWalk);
    EXPECT_EQ(r.journalError, !c.reason.empty());
    EXPECT_EQ(r.journalMsg.substr(0, c.reason.size()), c.reason) << r.journalMsg;
    EXPECT_EQ(kinds(r.items), c.want);
  }
}

// Rows written by walks that read no identifiers (a folder walk without use_usn) cannot be found by them: a
// journal walk over them walks the folders instead and records the identifiers, without reporting anything
// that did not change; from then on journal walks find deletions and renames. Switching back reports
// nothing either.
TEST_F(USNWalkTest, SwitchingWalkTypesRecordsIdentifiersAndReportsNothingUnchanged) {
  writeFile(at("a/one.txt"));
  writeFile(at("a/two.txt"));
  writeFile(at("gone.txt"));
  for (const auto& e : sfs::recursive_directory_iterator(vol)) setMtime(e.path().string(), 1'600'000'000);
  setMtime(vol, 1'600'000'000);
  WalkParams plain = params(false);
  plain.UseUSN = false;
  walkRun first = run(plain);
  ASSERT_EQ(kinds(first.items).size(), 5u);

  walkRun switched = run(params(true));
  EXPECT_EQ(switched.walkType, walkTypeFolderWalk);
  EXPECT_EQ(switched.journalMsg, scanopen::kNoIdentities);
  EXPECT_EQ(kinds(switched.items), (Kinds{{"", K::Added}}));

  const auto gone = idOf("gone.txt");
  sfs::remove(at("gone.txt"));
  journalGone(gone, "gone.txt");
  sfs::rename(at("a/one.txt"), at("a/uno.txt"));
  journal("a/uno.txt");
  walkRun r = journalWalk();
  ASSERT_FALSE(r.aborted) << r.errMsg;
  EXPECT_EQ(kinds(r.items), (Kinds{{"", K::Added},
                                   {"a", K::Modified},
                                   {"a\\one.txt", K::Deleted},
                                   {"a\\uno.txt", K::Added},
                                   {"gone.txt", K::Deleted}}));

  // And back: rows with identifiers, a walk that reads none.
  EXPECT_EQ(kinds(run(plain).items), (Kinds{{"", K::Added}}));
}

TEST_F(USNWalkTest, TheParentClimbStopsAtTheFirstUnchangedFolder) {
  writeFile(at("C/D/E/deep.txt"), "v1");
  baseline();
  writeFile(at("C/D/E/deep.txt"), "v2-longer");
  journal("C/D/E/deep.txt");
  walkRun r = journalWalk();
  EXPECT_EQ(kinds(r.items), (Kinds{{"", K::Added}, {"C\\D\\E\\deep.txt", K::Modified}}));
  EXPECT_EQ(stat(r.stats, "FolderScanned"), 1);  // E, found unchanged

  // A new file two levels below new folders: both folders are reported, nearest first, then the file.
  sfs::create_directories(at("C/D/E/F/G"));
  create("C/D/E/F/G/new.txt");
  r = journalWalk();
  EXPECT_EQ(kinds(r.items), (Kinds{{"", K::Added},
                                   {"C\\D\\E", K::Modified},
                                   {"C\\D\\E\\F", K::Added},
                                   {"C\\D\\E\\F\\G", K::Added},
                                   {"C\\D\\E\\F\\G\\new.txt", K::Added}}));
  EXPECT_LT(indexOf(r.items, "C\\D\\E\\F\\G"), indexOf(r.items, "C\\D\\E\\F"));
  EXPECT_LT(indexOf(r.items, "C\\D\\E\\F"), indexOf(r.items, "C\\D\\E\\F\\G\\new.txt"));
}

TEST_F(USNWalkTest, EntriesOutsideTheFileSetOnlyLoseRecordsThatAreGone) {
  writeFile(at("Temp/t.txt"));
  writeFile(at("keep.txt"));
  auto p = params(true);
  p.ExcludeFolders = {"/Temp"};
  p.ExcludeExts = "*.tmp";
  baseline(p);
  create("Temp/new.txt");
  create("skip.tmp");
  p.JournalID = journalID;
  p.LastUSN = lastUSN;
  walkRun r = run(p);
  ASSERT_FALSE(r.aborted) << r.errMsg;
  EXPECT_EQ(kinds(r.items), (Kinds{{"", K::Added}}));
  EXPECT_EQ(stat(r.stats, "FileIneligible"), 2);
}

// Entries a folder walk never reports (special files, links, excluded names) are judged by the journal walk
// as the folder walk judges them, and so are the folders that hold them: the journal walk's items equal a
// folder walk's over a copy of the same state map.
TEST_F(USNWalkTest, EntriesAFolderWalkPassesOverAreJudgedAsItJudgesThem) {
  struct tc {
    const char* name;
    std::function<void(USNWalkTest&)> change;
    std::function<void(USNWalkTest&)> before = {};  // more of the tree before the first backup
  };
  const tc cases[] = {
      {"a change through one name of a file with two",
       [](USNWalkTest& t) {
         writeFile(t.at("A/h1"), "changed through the first name");
         t.journal("A/h1");
       },
       [](USNWalkTest& t) {
         writeFile(t.at("A/h1"), "linked");
         sfs::create_hard_link(t.at("A/h1"), t.at("B/h2"));
       }},
      {"a folder removed with what it holds",
       [](USNWalkTest& t) {
         const usn::FRN dir = t.idOf("B"), child = t.idOf("B/c");
         sfs::remove_all(t.at("B"));
         t.journalGone(child, "c");
         t.journalGone(dir, "B");
       }},
      {"a name that holds a backslash", [](USNWalkTest& t) { t.create("A/back\\slash"); }},
      {"a folder replaced by a file",
       [](USNWalkTest& t) {
         const usn::FRN dir = t.idOf("B"), child = t.idOf("B/c");
         sfs::remove_all(t.at("B"));
         t.journalGone(child, "c");
         t.journalGone(dir, "B");
         t.create("B", "a file where a folder was");
       }},
      {"a FIFO in a folder",
       [](USNWalkTest& t) {
         ASSERT_EQ(::mkfifo(t.at("A/pipe").c_str(), 0600), 0);
         t.journal("A/pipe");
       }},
      {"a socket in a folder",
       [](USNWalkTest& t) {
         ASSERT_EQ(::mknod(t.at("A/sock").c_str(), S_IFSOCK | 0600, 0), 0);
         t.journal("A/sock");
       }},
      {"an excluded extension in a folder", [](USNWalkTest& t) { t.create("A/skip.tmp"); }},
      {"a symbolic link in a folder",
       [](USNWalkTest& t) {
         sfs::create_symlink("keep.txt", t.at("A/link"));
         t.journal("A/link");
       }},
      {"a file replaced by a symbolic link",
       [](USNWalkTest& t) {
         const usn::FRN old = t.idOf("A/f");
         sfs::remove(t.at("A/f"));
         t.journalGone(old, "f");
         sfs::create_symlink("keep.txt", t.at("A/f"));
         t.journal("A/f");
       }},
      {"a folder replaced by a symbolic link",
       [](USNWalkTest& t) {
         const usn::FRN dir = t.idOf("B"), child = t.idOf("B/c");
         sfs::remove_all(t.at("B"));
         t.journalGone(child, "c");
         t.journalGone(dir, "B");
         sfs::create_symlink("A", t.at("B"));
         t.journal("B");
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset("case" + std::to_string(n++));
    writeFile(at("A/keep.txt"));
    writeFile(at("A/f"));
    writeFile(at("B/c"));
    if (c.before) c.before(*this);
    auto p = params(true);
    p.ExcludeExts = "*.tmp";
    baseline(p);
    c.change(*this);
    p.JournalID = journalID;
    p.LastUSN = lastUSN;
    expectSameAsFolderWalk(p);
  }
}

TEST_F(USNWalkTest, AnEmptyJournalGivesTheRootAlone) {
  writeFile(at("a.txt"));
  baseline();
  walkRun r = journalWalk();
  ASSERT_EQ(r.items.size(), 1u);
  EXPECT_EQ(r.items[0].ServerPath, "");
  EXPECT_EQ(r.items[0].ChangeType, K::Added);
  EXPECT_EQ(r.items[0].DiskPath, vol);
}

// The walk reads what the uploader reads: below FSetDir (a snapshot of the volume), not the live volume
// the journal describes.
TEST_F(USNWalkTest, EntriesAreReadAtTheirDiskPathUnderTheFileSetFolder) {
  const std::string snap = tmp.sub("snapshot");
  writeFile(at("a.txt"), "one");
  baseline();
  writeFile(at("a.txt"), "live and longer");
  journal("a.txt");
  mkdir("N");
  create("N/n.txt");
  // The snapshot was taken before the last write to a.txt.
  sfs::copy(vol, snap, sfs::copy_options::recursive);
  writeFile(snap + "/a.txt", "snapshot");
  auto p = params(true);
  p.FSetDir = snap;
  walkRun r = run(p);
  ASSERT_FALSE(r.aborted) << r.errMsg;
  const size_t i = indexOf(r.items, "a.txt");
  ASSERT_LT(i, r.items.size());
  EXPECT_EQ(r.items[i].Stat->Size(), 8);
  EXPECT_EQ(r.items[i].DiskPath, snap + "/a.txt");
  EXPECT_EQ(r.items[indexOf(r.items, "N\\n.txt")].DiskPath, snap + "/N/n.txt");
}

// An entry that cannot be examined now is looked at again by the next run, even though the journal
// position moves past its record.
TEST_F(USNWalkTest, AnEntryThatCannotBeExaminedIsKeptForTheNextRun) {
  writeFile(at("a.txt"), "one");
  baseline();
  writeFile(at("a.txt"), "changed");
  journal("a.txt");
  ffs->setHook([this](Op op, const std::string& path) {
    if (op == Op::Lstat && path == at("a.txt")) return base::Error::AccessDenied("injected");
    return base::Error();
  });
  walkRun r = journalWalk();
  ASSERT_FALSE(r.aborted) << r.errMsg;
  EXPECT_EQ(kinds(r.items), (Kinds{{"", K::Added}}));
  EXPECT_EQ(stat(r.stats, "FileMissed"), 1);

  ffs->setHook({});
  EXPECT_EQ(nextRunReplays(), (Kinds{{"a.txt", K::Added}}));
}

// Only "not found" means that a name is gone: a name that cannot be examined for any other reason (whatever the
// system's message says) keeps its record, is counted missed, and is looked at again by the next run.
TEST_F(USNWalkTest, ANameThatCannotBeExaminedIsNeverTakenForGone) {
  writeFile(at("A/f"), "one");
  sfs::create_directories(at("B"));
  baseline();
  sfs::rename(at("A/f"), at("B/f"));
  journal("B/f");
  ffs->setHook([this](Op op, const std::string& path) {
    if (op == Op::Lstat && path == at("A/f")) return base::Error::AccessDenied("The directory name is invalid.");
    return base::Error();
  });
  walkRun r = journalWalk();
  ASSERT_FALSE(r.aborted) << r.errMsg;
  EXPECT_EQ(kinds(r.items).count("A\\f"), 0u);
  EXPECT_EQ(kinds(r.items).at("B\\f"), K::Added);
  EXPECT_EQ(stat(r.stats, "FileMissed"), 1);

  ffs->setHook({});
  EXPECT_EQ(nextRunReplays().count("A\\f"), 1u) << "the next run looks at the name again";
}

// A file whose path the journal's identifier cannot give now (the query fails for another reason than the
// file being gone) is not taken for deleted: its record stays and the next run looks at it again.
TEST_F(USNWalkTest, AFileTheJournalCannotPlaceNowIsNotTakenForDeleted) {
  writeFile(at("a.txt"), "one");
  baseline();
  writeFile(at("a.txt"), "changed");
  journal("a.txt");
  dev->FailFinalPath(true);
  walkRun r = journalWalk();
  ASSERT_FALSE(r.aborted) << r.errMsg;
  EXPECT_EQ(kinds(r.items), (Kinds{{"", K::Added}}));
  EXPECT_EQ(stat(r.stats, "FileMissed"), 1);

  dev->FailFinalPath(false);
  EXPECT_EQ(nextRunReplays(), (Kinds{{"a.txt", K::Added}}));  // a file goes out again whole
}

TEST_F(USNWalkTest, FailuresAbortTheWalkAndStillEndTheStream) {
  struct tc {
    const char* name;
    std::function<void(USNWalkTest&)> fault;
  };
  const tc cases[] = {
      {"state map look-up by identifier fails",
       [](USNWalkTest& t) { t.smapFails = [](std::string_view op, std::string_view) { return op == "GetByIno"; }; }},
      {"checksum of an entry fails", [](USNWalkTest& t) { t.ffs->nullAcl = {"/a.txt"}; }},
      {"new folder cannot be listed",
       [](USNWalkTest& t) {
         t.ffs->setHook([&t](Op op, const std::string& path) {
           return op == Op::OpenDir && path == t.at("N") ? base::Error::AccessDenied("injected") : base::Error();
         });
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset("case" + std::to_string(n++));
    writeFile(at("a.txt"), "one");
    baseline();
    writeFile(at("a.txt"), "two!");
    journal("a.txt");
    mkdir("N");
    c.fault(*this);
    walkRun r = journalWalk(false);
    EXPECT_TRUE(r.aborted);
    EXPECT_EQ(r.errMsg.rfind("Got error in processing USN records. Error: ", 0), 0u) << r.errMsg;
    ASSERT_FALSE(r.items.empty());
    EXPECT_EQ(r.items[0].ServerPath, "");
  }
}

// A journal that cannot be read to its end (a read fails: it wrapped, was deleted or disabled under the walk)
// turns the walk into a folder walk before anything but the root went out: it reports what a folder walk
// reports, changes the journal never named included, and says why.
TEST_F(USNWalkTest, AJournalThatCannotBeReadToTheEndIsWalkedAsFolders) {
  struct tc {
    const char* name;
    std::function<void(USNWalkTest&)> fault;
  };
  const tc cases[] = {
      {"the first read fails", [](USNWalkTest& t) { t.dev->FailReadNumber(1); }},
      {"a later read fails",
       [](USNWalkTest& t) {
         t.dev->SetRecordsPerRead(1);
         t.dev->FailReadNumber(2);
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset("case" + std::to_string(n++));
    writeFile(at("A/f"), "one");
    writeFile(at("B/c"));
    baseline();
    writeFile(at("A/f"), "two, longer");
    journal("A/f");
    create("A/new");
    writeFile(at("B/unnamed"), "never named by the journal");
    c.fault(*this);
    walkRun r = journalWalk(false);
    ASSERT_FALSE(r.aborted) << r.errMsg;
    EXPECT_NE(r.journalLost, "");
    EXPECT_EQ(kinds(r.items), (Kinds{{"", K::Added},
                                     {"A", K::Modified},
                                     {"A\\f", K::Modified},
                                     {"A\\new", K::Added},
                                     {"B", K::Modified},
                                     {"B\\unnamed", K::Added}}));
    expectEachPathOnce(r.items);
  }
}

TEST_F(USNWalkTest, AnAbortStopsTheJournalLoop) {
  baseline();
  for (int i = 0; i < 400; i++) create("f" + std::to_string(i));
  auto o = openWalker(ffs, params(true), DeviceJournal(dev));
  ASSERT_TRUE(o);
  auto q = o.W->Walk();
  ASSERT_TRUE(q.ok());
  ASSERT_TRUE((*q)->Pop().has_value());
  o.W->AbortWalk("stopped by the test");
  const auto rest = drain(**q);  // ends: the queue is closed after the abort
  EXPECT_LT(rest.size(), 400u);
  EXPECT_TRUE(o.W->Error());
  EXPECT_EQ(o.W->ErrMsg(), "stopped by the test");
  EXPECT_TRUE(scanopen::Close(o.Smap, o.Tm).ok());
}

TEST_F(USNWalkTest, AJournalThatCannotContinueTurnsTheScanIntoAFolderWalk) {
  writeFile(at("a.txt"));
  baseline();
  struct tc {
    const char* name;
    std::function<void(USNWalkTest&)> change;
  };
  const tc cases[] = {
      {"another journal", [](USNWalkTest& t) { t.dev->SetJournalID(t.journalID + 1); }},
      {"records purged", [](USNWalkTest& t) { t.dev->PurgeBefore(t.lastUSN + 1); }},
      {"volume cannot be opened", [](USNWalkTest& t) { t.dev->FailOpen(true); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(at(std::string(c.name) + ".txt"));  // found by the folder walk, never named by the journal
    c.change(*this);
    walkRun r = run(params(true));
    EXPECT_TRUE(r.journalError);
    EXPECT_EQ(r.walkType, walkTypeFolderWalk);
    EXPECT_FALSE(r.aborted) << r.errMsg;
    EXPECT_EQ(kinds(r.items), (Kinds{{"", K::Added}, {std::string(c.name) + ".txt", K::Added}}));
    dev->FailOpen(false);
  }
}

}  // namespace
}  // namespace quillon::scan
