// Whole standalone scans on a failing disk. The scan control service and the standalone driver run in this
// process, as the program runs them, over a real tree and a real state map file; a SQLite VFS in front of
// the default one fails one read, write, sync, lock or shared-memory call of the state map's files, and
// the sweep moves that call over the whole run: walk, T-Log, hand-out, results file, commits, age updates.
// Whatever fails, the run must end (with a clear error, or successfully when nothing was lost), the state
// map must stay whole, and the next runs must report exactly what the failed run did not commit.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/sync.h"
#include "base/tempdir.h"
#include "pkg/fs/pausefs/pausefs.h"
#include "pkg/fs/winfs/winfs.h"
#include "pkg/scanner/smap/sqlitesmap/sqlitesmap.h"
#include "pkg/scanner/smap/sqlitesmap/testutil_faultvfs.h"
#include "scanner/cmd/quillon/client.h"
#include "scanner/cmd/quillon/client_testserver.h"
#include "scanner/cmd/quillon/service.h"
#include "scanner/cmd/quillon/standalone.h"

namespace quillon::cmd {
namespace {

namespace stdfs = std::filesystem;
namespace faultvfs = sqlitesmap::faultvfs;
using faultvfs::Op;
using std::chrono_literals::operator""ms;

// What a run reported: change word by server path, read back from its results file.
using Report = std::map<std::string, std::string>;

// A run that has not ended after this long hangs: the watchdog stops the test program, since a hung run
// cannot be taken back. Far above what the slowest flavour needs for a run of this size.
constexpr std::chrono::seconds kRunLimit{120};

// Failure points per kind of call: a sweep strides evenly over the calls a run without faults makes. The
// broad sweeps take a few points of each kind; the sweep for one known fault takes every call, except under
// the sanitizers, which run each case several times slower. QUILLON_FAULT_POINTS overrides both (0: every
// call).
std::optional<int64_t> pointsFromEnvironment() {
  const char* v = std::getenv("QUILLON_FAULT_POINTS");
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::atoll(v);
}
constexpr bool kSanitized =
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    true;
#else
    false;
#endif
int64_t broadPoints() { return pointsFromEnvironment().value_or(kSanitized ? 2 : 5); }
int64_t narrowPoints() { return pointsFromEnvironment().value_or(kSanitized ? 10 : 0); }

void writeFile(const stdfs::path& p, const std::string& text) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

std::string readText(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct runOutcome {
  base::Error err;
  Report report;
  std::vector<std::string> errorLog;  // the error records the run logged
};

// The server path of a line's disk path below tree: "" for the tree itself.
std::string serverPathOf(const std::string& diskPath, const std::string& tree) {
  std::string rel = diskPath.substr(std::min(diskPath.size(), tree.size()));
  while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
  while (!rel.empty() && rel.back() == '/') rel.pop_back();
  std::replace(rel.begin(), rel.end(), '/', '\\');
  return rel;
}

// "ChangeType: <word>, ... , Path: <disk path>" lines, by server path. A path reported twice in one run is
// a fault of its own.
Report readReport(const stdfs::path& dir, const std::string& tree) {
  Report out;
  for (const auto& e : stdfs::directory_iterator(dir)) {
    std::istringstream lines(readText(e.path()));
    for (std::string line; std::getline(lines, line);) {
      const size_t word = line.find("ChangeType: ");
      const size_t path = line.find(", Path: ");
      EXPECT_TRUE(word == 0 && path != std::string::npos) << line;
      if (word != 0 || path == std::string::npos) continue;
      const std::string w = line.substr(12, line.find(',') - 12);
      const std::string p = serverPathOf(line.substr(path + 8), tree);
      EXPECT_TRUE(out.emplace(p, w).second) << "reported twice in one run: " << line;
    }
  }
  return out;
}

using View = std::map<std::string, std::pair<bool, int64_t>>;

// The rows in which the state map differs from the disk, one a line; empty when it matches.
std::string differences(const View& smapRows, const View& disk) {
  std::string out;
  auto text = [](const std::pair<bool, int64_t>& v) {
    return v.first ? std::string("folder") : "file of " + std::to_string(v.second) + " bytes";
  };
  for (const auto& [p, v] : smapRows) {
    auto d = disk.find(p);
    if (d == disk.end()) {
      out += "state map has " + p + " (" + text(v) + "), the disk has not\n";
    } else if (d->second != v) {
      out += "state map has " + p + " as " + text(v) + ", the disk as " + text(d->second) + "\n";
    }
  }
  for (const auto& [p, v] : disk) {
    if (!smapRows.count(p)) out += "state map lacks " + p + " (" + text(v) + ")\n";
  }
  return out;
}

std::string show(const Report& r) {
  std::string out;
  for (const auto& [p, w] : r) out += "  " + (p.empty() ? std::string("<root>") : p) + " " + w + "\n";
  return out;
}

// One kind of failure: the nth call of op, or (sticky) every call from the nth on.
struct faultKind {
  Op op;
  bool sticky;
};

class ScanFaultTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { faultvfs::Install(); }

  void SetUp() override {
    faultvfs::Disarm();
    stdfs::create_directories(tree);
    faultvfs::Watch(stdfs::weakly_canonical(db).string());
  }
  void TearDown() override { faultvfs::Disarm(); }

  WalkOptions options(const std::string& resultsBase) const {
    WalkOptions o;
    o.RootPaths = {"/"};
    o.FSetDir = tree;
    o.ScanWorkerCount = 2;
    o.ResultsThreshold = 4;  // many batches, so that T-Log writes and commits interleave with the walk
    o.ResultsFile = resultsBase;
    o.LogFile = tmp.sub("quillon.log");
    o.DBFilePath = db;
    o.SqliteNConns = 2;
    o.MaxGoCPUs = 64;  // above any machine here: the process keeps every processor
    return o;
  }

  // One run of the program in standalone mode, bounded by the watchdog.
  runOutcome run(const std::string& what) {
    const stdfs::path dir = tmp.path() / ("results" + std::to_string(runs++));
    stdfs::create_directories(dir);
    runOutcome out;
    base::Event ended;
    std::thread watchdog([&] {
      if (ended.WaitFor(kRunLimit)) return;
      std::fprintf(stderr, "FATAL: the run %s did not end within %lld s\n", what.c_str(),
                   static_cast<long long>(kRunLimit.count()));
      std::abort();
    });
    {
      testing::ScopedCapture log;
      ServiceSettings st;
      st.KeepAliveSeconds = 1;
      st.Exit = [](int) {};
      scanner svc(pausefs::CreatePauseFS(winfs::NewWinFS()), st);
      const int port = svc.initScan("faults");
      std::thread serving([&] { svc.startScan().IgnoreError(); });
      StandaloneSettings ss;
      ss.ReadyPingInterval = 10ms;
      ss.Exit = [](int) {};
      ss.Progress = {};
      out.err = startScannerClient(options((dir / "run").string()), nullptr, "faults", port, ss);
      // A run that failed before its start request leaves the service waiting for one; after a Done the
      // abort is answered with the Done's reply and changes nothing.
      Client c = NewClient("127.0.0.1:" + std::to_string(port), DefaultHTTPClient(), "faults");
      if (base::Result<Request> req = c.newRequest("POST", "/scan/{scanid}/abort"); req.ok()) {
        RestOutput ignored;
        c.doRequest(*req, ignored).IgnoreError();  // a service already gone has nothing left to end
      }
      serving.join();
      for (const std::string& line : log->Lines()) {
        if (line.starts_with("error ")) out.errorLog.push_back(line);
      }
    }
    ended.Fire();
    watchdog.join();
    out.report = readReport(dir, tree);
    return out;
  }

  // The state map's rows as the disk should make them: every path with its folder flag and file size.
  View diskView() const {
    View out = {{"", {true, 0}}};
    for (auto& e : stdfs::recursive_directory_iterator(tree)) {
      std::string rel = stdfs::relative(e.path(), tree).generic_string();
      std::replace(rel.begin(), rel.end(), '/', '\\');
      out[rel] = {e.is_directory(), e.is_directory() ? 0 : static_cast<int64_t>(e.file_size())};
    }
    return out;
  }
  // Every row of the query on the state map file, its columns joined by "|"; an error as its only row.
  std::vector<std::string> sqlRows(const char* sql) const {
    std::vector<std::string> out;
    sqlite3* raw = nullptr;
    if (sqlite3_open_v2(db.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
      char* msg = nullptr;
      const int rc = sqlite3_exec(
          raw, sql,
          [](void* rows, int n, char** cols, char**) {
            std::string row;
            for (int i = 0; i < n; i++) row += std::string(i > 0 ? "|" : "") + (cols[i] != nullptr ? cols[i] : "NULL");
            static_cast<std::vector<std::string>*>(rows)->push_back(row);
            return 0;
          },
          &out, &msg);
      if (rc != SQLITE_OK) out = {std::string(sql) + ": " + (msg != nullptr ? msg : sqlite3_errstr(rc))};
      sqlite3_free(msg);
    } else {
      out = {sqlite3_errmsg(raw)};
    }
    sqlite3_close_v2(raw);
    return out;
  }

  // The state map's rows the same way, read straight from the table: rows that no listing reaches (below
  // a path that is a file) count too.
  View smapView() const {
    View out;
    for (const std::string& row : sqlRows("SELECT path || '|' || isdir || '|' || size FROM statemap")) {
      const size_t a = row.rfind('|', row.rfind('|') - 1);
      const size_t b = row.rfind('|');
      if (a == std::string::npos || b == std::string::npos) {
        ADD_FAILURE() << row;
        continue;
      }
      const bool dir = row.substr(a + 1, b - a - 1) == "1";
      out[row.substr(0, a)] = {dir, dir ? 0 : std::atoll(row.c_str() + b + 1)};
    }
    return out;
  }

  // SQLite's integrity check of the state map file: "ok" when it is whole, or when a run that failed to
  // create it left none.
  std::string integrity() const {
    if (!stdfs::exists(db)) return "ok";
    std::string out;
    for (const std::string& row : sqlRows("PRAGMA integrity_check")) out += row;
    return out;
  }

  // The tree before the backup the snapshot holds: 4 folders, 36 files, a nested folder.
  void makeTree() {
    for (int i = 0; i < 36; i++) {
      writeFile(stdfs::path(tree) / ("d" + std::to_string(i % 4)) / ("f" + std::to_string(i)),
                std::string(static_cast<size_t>(i), 'x'));
    }
    writeFile(stdfs::path(tree) / "d0" / "sub" / "deep", "deep");
    writeFile(stdfs::path(tree) / "d3" / "gone" / "a", "a");
    writeFile(stdfs::path(tree) / "d3" / "gone" / "b", "b");
    writeFile(stdfs::path(tree) / "tofolder", "file");
    writeFile(stdfs::path(tree) / "tofile" / "inner", "inner");
  }
  // A few changes of every kind: added, modified, deleted files, a deleted folder with its files, and a file
  // and a folder that swapped kinds.
  void changeTree() {
    const stdfs::path t(tree);
    writeFile(t / "new.txt", "new");
    writeFile(t / "d1" / "new1", "new1");
    writeFile(t / "newdir" / "n", "n");
    writeFile(t / "d0" / "f0", "now longer");
    writeFile(t / "d2" / "f2", "now longer too");
    stdfs::remove(t / "d1" / "f1");
    stdfs::remove(t / "d2" / "f6");
    stdfs::remove_all(t / "d3" / "gone");
    stdfs::remove(t / "tofolder");
    writeFile(t / "tofolder" / "x", "x");
    stdfs::remove_all(t / "tofile");
    writeFile(t / "tofile", "a file now");
  }

  // The state map files as the backup of the unchanged tree left them, put back before every case.
  void keepSnapshot() {
    for (const char* suffix : {"", "-wal"}) {
      const std::string from = db + suffix;
      stdfs::remove(snapshot + suffix);
      if (stdfs::exists(from)) stdfs::copy_file(from, snapshot + suffix);
    }
  }
  void restoreSnapshot() {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
      stdfs::remove(db + suffix);
      if (stdfs::exists(snapshot + suffix)) stdfs::copy_file(snapshot + suffix, db + suffix);
    }
  }

  // The paths the reference run must report: every change made to the tree.
  static std::vector<std::string> changedPaths() {
    return {"new.txt", "d1\\new1", "newdir",  "newdir\\n", "d0\\f0",   "d2\\f2",
            "d1\\f1",  "d2\\f6",   "d3\\gone", "tofolder",  "tofolder\\x", "tofile"};
  }
  // From the state map the snapshot holds: a reference run without faults, then, for each kind of call and
  // failure points spread evenly over the calls of that kind (every call when points is 0), a run in which
  // that call fails followed by two runs without faults.
  void sweep(const std::vector<std::string>& mustReport, const std::vector<faultKind>& kinds, int64_t points);

  // A scan that hands out two batches and is then aborted, as by an uploader that went away: their items,
  // and those of the batches queued behind them, stay in the T-Log.
  void interruptedRun() {
    ServiceSettings st;
    st.KeepAliveSeconds = 1;
    st.Exit = [](int) {};
    scanner svc(pausefs::CreatePauseFS(winfs::NewWinFS()), st);
    const int port = svc.initScan("faults");
    std::thread serving([&] { svc.startScan().IgnoreError(); });
    {
      Client c = NewClient("127.0.0.1:" + std::to_string(port), DefaultHTTPClient(), "faults");
      base::Result<RestOutput> started = c.StartScan(standaloneScanOptions(options(tmp.sub("unused"))));
      EXPECT_TRUE(started.ok() && started->Rc == ReplyCode::Success);
      for (int got = 0; got < 2 && started.ok();) {
        base::Result<RestOutput> r = c.GetChanges();
        if (!r.ok() || (r->Rc != ReplyCode::Success && r->Rc != ReplyCode::NoChanges)) break;
        if (r->Rc == ReplyCode::Success) got++;
      }
      base::Result<Request> req = c.newRequest("POST", "/scan/{scanid}/abort");
      RestOutput aborted;
      EXPECT_TRUE(req.ok() && c.doRequest(*req, aborted).ok() && aborted.Rc == ReplyCode::Success);
    }
    serving.join();
  }

  base::TempDir tmp;
  std::string tree = tmp.sub("tree");
  std::string db = tmp.sub("state.db");
  std::string snapshot = tmp.sub("snapshot.db");
  int runs = 0;
};

// How a change the failed run handed out may look when the next run reports it again: the item goes out
// once more as a new or changed copy. A file comes back from the T-Log as a whole new copy; a cross rename
// whose removal of the old entries was committed without its new entry finds its path missing (Added), or,
// for a folder, holding only the row its age update inserted (Modified).
bool sameChange(const std::string& ref, const std::string& again) {
  if (ref == again) return true;
  return ref != "Deleted" && (again == "Added" || again == "Modified");
}

const Report rootOnly = {{"", "Added"}};

std::vector<faultKind> sweptKinds() {
  return {{Op::Open, false}, {Op::Read, false}, {Op::Write, false},  {Op::Write, true},
          {Op::Sync, false}, {Op::Lock, false}, {Op::ShmMap, false}, {Op::ShmLock, false}};
}

void ScanFaultTest::sweep(const std::vector<std::string>& mustReport, const std::vector<faultKind>& kinds,
                          int64_t points) {
  restoreSnapshot();
  faultvfs::Disarm();
  const runOutcome reference = run("reference");
  ASSERT_TRUE(reference.err.ok()) << reference.err.message();
  int64_t calls[faultvfs::kOpCount];
  for (int k = 0; k < faultvfs::kOpCount; k++) calls[k] = faultvfs::Count(static_cast<Op>(k));
  const Report& want = reference.report;
  for (const std::string& p : mustReport) {
    EXPECT_TRUE(want.count(p)) << p << " missing from the reference run:\n" << show(want);
  }
  ASSERT_EQ(run("reference, once more").report, rootOnly);

  for (const faultKind& k : kinds) {
    const int64_t total = calls[static_cast<int>(k.op)];
    const int64_t stride = points <= 0 ? 1 : std::max<int64_t>(1, (total + points - 1) / points);
    int64_t hitRuns = 0;
    // Past the calls of the reference run the sweep goes on one call at a time until a run no longer
    // reaches the failing call: runs differ a little in how many calls their threads make.
    constexpr int64_t kExtra = 30;
    for (int64_t n = 1; n <= total + kExtra; n = n < total ? n + stride : n + 1) {
      const std::string label = std::string(faultvfs::OpName(k.op)) + (k.sticky ? " from call " : " call ") +
                                std::to_string(n) + " of " + std::to_string(total);
      SCOPED_TRACE(label);
      restoreSnapshot();
      faultvfs::Arm(k.op, n, k.sticky);
      const runOutcome faulty = run(label);
      const bool hit = faultvfs::Failed() > 0;
      faultvfs::Disarm();
      std::string context = "faulty run: " + (faulty.err.ok() ? std::string("success") : faulty.err.message()) +
                            "\nits report:\n" + show(faulty.report) + "its errors:\n";
      for (const std::string& l : faulty.errorLog) context += "  " + l + "\n";
      SCOPED_TRACE(context);

      EXPECT_EQ(integrity(), "ok");
      const runOutcome again = run(label + ", next run");
      EXPECT_TRUE(again.err.ok()) << again.err.message();
      SCOPED_TRACE("next run's report:\n" + show(again.report));
      const runOutcome third = run(label + ", third run");
      EXPECT_TRUE(third.err.ok()) << third.err.message();
      EXPECT_EQ(third.report, rootOnly);

      if (!faulty.err.ok()) {
        EXPECT_FALSE(faulty.err.message().empty());
      }
      // A run that says it succeeded has committed everything it found.
      if (faulty.err.ok()) {
        EXPECT_EQ(again.report, rootOnly);
      }
      // The failed run reports nothing but changes, as the reference names them; whatever it did not
      // commit the next run reports, and nothing else.
      for (const auto& [p, w] : faulty.report) {
        auto r = want.find(p);
        EXPECT_TRUE(r != want.end() && r->second == w) << "faulty run reported " << p << " " << w;
      }
      for (const auto& [p, w] : want) {
        if (p.empty()) continue;
        EXPECT_TRUE(faulty.report.count(p) || again.report.count(p)) << "change lost: " << p << " " << w;
      }
      for (const auto& [p, w] : again.report) {
        if (p.empty()) continue;
        auto r = want.find(p);
        EXPECT_TRUE(r != want.end() && (r->second == w || (faulty.report.count(p) && sameChange(r->second, w))))
            << "next run reported " << p << " " << w;
      }
      for (const Report* r : {&faulty.report, &again.report}) {
        for (const auto& [p, w] : *r) {
          std::string rel = p;
          std::replace(rel.begin(), rel.end(), '\\', '/');
          if (w == "Deleted") {
            EXPECT_FALSE(stdfs::exists(stdfs::path(tree) / rel)) << "reported deleted: " << p;
          }
        }
      }
      EXPECT_EQ(differences(smapView(), diskView()), "");
      EXPECT_EQ(sqlRows("SELECT path FROM logqueue"), std::vector<std::string>{});
      if (::testing::Test::HasFailure()) return;  // one case in full is easier to read than a cascade
      if (!hit) break;
      hitRuns++;
    }
    EXPECT_GT(hitRuns, 0) << faultvfs::OpName(k.op) << ": no run reached a failing call";
  }
}

// From no state map at all: the failing run creates it, and every entry of the tree is a change.
TEST_F(ScanFaultTest, FailuresWhileTheFirstScanCreatesTheStateMap) {
  makeTree();
  changeTree();
  keepSnapshot();
  std::vector<std::string> everything;
  for (const auto& [p, kind] : diskView()) everything.push_back(p);
  sweep(everything, sweptKinds(), broadPoints());
}

// From the backup of the tree before its changes: the failing run walks and hands out every change.
TEST_F(ScanFaultTest, FailuresWhileAScanHandsOutNewChanges) {
  makeTree();
  ASSERT_TRUE(run("backup of the unchanged tree").err.ok());
  changeTree();
  keepSnapshot();
  sweep(changedPaths(), sweptKinds(), broadPoints());
}

// From a scan that ended after handing out two batches: the failing run replays the T-Log first, and walks
// only once every replayed item is answered.
TEST_F(ScanFaultTest, FailuresWhileAScanReplaysAnInterruptedOne) {
  makeTree();
  ASSERT_TRUE(run("backup of the unchanged tree").err.ok());
  changeTree();
  interruptedRun();
  ASSERT_GE(sqlRows("SELECT path FROM logqueue").size(), 8u);
  keepSnapshot();
  sweep(changedPaths(), sweptKinds(), broadPoints());
}

// A folder that became a file and a file that became a folder, committed while a write fails at
// every point in turn: the removal of the old entries below the path must never be lost, whichever of the
// commit's steps fails.
TEST_F(ScanFaultTest, FailuresWhileCrossRenamesAreCommitted) {
  const stdfs::path t(tree);
  writeFile(t / "x" / "a", "a");
  writeFile(t / "x" / "sub" / "b", "b");
  writeFile(t / "y", "y");
  ASSERT_TRUE(run("backup of the tree before the renames").err.ok());
  stdfs::remove_all(t / "x");
  writeFile(t / "x", "now a file");
  stdfs::remove(t / "y");
  writeFile(t / "y" / "c", "c");
  keepSnapshot();
  sweep({"x", "y", "y\\c"}, {{Op::Write, false}}, narrowPoints());
}

}  // namespace
}  // namespace quillon::cmd
