// Rule tables of the entry checks, and the walker's construction.
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "pkg/scanner/scan/digest.h"
#include "pkg/scanner/scan/smapstat.h"
#include "pkg/scanner/smap/sqlitesmap/sqlitesmap.h"
#include "pkg/scanner/scan/testutil_test.h"

namespace quillon::scan {
namespace {

using namespace testing;
using K = ChangeType;

// A Stat whose answers are public fields, so a test can change one property at a time. The
// defaults for time, size and attributes are the values the base row of the modification test
// holds, which makes the unchanged case come out as NoChange.
class fakeStat final : public tarselstat::Stat {
 public:
  bool dir = false;
  int64_t mtime = 1000;
  int64_t size = 10;
  fs::EntryMode mode = 0644;
  uint32_t attrs = winfs::FileAttributeArchive;
  std::shared_ptr<const winfs::WinACL> acl = std::make_shared<winfs::WinACL>("abc");
  std::string name = "n";

  std::shared_ptr<const tarselstat::ACL> ACL() const override { return acl; }
  bool IsDir() const override { return dir; }
  // Lies five ticks past the full second. checkForModification compares whole seconds with the
  // stored MTime, so this fraction must not count as a change.
  base::TimePoint ModTime() const override { return base::FromUnixSeconds(mtime) + base::Ticks(5); }
  // Adds the folder bit from dir, so setting that one field keeps IsDir and Mode in agreement.
  fs::EntryMode Mode() const override { return mode | (dir ? fs::ModeDir : 0); }
  const std::string& Name() const override { return name; }
  int64_t Size() const override { return size; }
  tarselstat::NativeRecord Sys() const override { return winfs::FileAttributeData{attrs, 0, 0, 0, 0, 0}; }
  // Fixed whatever mode and dir say. The expected row in RowOfAResultItem takes its Mode from
  // here.
  uint32_t SystemMode() const override { return 0100644; }
  int Type() const override { return tarselstat::FileType; }
};

// Gives each test walkers over one temporary volume folder, each with a state map database of its
// own, and closes the maps after the test body.
struct ChecksTest : ::testing::Test {
  // Overwrites the volume and database paths in its own copy of p, so callers set just the options
  // they test. The counter makes the names db0, db1 and so on, which keeps walkers in one test
  // from sharing rows.
  opened& make(WalkParams p) {
    p.FSetDir = tmp.sub("vol");
    p.DBFilePath = tmp.sub("db" + std::to_string(dbs++));
    opened r = openWalker(winfs::NewWinFS(), p);
    // EXPECT, because a gtest ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(r.Err.ok()) << r.Err.message();
    walkers.push_back(std::make_unique<opened>(std::move(r)));
    return *walkers.back();
  }
  void TearDown() override {
    // Runs even when an ASSERT has ended the test body early, so the databases are closed in that
    // case too.
    for (auto& w : walkers) EXPECT_TRUE(w->Smap->Close().ok());
  }
  base::TempDir tmp{"checks"};
  int dbs = 0;
  // Declared after tmp and therefore destroyed before it, while the folder still exists. The
  // unique_ptr keeps the references returned by make valid when the vector grows.
  std::vector<std::unique_ptr<opened>> walkers;
};

// Rows start from a stat, row, identifier and checksum that agree, then apply their one change.
// The forced row with a new folder pins the order: the kind is compared before ForceScan,
// otherwise it would come out as Modified.
TEST_F(ChecksTest, CheckForModificationTakesTheFirstDifferenceInOrder) {
  // Kept as a whole, not just as a walker, because its telemetry is read at the end.
  opened& plainRun = make({});
  walkerImpl* plain = plainRun.impl();
  WalkParams fp;
  fp.ForceScan = true;
  walkerImpl* force = make(fp).impl();
  WalkParams sp;
  sp.SkipACL = true;
  walkerImpl* skip = make(sp).impl();

  const std::string sum = "0123456789abcdefghij";
  // Matches the fakeStat defaults, and INo 7 matches the Inode made in the loop. A nonzero
  // identifier on both sides is needed: (0, 0) counts as not read, and the identity rows would
  // then report NoChange.
  smap::Entry base = entry("n");
  base.MTime = 1000;
  base.Size = 10;
  base.INo = 7;
  base.Mdattr = winfs::FileAttributeArchive;
  base.ACLSum = sum;
  struct Case {
    const char* name;
    walkerImpl* w;
    // Receives the four inputs of the check by reference. The loop makes them anew for each row,
    // so no change carries over.
    std::function<void(fakeStat&, smap::Entry&, fs::Inode&, std::string&)> change;
    K want;
  };
  // The stored link has mode 0120777, which is not a regular file, while the current entry is one.
  // Neither is a folder, so the answer is Modified and not CrossRename.
  const Case cases[] = {
      {"unchanged", plain, [](auto&, auto&, auto&, auto&) {}, K::NoChange},
      {"file became folder, even when forced", force, [](fakeStat& s, auto&, auto&, auto&) { s.dir = true; },
       K::CrossRename},
      {"forced", force, [](auto&, auto&, auto&, auto&) {}, K::Modified},
      {"mtime", plain, [](fakeStat& s, auto&, auto&, auto&) { s.mtime++; }, K::Modified},
      {"size of a file", plain, [](fakeStat& s, auto&, auto&, auto&) { s.size++; }, K::Modified},
      {"size of a folder is ignored", plain,
       [](fakeStat& s, smap::Entry& e, auto&, auto&) {
         // The stored row has to become a folder as well, in flag and mode: a differing flag would
         // give CrossRename, and a regular stored mode would give Modified. That leaves the size
         // as the sole difference, and size is compared for regular files only.
         s.dir = true;
         e.IsDir = true;
         e.Mode = 040755;
         s.size++;
       },
       K::NoChange},
      {"low identity", plain, [](auto&, auto&, fs::Inode& i, auto&) { i.LowBytes++; }, K::Modified},
      {"high identity", plain, [](auto&, auto&, fs::Inode& i, auto&) { i.HighBytes = 1; }, K::Modified},
      {"attributes", plain, [](fakeStat& s, auto&, auto&, auto&) { s.attrs |= winfs::FileAttributeHidden; },
       K::Modified},
      {"stored link is now a regular file", plain, [](auto&, smap::Entry& e, auto&, auto&) { e.Mode = 0120777; },
       K::Modified},
      {"ACL alone", plain, [](auto&, auto&, auto&, std::string& a) { a[0] = 'X'; }, K::Modified},
      {"ACL alone with SkipACL", skip, [](auto&, auto&, auto&, std::string& a) { a[0] = 'X'; }, K::NoChange},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeStat st;
    smap::Entry e = base;
    fs::Inode ino(7, 0);
    std::string acl = sum;
    c.change(st, e, ino, acl);
    EXPECT_EQ(c.w->checkForModification(e, st, acl, ino), c.want);
  }
  plainRun.Tm->Close();
  // Of the rows run on plain, just "ACL alone" gets past the earlier comparisons and finds another
  // checksum. The SkipACL row returns before that point and belongs to another walker.
  EXPECT_EQ(stat(plainRun.Tm->GetStats(), "ACLChangeOnly"), 1);
}

// isEligible takes server paths, so the root /inc is written inc here. The pipe, device and socket
// lie in the included folder and are refused for their type alone.
TEST_F(ChecksTest, EligibilityFollowsTypeIncludeExcludeAndExtension) {
  WalkParams p;
  p.RootPaths = {"/inc"};
  p.ExcludeFolders = {"/inc/skip"};
  p.ExcludeExts = "*.tmp";
  auto& w = make(p);
  struct Case {
    fs::EntryMode mode;
    const char* path;
    bool want;
  } const cases[] = {
      {0644, "inc\\a.txt", true},
      {0644, "inc\\a.tmp", false},
      {fs::ModeSymlink | 0777, "inc\\l.tmp", true},
      {fs::ModeNamedPipe, "inc\\pipe", false},
      {fs::ModeDevice | fs::ModeCharDevice, "inc\\dev", false},
      {fs::ModeSocket, "inc\\sock", false},
      {fs::ModeDir | 0755, "inc", true},
      {fs::ModeDir | 0755, "inc\\skip", false},
      {0644, "inc\\skip\\a.txt", false},
      {0644, "other\\a.txt", false},
      {0644, "top.txt", false},
  };
  for (const auto& c : cases) EXPECT_EQ(w->isEligible(c.mode, c.path), c.want) << c.path;
}

// compareWithSmap, popInaccessibleChild and issueDeletions take entries from the same iterator, so
// each step depends on where the one before it stopped. The steps here use up a, b and c in turn.
TEST_F(ChecksTest, SmapIteratorStepsOnARealListing) {
  auto& w = make({});
  std::vector<smap::Entry> rows = {entry("d", true), entry("d\\a"), entry("d\\b"), entry("d\\c")};
  ASSERT_TRUE(w.Smap->Update(rows).ok());
  auto it = w.Smap->ReadDir("d");
  ASSERT_TRUE(it.Err.ok());
  fakeStat st;
  // "B" differs from "b" only in case: no match, nothing consumed.
  auto k = w->compareWithSmap(*it.Iter, st, "d\\B", "", fs::Inode());
  ASSERT_TRUE(k.ok());
  EXPECT_EQ(*k, K::Added);
  // Takes d\a off the listing without reporting it. Left in place, it would be the first entry the
  // next step reports as deleted.
  ASSERT_TRUE(w->popInaccessibleChild(*it.Iter, "d\\a").ok());
  // issueDeletions stops at the first entry this refuses and leaves it unread, which keeps d\c for
  // the comparison that follows.
  auto before = [](const smap::Entry& e) { return e.Path < "d\\c"; };
  ASSERT_TRUE(w->issueDeletions(*it.Iter, before).ok());  // b only: a was kept, c does not sort before
  k = w->compareWithSmap(*it.Iter, st, "d\\c", "", fs::Inode());
  ASSERT_TRUE(k.ok());
  // Any type other than Added proves that d\c was still in front and matched; which one it is does
  // not matter here.
  EXPECT_NE(*k, K::Added);
  ASSERT_TRUE(w->issueDeletions(*it.Iter, [](const smap::Entry&) { return true; }).ok());  // empty: nothing
}

// A folder that is still a folder keeps its logged type. An entry whose kind has changed since it
// was logged becomes CrossRename whatever was logged, and a file that is still a file becomes
// Added unless a CrossRename was logged.
TEST(Checks, TLogChangeType) {
  fakeStat file, dir;
  dir.dir = true;
  struct {
    bool loggedDir;
    K logged;
    bool nowDir;
    K want;
  } cases[] = {
      {true, K::Deleted, true, K::Deleted},        {true, K::Added, true, K::Added},
      {true, K::Modified, true, K::Modified},      {true, K::CrossRename, true, K::CrossRename},
      {true, K::Deleted, false, K::CrossRename},   {true, K::Added, false, K::CrossRename},
      {false, K::Added, true, K::CrossRename},     {false, K::CrossRename, true, K::CrossRename},
      {false, K::Modified, false, K::Added},       {false, K::Deleted, false, K::Added},
      {false, K::Added, false, K::Added},
      // A folder that became a file: the old subtree goes only through a cross rename.
      {false, K::CrossRename, false, K::CrossRename},
  };
  for (const auto& c : cases) {
    smap::Entry e = entry("x", c.loggedDir);
    e.ChType = static_cast<int32_t>(c.logged);
    // The rows have no names, so the inputs serve as the label: "1 2 0" is a folder logged as
    // Deleted that is now a file.
    SCOPED_TRACE(std::to_string(c.loggedDir) + " " + std::to_string(e.ChType) + " " + std::to_string(c.nowDir));
    EXPECT_EQ(getChangeTypeTLog(e, c.nowDir ? static_cast<const tarselstat::Stat&>(dir) : file), c.want);
  }
}

// modeFromStored keeps the nine permission bits and recognises two types, folder and link. The
// regular file 0100644 and the pipe 0010644 therefore both come back as 0644.
TEST(Checks, StoredModesAndTheStateMapStat) {
  EXPECT_EQ(modeFromStored(040755), fs::ModeDir | 0755);
  EXPECT_EQ(modeFromStored(0120777), fs::ModeSymlink | 0777);
  EXPECT_EQ(modeFromStored(0100644), 0644u);
  EXPECT_EQ(modeFromStored(0010644), 0644u);
  smap::Entry e = entry("a\\b\\c.txt");
  e.MTime = 1234;
  e.Size = 99;
  SMapStat s(e);
  EXPECT_EQ(s.Name(), "c.txt");
  EXPECT_EQ(s.Size(), 99);
  EXPECT_EQ(base::UnixSeconds(s.ModTime()), 1234);
  // Still carries the type bits, unlike the result of modeFromStored, which would be 0644.
  EXPECT_EQ(s.Mode(), 0100644u);
  // The state map row has a checksum but no descriptor, so there is none to return; calculateACL
  // would answer such a stat with an error.
  EXPECT_EQ(s.ACL(), nullptr);
  EXPECT_EQ(s.Type(), tarselstat::FileType);
}

// The marshalled form is a four-byte length, lowest byte first, followed by the text: 3 and then
// abc, seven bytes in all. The checksum covers the length as well.
TEST(Checks, ACLChecksumIsSHA1OfTheMarshalledDescriptor) {
  fakeStat st;
  auto r = calculateACL(st);
  ASSERT_TRUE(r.ok());
  // The explicit length is needed because the literal contains NUL bytes, at which a string made
  // from a plain char pointer would end.
  EXPECT_EQ(r->ACL, std::string("\x03\0\0\0abc", 7));
  static const char hex[] = "0123456789abcdef";
  std::string h;
  // unsigned char keeps bytes from 0x80 upwards from turning into negative indexes. The first
  // byte, 0x0e, gives 0 from the shift and e from the mask.
  for (unsigned char c : r->Sum) h += {hex[c >> 4], hex[c & 15]};
  EXPECT_EQ(h, "0e384d8eefcc8717159331382cd1fcc9411a7352");
}

// Descriptors a careless cache would confuse (one byte apart at the end, in the middle or after a NUL, one
// a prefix of another, empty, long), more of them than a thread keeps, taken in jumps by several threads at
// once: every result holds the entry's own bytes and the SHA-1 of them, a result stays whole after its
// digest has left the cache, and an entry right after one with the same bytes shares that one's digest.
TEST(Checks, ACLChecksumsOfInterleavedDescriptorsAreEachTheirOwn) {
  // Eleven texts against the eight digests a thread keeps, so a full round has to push some out.
  const std::vector<std::string> texts = {
      "abc", "abd", "bbc", "abcd", "", std::string("a\0c", 3), std::string("a\0d", 3), std::string(300, 's'),
      std::string(150, 's') + "t" + std::string(149, 's'), "O:S-1-22-1-0G:S-1-22-2-0D:(A;;FRFW;;;S-1-22-1-0),7",
      "O:S-1-22-1-1G:S-1-22-2-0D:(A;;FRFW;;;S-1-22-1-0),7"};
  const size_t n = texts.size();
  // Expected values come straight from Marshal and SHA1Digest, past the cache, so the cache is not
  // compared with itself.
  std::vector<std::string> wantACL;
  std::vector<std::string> wantSum;
  for (const auto& t : texts) {
    std::string bytes;
    tarselstat::BufferWriter w(bytes);
    ASSERT_TRUE(winfs::WinACL(t).Marshal(w).ok());
    auto sum = SHA1Digest(bytes);
    ASSERT_TRUE(sum.ok());
    wantACL.push_back(bytes);
    wantSum.push_back(*sum);
  }
  // Two texts with equal checksums would hide a mix-up between them.
  ASSERT_EQ(std::set<std::string>(wantSum.begin(), wantSum.end()).size(), n);

  // Goes round the texts eight times in steps of stride: with 3 the order is 0, 3, 6, 9, 1, 4 and
  // so on, as 12 mod 11 is 1.
  auto walk = [&](size_t stride) {
    // Keeps the first result for each text until the walk is over, when its digest has been pushed
    // out at least once; an empty slot means the text has not come up yet.
    std::vector<std::optional<ACLResult>> first(n);
    fakeStat st;
    for (size_t step = 0; step < 8 * n; step++) {
      const size_t k = (step * stride) % n;
      st.acl = std::make_shared<winfs::WinACL>(texts[k]);
      auto r = calculateACL(st);
      // Inside the lambda a failed ASSERT ends this walk alone; the other threads carry on.
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(r->ACL, wantACL[k]) << "text #" << k << " at step " << step;
      EXPECT_EQ(r->Sum, wantSum[k]) << "text #" << k << " at step " << step;
      // The same bytes again in another object, as the next entry of a folder would have them.
      st.acl = std::make_shared<winfs::WinACL>(texts[k]);
      auto again = calculateACL(st);
      ASSERT_TRUE(again.ok());
      // Compares the digest objects, not their contents: the second call must find what the first
      // one stored instead of computing an equal copy.
      EXPECT_EQ(again->Digest, r->Digest) << "text #" << k << " at step " << step;
      // Moving is fine at this point because r is not used again in this step.
      if (!first[k]) first[k] = std::move(r).value();
    }
    for (size_t k = 0; k < n; k++) {
      EXPECT_EQ(first[k]->ACL, wantACL[k]) << "text #" << k << " long after";
      EXPECT_EQ(first[k]->Sum, wantSum[k]) << "text #" << k << " long after";
    }
  };
  std::vector<std::thread> threads;
  for (size_t stride : {3, 5, 7}) threads.emplace_back(walk, stride);  // each coprime with n: all texts
  walk(1);
  // The walks refer to the texts and expected values on this stack, so they must end before the
  // test returns.
  for (auto& t : threads) t.join();
}

// Byte order puts B (0x42) before a (0x61), so the first list counts as sorted although a
// dictionary order would swap them.
TEST(Checks, EntriesSortedAsBytes) {
  class named final : public fs::DirEntry {
   public:
    explicit named(std::string n) : n(std::move(n)) {}
    fs::EntryMode Mode() const override { return 0; }
    const std::string& Name() const override { return n; }
    base::Result<fs::DirPtr> OpenDir() const override { return base::Error::Other("no"); }
    std::string Path() const override { return n; }
    base::Result<fs::StatPtr> Stat() const override { return base::Error::Other("no"); }
    tarselstat::NativeRecord Sys() const override { return {}; }
    std::string n;
  };
  auto list = [](std::vector<std::string> names) {
    std::vector<fs::DirEntryPtr> v;
    for (auto& n : names) v.push_back(std::make_shared<named>(n));
    return fs::DirEntryList(std::move(v));
  };
  EXPECT_TRUE(areEntriesSorted(list({"B", "a", "b"})));
  EXPECT_FALSE(areEntriesSorted(list({"b", "a"})));
  EXPECT_TRUE(areEntriesSorted(list({})));
}

// The row a result item is recorded with: raw checksum bytes and the change type for a T-Log row (the
// same row a commit writes); only path, folder flag and age for an age update.
TEST(Checks, RowOfAResultItem) {
  ResultItem item;
  auto st = std::make_shared<fakeStat>();
  item.Stat = st;
  item.ServerPath = "x\\a&b.txt";
  // Both halves are nonzero and differ, so a swapped or dropped half would show in the row.
  item.Ino = fs::Inode(1125899906842624, 7);
  item.ACLSum = std::string(20, '\xab');
  item.ChangeType = K::Modified;
  item.MDAttr = 0x20;
  smap::Entry want;
  want.Path = "x\\a&b.txt";
  want.MTime = 1000;
  // The item was given no age, and the row must carry MaxAge all the same.
  want.Age = MaxAge;
  want.INo = 1125899906842624;
  want.INoHigh = 7;
  want.ChType = 1;
  want.Size = 10;
  want.Mode = 0100644;
  want.ACLSum = item.ACLSum;
  want.Mdattr = 0x20;
  EXPECT_EQ(RowOf(item), want);

  // item.Stat points to this same object, so the item becomes a folder too. Its checksum,
  // identifier and attributes are still set from above, which shows that RowOf leaves them out for
  // an age update.
  st->dir = true;
  item.ChangeType = K::AgeUpdation;
  item.Age = 1700000000;
  smap::Entry age;
  age.Path = item.ServerPath;
  age.IsDir = true;
  age.Age = 1700000000;
  EXPECT_EQ(RowOf(item), age);
}

// Zero and negative counts are replaced by 2 workers, 2 connections and 4 TM workers, while 1 is
// the smallest value kept.
TEST(Checks, OnlyCountsBelowOneTakeTheirDefaults) {
  struct Case {
    int workers, conns, tmWorkers;
    int wantWorkers, wantConns, wantTMWorkers;
  };
  // The minimum int is included because code that negated a count to test its sign would overflow
  // on it.
  const Case cases[] = {
      {0, 0, 0, 2, 2, 4},
      {-1, -7, -3, 2, 2, 4},
      {std::numeric_limits<int>::min(), -1, 0, 2, 2, 4},
      {1, 1, 1, 1, 1, 1},
      {5, 3, 8, 5, 3, 8},
  };
  for (const Case& c : cases) {
    WalkParams p;
    p.FSetDir = "/x";
    p.WalkType = walkTypeUSNWalk;
    p.WorkerCount = c.workers;
    p.SqliteNConn = c.conns;
    p.TMWorkerCount = c.tmWorkers;
    const WalkParams d = WithDefaults(p);
    EXPECT_EQ(d.WorkerCount, c.wantWorkers) << c.workers;
    EXPECT_EQ(d.SqliteNConn, c.wantConns) << c.conns;
    EXPECT_EQ(d.TMWorkerCount, c.wantTMWorkers) << c.tmWorkers;
    // Nothing else is touched.
    p.WorkerCount = d.WorkerCount, p.SqliteNConn = d.SqliteNConn, p.TMWorkerCount = d.TMWorkerCount;
    // With the three counts copied over, the formatted texts must be equal, which checks the other
    // printed fields without naming them.
    EXPECT_EQ(FormatWalkParams(d), FormatWalkParams(p));
  }
}

TEST(Checks, NewWalkerDefaultsAndErrors) {
  base::TempDir tmp{"newwalker"};
  WalkParams p;
  p.FSetDir = tmp.str();
  p.DBFilePath = tmp.sub("db");
  // Formats the parameters as the caller filled them in: the counts still read 0, since the
  // defaults are applied in NewWalker.
  EXPECT_EQ(FormatWalkParams(p),
            "{FSetDir:" + tmp.str() +
                " RootPaths:[] ExcludeFolders:[] ExcludeExts: IncludeExts: WorkerCount:0 TMWorkerCount:0 "
                "UseUSN:false SmartScan:false ForceScan:false AgeThreshold:0 SkipACL:false DBFilePath:" +
                tmp.sub("db") + " SqliteNConn:0 WalkType:0 IsReFS:false JournalID:0 LastUSN:0 FullWalkAge:0}");
  auto sm = sqlitesmap::InitDB(tmp.sub("db"), 1, false);
  ASSERT_TRUE(sm.ok());
  {
    // Leaves out one dependency at a time, so each error message can be tied to its cause.
    auto r = NewWalker(nullptr, p, {*sm, nullptr, nullptr});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "FileSystem not specified for the walk");
    auto noMap = NewWalker(winfs::NewWinFS(), p, {nullptr, nullptr, nullptr});
    ASSERT_FALSE(noMap.ok());
    EXPECT_EQ(noMap.error().message(), "State map not specified for the walk");
  }
  {
    auto r = NewWalker(winfs::NewWinFS(), p, {*sm, nullptr, nullptr});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ((*r)->Params().WorkerCount, 2);
    EXPECT_EQ((*r)->Params().SqliteNConn, 2);
    EXPECT_EQ((*r)->Params().TMWorkerCount, 4);
  }
  WalkParams badFilter = p;
  // Include folders have to be absolute, and NewWalker returns that as an error instead of a
  // walker.
  badFilter.RootPaths = {"relative"};
  EXPECT_FALSE(NewWalker(winfs::NewWinFS(), badFilter, {*sm, nullptr, nullptr}).ok());
  // The test opened this map itself and closes it once the walker from the inner block is gone.
  EXPECT_TRUE((*sm)->Close().ok());
}

// Opening a walk opens what it uses and closes it again when a later step fails, so that nothing of a
// failed start request stays open.
TEST(Checks, OpenClosesWhatItOpenedWhenALaterStepFails) {
  base::TempDir tmp{"scanopen"};
  WalkParams p;
  p.FSetDir = tmp.str();
  p.DBFilePath = tmp.sub("db");
  EXPECT_EQ(openWalker(nullptr, p).Err.message(), "FileSystem not specified for the walk");

  WalkParams badDB = p;
  badDB.DBFilePath = tmp.sub("missing/db");
  opened r = openWalker(winfs::NewWinFS(), badDB);
  EXPECT_FALSE(r);
  EXPECT_FALSE(r.Err.ok());

  WalkParams badFilter = p;
  badFilter.RootPaths = {"relative"};
  opened f = openWalker(winfs::NewWinFS(), badFilter);
  EXPECT_FALSE(f);
  EXPECT_FALSE(f.Err.ok());
  WalkParams journal = p;
  journal.UseUSN = true;
  // A root include is accepted by the filter, so the failure can come from the journal step.
  journal.RootPaths = {"/"};
  // Refuses to open the journal; its error text must arrive unchanged in Err.
  opened j = openWalker(winfs::NewWinFS(), journal, [](const std::string&, bool, uint64_t, int64_t) {
    return JournalOpen{nullptr, base::Error::Other("access denied"), false};
  });
  EXPECT_FALSE(j);
  EXPECT_EQ(j.Err.message(), "access denied");

  // Both attempts had opened the state map before a later step failed. Smap is still set, but a
  // read gives kClosed, which proves the map was closed and not just left behind. r is not
  // included, as its database could not be opened.
  for (const opened* failed : {&f, &j}) {
    ASSERT_TRUE(failed->Smap);
    EXPECT_EQ(failed->Smap->Get("").error().kind(), base::ErrorKind::kClosed);
  }
}

}  // namespace
}  // namespace quillon::scan
