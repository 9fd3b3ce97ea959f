// Operations and iterators of the state map, against real database files.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <functional>
#include <thread>

#include "base/tempdir.h"
#include "pkg/scanner/smap/sqlitesmap/sqlitesmap.h"
#include "pkg/scanner/smap/sqlitesmap/testutil_test.h"

namespace quillon::sqlitesmap {
namespace {

using smaptest::entry;
using smaptest::rawDB;
using Paths = std::vector<std::string>;

// Gives each test a new database file opened with two pooled connections and the identifier index.
// The helpers write through m, while rawDB opens the same file on its own, so a test can look at
// stored rows or change them without going through the state map.
struct SMapTest : ::testing::Test {
  void SetUp() override {
    auto r = InitDB(file, 2, true);
    ASSERT_TRUE(r.ok()) << r.error().message();
    m = std::move(*r);
  }
  // The ASSERT in this helper and in tlog leaves only the helper: the failure is recorded and the
  // calling test carries on.
  void update(const Paths& paths, bool dir = false) {
    std::vector<smap::Entry> list;
    for (const auto& p : paths) list.push_back(entry(p, dir));
    ASSERT_TRUE(m->Update(list).ok());
  }
  void tlog(const Paths& paths) {
    std::vector<smap::Entry> list;
    for (const auto& p : paths) list.push_back(entry(p));
    ASSERT_TRUE(m->InsertTLog(list).ok());
  }
  // Every path an iterator hands out, checking that Peek always agrees with the following Next.
  static Paths drain(smap::IterResult r) {
    EXPECT_TRUE(r.Err.ok()) << r.Err.message();
    Paths out;
    for (;;) {
      // Peek goes first, so it is the call that loads a new page. It returns a copy, which leaves
      // the buffered entry for Next to move out, and the two can be compared.
      auto peek = r.Iter->Peek();
      auto next = r.Iter->Next();
      EXPECT_TRUE(peek.ok() && next.ok());
      if (!next.ok() || !next->has_value()) {
        EXPECT_FALSE(peek.ok() && peek->has_value());
        break;
      }
      EXPECT_EQ(**peek, **next);
      out.push_back((*next)->Path);
    }
    // The end is sticky.
    auto after = r.Iter->Next();
    EXPECT_TRUE(after.ok() && !after->has_value());
    return out;
  }
  // The paths of the rows with this identifier, sorted.
  Paths pathsByIno(int64_t ino, int64_t inohigh) {
    auto got = m->GetByIno(ino, inohigh);
    EXPECT_TRUE(got.ok()) << got.error().message();
    Paths paths;
    if (got.ok()) {
      for (const auto& e : *got) paths.push_back(e.Path);
    }
    std::sort(paths.begin(), paths.end());
    return paths;
  }
  Paths statemapRows() { return rawDB(file).column("SELECT path FROM statemap ORDER BY path"); }
  Paths tlogRows() { return rawDB(file).column("SELECT path FROM logqueue ORDER BY path"); }

  base::TempDir tmp;
  // Built from tmp, so tmp has to be declared before it. As m comes last it is destroyed first,
  // before the folder that holds its file.
  std::string file = tmp.sub("state.db");
  std::shared_ptr<smap::SMap> m;
};

TEST_F(SMapTest, EntriesRoundTripByteForByte) {
  // Names with quotes, SQL text, pattern characters and multi-byte UTF-8, plus a pair that differs
  // only in case and must stay two rows.
  const Paths paths = {"plain",
                       "with space\\file name.txt",
                       "quote\"s and 'apostrophes'",
                       "100%",
                       "a_b",
                       "back\\slash\\deep\\x",
                       "caf\xC3\xA9\\\xE6\x97\xA5\xE6\x9C\xAC\\\xF0\x9F\x98\x80",
                       "Case",
                       "case",
                       "'; DROP TABLE statemap; --"};
  std::vector<smap::Entry> list;
  for (size_t i = 0; i < paths.size(); ++i) {
    // With ten paths the times run from -5 to 4, and the fields below sit at the ends of their
    // ranges. A column read back through a narrower type or with the wrong sign would change at
    // least one of them.
    smap::Entry e = entry(paths[i], i % 2 == 0, static_cast<int64_t>(i) - 5);
    e.INo = -static_cast<int64_t>(i);
    e.INoHigh = std::numeric_limits<int64_t>::min() + static_cast<int64_t>(i);
    e.Size = std::numeric_limits<int64_t>::max() - static_cast<int64_t>(i);
    e.Mode = 0xFFFFFFFFu - static_cast<uint32_t>(i);
    e.Mdattr = 0x80000000u | static_cast<uint32_t>(i);
    // The explicit length 3 keeps the leading NUL byte in the string. Together with the 17
    // repeated bytes the digest has 20, and code that stopped at the first NUL would return it
    // empty.
    e.ACLSum = std::string("\0\xff\x01", 3) + std::string(17, static_cast<char>(i));
    list.push_back(e);
  }
  ASSERT_TRUE(m->Update(list).ok());
  for (auto want : list) {
    auto got = m->Get(want.Path);
    ASSERT_TRUE(got.ok() && got->has_value()) << want.Path;
    // Update stores no age from the entry, so a new row reads back with maxAge whatever the entry
    // held.
    want.Age = maxAge;
    EXPECT_EQ(**got, want) << want.Path;
  }
  EXPECT_FALSE(m->Get("CASE")->has_value());
  EXPECT_EQ(statemapRows().size(), paths.size());
}

TEST_F(SMapTest, EmptyAndNullDigestsReadBackEmpty) {
  smap::Entry e = entry("nosum");
  e.ACLSum.clear();
  ASSERT_TRUE(m->Update(std::vector{e, entry("nulled")}).ok());
  rawDB db(file);
  // An empty digest is bound as a zero-length BLOB, giving "blob0". Had it been bound as NULL, the
  // whole concatenation would be NULL.
  EXPECT_EQ(db.column("SELECT typeof(aclsum) || length(aclsum) FROM statemap WHERE path = 'nosum'"),
            Paths{"blob0"});
  db.exec("UPDATE statemap SET aclsum = NULL WHERE path = 'nulled'");
  EXPECT_EQ((*m->Get("nosum"))->ACLSum, "");
  EXPECT_EQ((*m->Get("nulled"))->ACLSum, "");
}

TEST_F(SMapTest, UpdateKeepsAgeGivesNewRowsMaxAgeAndDropsTLogRows) {
  tlog({"old", "new"});
  smap::Entry aged = entry("old");
  aged.Age = 500;
  // No statemap row exists for "old" yet, so UpdateAge inserts the whole entry, age included. The
  // Update below then meets one existing row and one new path in a single call.
  ASSERT_TRUE(m->UpdateAge(std::vector{aged}).ok());
  smap::Entry changed = entry("old", false, 999);
  changed.Size = 1;
  changed.Age = 1;  // ignored: Update never writes the age
  ASSERT_TRUE(m->Update(std::vector{changed, entry("new")}).ok());
  auto old = *m->Get("old");
  EXPECT_EQ(old->Age, 500);
  EXPECT_EQ(old->MTime, 999);
  EXPECT_EQ(old->Size, 1);
  EXPECT_EQ((*m->Get("new"))->Age, maxAge);
  EXPECT_TRUE(tlogRows().empty());
}

TEST_F(SMapTest, UpdateAgeInsertsWholeEntryOrSetsOnlyTheAge) {
  smap::Entry zeros;
  zeros.Path = "Users\\me";
  zeros.Age = 77;
  ASSERT_TRUE(m->UpdateAge(std::vector{zeros}).ok());
  EXPECT_EQ(**m->Get("Users\\me"), zeros);
  // There is no row for "Users" itself. The listing needs only the prefix "Users\" and the level
  // one below it, so a row inserted without its level would be missing here.
  EXPECT_EQ(drain(m->ReadDir("Users")), Paths{"Users\\me"});  // the level was stored

  update({"kept"});
  // Differs from the stored row in kind and time as well as age. As the row exists, updateAge
  // changes it and insertAge is not reached, so only the 88 may show up.
  smap::Entry other = entry("kept", true, 12345);
  other.Age = 88;
  ASSERT_TRUE(m->UpdateAge(std::vector{other}).ok());
  smap::Entry want = entry("kept");
  want.Age = 88;
  EXPECT_EQ(**m->Get("kept"), want);
}

TEST_F(SMapTest, TLogKeepsFirstRowAndListsFoldersBeforeDescendantsRootFirst) {
  smap::Entry first = entry("Docs\\a");
  first.ChType = 1;
  smap::Entry second = first;
  second.ChType = 2;
  second.MTime = 5;
  ASSERT_TRUE(m->InsertTLog(std::vector{first}).ok());
  // Same path as the first insert but another ChType and time. The row already queued wins, so
  // docsA must still equal first.
  ASSERT_TRUE(m->InsertTLog(std::vector{second}).ok());
  tlog({"", "Docs", "B", "Docs b", "Docs\\a\\z"});
  auto r = m->ReadTLog();
  ASSERT_TRUE(r.Err.ok());
  std::optional<smap::Entry> docsA;
  Paths order;
  for (;;) {
    auto e = r.Iter->Next();
    ASSERT_TRUE(e.ok());
    if (!e->has_value()) break;
    if ((*e)->Path == "Docs\\a") docsA = **e;
    order.push_back((*e)->Path);
  }
  ASSERT_TRUE(docsA.has_value());
  EXPECT_EQ(*docsA, first);
  // "Docs b" sorts between "Docs" and its children (' ' before '\\'); a folder still precedes its subtree.
  EXPECT_EQ(order, (Paths{"", "B", "Docs", "Docs b", "Docs\\a", "Docs\\a\\z"}));
}

TEST_F(SMapTest, TLogPagesEndAfterTheLastRowWhateverTheCount) {
  // The page size is 64. With 64 rows the full page leaves more set, and a further read has to
  // find nothing; 65 puts one row on a second page, and 129 needs a third.
  for (int n : {1, 63, 64, 65, 128, 129}) {
    SCOPED_TRACE(n);
    rawDB(file).exec("DELETE FROM logqueue");
    // The root's path is empty, and so is the iterator's lastPath before the first page. This row
    // would be lost if the first page were read as a continuation after lastPath.
    Paths rows = {""};
    // Adding 1000 keeps the numbers at four digits, so byte order and numeric order agree.
    for (int i = 1; i < n; ++i) rows.push_back("f" + std::to_string(1000 + i));
    tlog(rows);
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(drain(m->ReadTLog()), rows);
  }
}

TEST_F(SMapTest, ReadDirPagesByKeyAtPageBoundaries) {
  // Rows around the folder that must never show up in its listing: itself, siblings sorting on either side
  // of its children, and a grandchild.
  update({"Dir", "Dir2", "Dir2\\x", "Dir!\\y", "Dir]\\z", "Dir\\f1000\\deep"});
  for (int n : {0, 1, 63, 64, 65, 128, 129}) {
    SCOPED_TRACE(n);
    // The GLOB star also matches backslashes, so without the level condition this would delete
    // "Dir\f1000\deep" too and the later rounds would no longer test it.
    rawDB(file).exec("DELETE FROM statemap WHERE level = 2 AND path GLOB 'Dir\\f*'");
    Paths kids;
    for (int i = 0; i < n; ++i) kids.push_back("Dir\\f" + std::to_string(1000 + i));
    update(kids);
    EXPECT_EQ(drain(m->ReadDir("Dir")), kids);
  }
}

TEST_F(SMapTest, RootListingIsLevelOneInByteOrderAndGetDirsOnlyFolders) {
  update({"", "a", "B", "a\\x", "file.txt"});
  update({"Zdir", "adir", "adir\\inner"}, true);
  // The root's own row is not its child and stays out, as does "a\x" one level further down. Upper
  // case comes first because 'Z' (0x5A) is below 'a' (0x61).
  EXPECT_EQ(drain(m->ReadDir("")), (Paths{"B", "Zdir", "a", "adir", "file.txt"}));
  EXPECT_EQ(drain(m->GetDirs("")), (Paths{"Zdir", "adir"}));
  EXPECT_EQ(drain(m->GetDirs("adir")), (Paths{"adir\\inner"}));
  Paths many;
  for (int i = 0; i < 65; ++i) many.push_back("d" + std::to_string(100 + i));
  update(many, true);
  auto dirs = drain(m->GetDirs(""));
  // The 65 new folders plus "Zdir" and "adir" make 67, so the folder listing also has to cross a
  // page boundary: 64 rows, then 3.
  EXPECT_EQ(dirs.size(), 67u);
}

TEST_F(SMapTest, WildcardCharactersInNamesMatchOnlyThemselves) {
  // In a LIKE pattern '_' stands for one character and '%' for a run of them, so "New_folder"
  // would also match "New folder" and "NewXfolder", and "100%" would match "100x".
  update({"New_folder\\a", "New folder\\b", "NewXfolder\\c", "100%\\d", "100x\\e", "100%x\\f", "New_folder",
          "New folder", "100%", "100x", "^\\g", "^x\\h"});
  EXPECT_EQ(drain(m->ReadDir("New_folder")), Paths{"New_folder\\a"});
  EXPECT_EQ(drain(m->ReadDir("100%")), Paths{"100%\\d"});
  EXPECT_EQ(drain(m->ReadDir("^")), Paths{"^\\g"});
  ASSERT_TRUE(m->Delete(Paths{"New_folder", "100%"}, true).ok());
  EXPECT_EQ(statemapRows(),
            (Paths{"100%x\\f", "100x", "100x\\e", "New folder", "New folder\\b", "NewXfolder\\c", "^\\g", "^x\\h"}));
}

TEST_F(SMapTest, RecursiveDeleteKeepsSiblingsAndDescendantTLogRows) {
  update({"Docs", "Docs\\a", "Docs\\a\\b", "Docs2", "Docs2\\x", "Docs.txt", ""});
  tlog({"Docs", "Docs\\a", "Docs2"});
  ASSERT_TRUE(m->Delete(Paths{"Docs"}, true).ok());
  // The subtree is the range from "Docs\" up to "Docs]". "Docs.txt" and "Docs2" lie below it,
  // since '.' (0x2E) and '2' (0x32) sort before '\' (0x5C).
  EXPECT_EQ(statemapRows(), (Paths{"", "Docs.txt", "Docs2", "Docs2\\x"}));
  // Only the log row of the path passed to Delete goes; those of its descendants stay queued even
  // though their statemap rows are gone.
  EXPECT_EQ(tlogRows(), (Paths{"Docs2", "Docs\\a"}));
  ASSERT_TRUE(m->Delete(Paths{"Docs2"}, false).ok());
  EXPECT_EQ(statemapRows(), (Paths{"", "Docs.txt", "Docs2\\x"}));
  EXPECT_EQ(tlogRows(), (Paths{"Docs\\a"}));
}

TEST_F(SMapTest, DeletingTheRootRemovesOnlyItsOwnRows) {
  // For the empty path the recursive range becomes "\" up to "]", which holds neither "a" nor
  // "a\b". Both rounds therefore remove the root's row and nothing else.
  for (bool recursive : {true, false}) {
    SCOPED_TRACE(recursive);
    update({"", "a", "a\\b"});
    tlog({"", "a"});
    ASSERT_TRUE(m->Delete(Paths{""}, recursive).ok());
    EXPECT_EQ(statemapRows(), (Paths{"a", "a\\b"}));
    EXPECT_EQ(tlogRows(), Paths{"a"});
  }
}

TEST_F(SMapTest, GetByInoFindsEveryRowWithBothHalves) {
  smap::Entry a = entry("a"), b = entry("b"), c = entry("c");
  // All three share the low half, and c differs in the high half only. A lookup by the low half
  // alone would return c as well.
  a.INo = b.INo = c.INo = 9;
  c.INoHigh = 2;
  ASSERT_TRUE(m->Update(std::vector{a, b, c}).ok());
  EXPECT_EQ(pathsByIno(9, 1), (Paths{"a", "b"}));
  EXPECT_TRUE(pathsByIno(9, 3).empty());
  EXPECT_FALSE(m->Get("nothing")->has_value());
}

// A row rewritten with another identity or kind must leave no trace of the old one in the indexes.
TEST_F(SMapTest, UpdateOfIdentityOrKindMovesTheRowInEveryIndex) {
  // All three start as files with the identifier (7, 1). Below, f takes a new identifier, d
  // becomes a folder, and g changes only its time and size, so both the whole rewrite and the
  // in-place update are used.
  update({"d", "d\\f", "g"});
  smap::Entry f = entry("d\\f", false, 300);
  f.INo = 55;
  f.INoHigh = 3;
  smap::Entry d = entry("d", true);  // a file replaced by a folder of the same name
  smap::Entry g = entry("g", false, 400);  // modified in place
  g.Size = 9;
  ASSERT_TRUE(m->Update(std::vector{f, d, g}).ok());
  f.Age = maxAge;
  EXPECT_EQ(**m->Get("d\\f"), f);
  EXPECT_EQ(pathsByIno(55, 3), Paths{"d\\f"});
  // "d\f" must be gone from its old identifier, while d keeps it although its kind changed.
  EXPECT_EQ(pathsByIno(7, 1), (Paths{"d", "g"}));
  EXPECT_EQ(drain(m->GetDirs("")), Paths{"d"});
  EXPECT_EQ(drain(m->ReadDir("d")), Paths{"d\\f"});
  EXPECT_EQ((*m->Get("g"))->MTime, 400);
  EXPECT_EQ((*m->Get("g"))->Size, 9);
  rawDB db(file);
  // SQLite compares the table with its indexes here, so a leftover or missing index entry would
  // appear in place of the single "ok".
  EXPECT_EQ(db.column("PRAGMA integrity_check"), Paths{"ok"});
}

TEST_F(SMapTest, FailedWritesLeaveTheDatabaseAsBefore) {
  update({"Docs", "Docs\\a", "bad", "exists"});
  tlog({"new1", "exists", "Docs"});
  rawDB db(file);
  // RAISE(ABORT) undoes only the statement that failed and leaves the transaction open. Work done
  // by earlier statements disappears only if the writer rolls back, which is what the dumps
  // compare.
  db.exec(
      "CREATE TRIGGER f1 BEFORE INSERT ON statemap WHEN NEW.path = 'bad2' BEGIN SELECT RAISE(ABORT, 'boom'); END;"
      "CREATE TRIGGER f2 BEFORE INSERT ON logqueue WHEN NEW.path = 'bad2' BEGIN SELECT RAISE(ABORT, 'boom'); END;"
      "CREATE TRIGGER f3 BEFORE DELETE ON statemap WHEN OLD.path = 'bad' BEGIN SELECT RAISE(ABORT, 'boom'); END;");
  auto dump = [&] {
    return db.column(
        "SELECT 's' || quote(path) || mtime || age || quote(aclsum) FROM statemap UNION ALL "
        "SELECT 'l' || quote(path) || mtime || age || chtype FROM logqueue ORDER BY 1");
  };
  const Paths before = dump();
  smap::Entry aged = entry("exists");
  aged.Age = 3;
  // "bad2" comes last so that the earlier entries have been processed when the trigger fires.
  // Update, for one, has by then inserted "new1", dropped its log row and rewritten "exists".
  const std::vector<smap::Entry> failing = {entry("new1"), entry("exists", false, 555), aged, entry("bad2")};
  const std::function<base::Error()> writers[] = {
      [&] { return m->Update(failing); },
      [&] { return m->UpdateAge(failing); },
      [&] { return m->InsertTLog(failing); },
      [&] { return m->Delete(Paths{"Docs", "exists", "bad"}, true); },
  };
  for (size_t i = 0; i < std::size(writers); ++i) {
    base::Error err = writers[i]();
    EXPECT_FALSE(err.ok()) << i;
    EXPECT_NE(err.message().find("boom"), std::string::npos) << err.message();
    EXPECT_EQ(dump(), before) << i;
  }
  // The connections are usable afterwards: nothing was left inside a transaction.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(m->Update(std::vector{entry("after" + std::to_string(i))}).ok());
}

TEST_F(SMapTest, EmptyListsNeedNoConnectionAndClosedMapFailsFast) {
  ASSERT_TRUE(m->Close().ok());
  // Empty lists return before a connection is requested, so they succeed even on a closed map. The
  // same call with one entry reports kClosed.
  EXPECT_TRUE(m->Update({}).ok());
  EXPECT_TRUE(m->UpdateAge({}).ok());
  EXPECT_TRUE(m->InsertTLog({}).ok());
  EXPECT_TRUE(m->Delete({}, true).ok());
  EXPECT_EQ(m->Update(std::vector{entry("x")}).kind(), base::ErrorKind::kClosed);
  EXPECT_EQ(m->Get("x").error().kind(), base::ErrorKind::kClosed);
  EXPECT_EQ(m->GetInfo().error().kind(), base::ErrorKind::kClosed);
  auto r = m->ReadDir("");
  // A listing that fails to start still returns an iterator, which remembers the error and repeats
  // it from Next.
  ASSERT_NE(r.Iter, nullptr);
  EXPECT_EQ(r.Err.kind(), base::ErrorKind::kClosed);
  EXPECT_EQ(r.Iter->Next().error().kind(), base::ErrorKind::kClosed);
  EXPECT_TRUE(m->Close().ok());
}

TEST_F(SMapTest, IteratorPagesAfterCloseFailAndStayFailed) {
  Paths kids;
  // One row more than a page. The 64 reads below use up the buffer without fetching the second
  // page, so that fetch first happens after the close.
  for (int i = 0; i < 65; ++i) kids.push_back("d\\" + std::to_string(100 + i));
  update(kids);
  auto r = m->ReadDir("d");
  ASSERT_TRUE(r.Err.ok());
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(r.Iter->Next().ok());
  ASSERT_TRUE(m->Close().ok());  // the open iterator holds no connection, so this does not wait
  m.reset();                     // the iterator keeps what it needs alive
  EXPECT_EQ(r.Iter->Peek().error().kind(), base::ErrorKind::kClosed);
  // The failed fetch in Peek was stored in the iterator, and Next returns that stored error
  // without trying again.
  EXPECT_EQ(r.Iter->Next().error().kind(), base::ErrorKind::kClosed);
}

TEST_F(SMapTest, ReadersSeeTheLastCommittedStateDuringAWriteTransaction) {
  update({"a", "b"});
  rawDB writer(file);
  // The new row gets the level 1 explicitly, as the root listing selects by level and would not
  // show it otherwise after the commit.
  writer.exec("BEGIN IMMEDIATE; INSERT INTO statemap(path, level) VALUES('c', 1); "
              "UPDATE statemap SET mtime = 1 WHERE path = 'a'; DELETE FROM statemap WHERE path = 'b'");
  EXPECT_EQ(drain(m->ReadDir("")), (Paths{"a", "b"}));
  EXPECT_EQ((*m->Get("a"))->MTime, 100);
  EXPECT_FALSE(m->Get("c")->has_value());
  writer.exec("COMMIT");
  EXPECT_EQ(drain(m->ReadDir("")), (Paths{"a", "c"}));
  EXPECT_EQ((*m->Get("a"))->MTime, 1);
}

TEST_F(SMapTest, WritersOnAllConnectionsAtOnceAllCommit) {
  // Four threads share two connections, so they also compete for the pool. Their paths never
  // overlap, because the name holds the thread number and a running index, such as "t1\50" for the
  // first entry of thread 1's second batch.
  constexpr int kThreads = 4, kBatches = 20, kBatch = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int b = 0; b < kBatches; ++b) {
        std::vector<smap::Entry> list;
        for (int i = 0; i < kBatch; ++i) list.push_back(entry("t" + std::to_string(t) + "\\" + std::to_string(b * kBatch + i)));
        EXPECT_TRUE(m->InsertTLog(list).ok());
        EXPECT_TRUE((t % 2 == 0 ? m->Update(list) : m->UpdateAge(list)).ok());
        EXPECT_TRUE(m->Delete(Paths{list.front().Path}, true).ok());
      }
    });
  }
  for (auto& th : threads) th.join();
  // 4 threads times 20 batches times the 49 entries left after each Delete: 3920 rows.
  EXPECT_EQ(statemapRows().size(), size_t{kThreads * kBatches * (kBatch - 1)});
  // UpdateAge leaves the T-Log alone; Delete takes the first path's row of each batch.
  EXPECT_EQ(tlogRows().size(), size_t{(kThreads / 2) * kBatches * (kBatch - 1)});
}

TEST_F(SMapTest, CloseWhileOtherThreadsKeepReading) {
  Paths kids;
  // 150 children fill three pages (64, 64 and 22), so the close can also fall between two pages of
  // one listing.
  for (int i = 0; i < 150; ++i) kids.push_back("d\\" + std::to_string(1000 + i));
  update(kids);
  std::atomic<int> rounds{0};
  // Each thread writes its own slot only, and the slots are read after the joins, so no lock is
  // needed.
  std::vector<base::Error> ends(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (;;) {
        auto r = m->ReadDir("d");
        base::Error err = r.Err;
        while (err.ok()) {
          auto e = r.Iter->Next();
          if (!e.ok()) err = e.error();
          else if (!e->has_value()) break;
        }
        if (err.ok()) {
          auto g = m->Get("d\\1000");
          if (!g.ok()) err = g.error();
        }
        if (err.ok() && t == 0) err = m->InsertTLog(std::vector{entry("busy")});
        if (!err.ok()) {
          ends[t] = err;
          return;
        }
        ++rounds;
      }
    });
  }
  while (rounds.load() < 20) std::this_thread::yield();
  EXPECT_TRUE(m->Close().ok());
  for (auto& th : threads) th.join();
  // Wherever the close caught a thread, it must end with kClosed and no other error.
  for (const auto& err : ends) EXPECT_EQ(err.kind(), base::ErrorKind::kClosed) << err.message();
}

// A row gets an identifier only where it has none: one written with its identifier keeps it, and a path
// without a row gets nothing.
TEST_F(SMapTest, UpdateIdentityFillsOnlyRowsWithoutOne) {
  smap::Entry known = entry("known");
  known.INo = 7;
  // A zero high half does not make the identifier missing: (7, 0) counts as one and must survive.
  // The row below, with both halves zero, is the one without.
  known.INoHigh = 0;
  smap::Entry unknown = entry("unknown");
  unknown.INo = 0;
  unknown.INoHigh = 0;
  ASSERT_TRUE(m->Update(std::vector{unknown, known}).ok());
  auto id = [](std::string path, int64_t ino, int64_t high) {
    smap::Entry e;
    e.Path = std::move(path);
    e.INo = ino;
    e.INoHigh = high;
    return e;
  };
  ASSERT_TRUE(m->UpdateIdentity(std::vector{id("unknown", 5, 6), id("known", 8, 9), id("absent", 1, 1)}).ok());
  EXPECT_EQ(pathsByIno(5, 6), Paths{"unknown"});
  EXPECT_EQ(pathsByIno(7, 0), Paths{"known"});
  EXPECT_EQ(pathsByIno(8, 9), Paths{});
  EXPECT_FALSE(m->Get("absent")->has_value());
}

// The record of the last complete scan is one row that each write replaces whole; an identifier beyond the
// signed range survives the round trip, and removing it leaves none.
TEST_F(SMapTest, ScanRecordIsReplacedWholeAndCanBeRemoved) {
  EXPECT_EQ(*m->GetScanRecord(), std::nullopt);
  const smap::ScanRecord first{"root 1:/\n", "fsid 1", true, 0xF000000000000001ULL, 4096};
  // Shares one string with the first record and has false and zeros where that had values, so
  // anything left over from the first write would show.
  const smap::ScanRecord second{"root 2:/a\n", "fsid 1", false, 0, 0};
  for (const auto& r : {first, second}) {
    ASSERT_TRUE(m->PutScanRecord(r).ok());
    EXPECT_EQ(*m->GetScanRecord(), r);
  }
  EXPECT_EQ(rawDB(file).column("SELECT count(*) FROM scanrecord"), Paths{"1"});
  ASSERT_TRUE(m->PutScanRecord(std::nullopt).ok());
  EXPECT_EQ(*m->GetScanRecord(), std::nullopt);
}

}  // namespace
}  // namespace quillon::sqlitesmap
