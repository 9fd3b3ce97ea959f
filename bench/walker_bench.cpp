// The walker on a generated tree of n files in about n/16.7 folders (20 files per folder at most, folders
// three levels deep): the same tree walked by find -printf in the same run is the lower bound.
//
// Scan time is measured from NewWalker to the closed result queue with the consumer only draining, the
// way the scan control service's pipeline sees it; committing the results (for the next phase) is not
// timed. Peak memory is the process's resident high-water mark, reset before each measured walk.
//
// Run: walker_bench --benchmark_filter='/200000' (first use of a size generates its tree).
// The journal walk: walker_bench --benchmark_filter='UnchangedRescan/200000|JournalWalk'.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench/find_printf.h"
#include "bench/processor_time.h"
#include "base/tempdir.h"
#include "pkg/fs/pausefs/pausefs.h"
#include "pkg/fs/winfs/winfs.h"
#include "pkg/scanner/scan/walker.h"
#include "pkg/scanner/scanopen/scanopen.h"
#include "pkg/scanner/smap/sqlitesmap/sqlitesmap.h"
#include "pkg/scanner/usn/testutil_device.h"


namespace {

using namespace quillon;

struct tree {
  base::TempDir dir{"walkerbench"};
  std::string vol = dir.sub("vol");
  std::string db = dir.sub("state.db");
  int64_t entries = 0;              // files and folders below the root
  std::vector<std::string> files;   // every file's path, for the 1% changes
  bool committed = false;           // the state map holds the first walk
};

void writeFile(const std::string& path, size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  static const std::string data(4096, 'x');
  (void)!::write(fd, data.data(), size);
  ::close(fd);
}

tree& treeOf(int64_t files) {
  static std::mutex mu;
  static std::map<int64_t, std::unique_ptr<tree>> made;  // guarded by mu
  std::lock_guard<std::mutex> lk(mu);
  auto& t = made[files];
  if (t) return *t;
  t = std::make_unique<tree>();
  const int64_t leaves = files * 3 / 50;  // ~16.7 files per folder
  int k = 1;
  while (int64_t(k + 1) * (k + 1) * 30 <= leaves) k++;
  const int64_t nLeaves = int64_t(k) * k * 30;
  static const char* exts[] = {".txt", ".doc", ".jpg", ".dat", ""};
  ::mkdir(t->vol.c_str(), 0755);
  int64_t made_files = 0, leaf = 0;
  for (int a = 0; a < k; a++) {
    const std::string da = t->vol + "/top" + std::to_string(a);
    ::mkdir(da.c_str(), 0755);
    t->entries++;
    for (int b = 0; b < k; b++) {
      const std::string db = da + "/mid " + std::to_string(b);
      ::mkdir(db.c_str(), 0755);
      t->entries++;
      for (int c = 0; c < 30; c++, leaf++) {
        const std::string dc = db + "/leaf_" + std::to_string(c);
        ::mkdir(dc.c_str(), 0755);
        t->entries++;
        const int64_t n = files * (leaf + 1) / nLeaves - files * leaf / nLeaves;
        for (int64_t i = 0; i < n; i++, made_files++) {
          std::string f = dc + "/file" + std::to_string(i) + exts[made_files % 5];
          writeFile(f, static_cast<size_t>(made_files % 200));
          t->files.push_back(std::move(f));
          t->entries++;
        }
      }
    }
  }
  // The new tree goes to disk now, so that its write-back does not fall into a measurement.
  ::sync();
  return *t;
}

// Resets the resident high-water mark (Linux 4.0 and later) and reads it back in MiB.
// Heap freed by earlier phases is returned first, so it does not count as this walk's memory.
void resetPeak() {
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
}
double statusMiB(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stod(line.substr(key.size())) / 1024.0;
  }
  return 0;
}

double peakMiB() { return statusMiB("VmHWM:"); }
double rssMiB() { return statusMiB("VmRSS:"); }

void commitItems(smap::SMap& m, const std::vector<scan::ResultItem>& items) {
  std::vector<smap::Entry> upd, ages;
  for (const auto& it : items) {
    (it.ChangeType == scan::ChangeType::AgeUpdation ? ages : upd).push_back(scan::RowOf(it));
  }
  for (size_t i = 0; i < upd.size(); i += 10000) {
    m.Update(std::span(upd).subspan(i, std::min<size_t>(10000, upd.size() - i))).IgnoreError();
  }
  m.UpdateAge(ages).IgnoreError();
}

struct walkResult {
  int64_t items = 0;
  int64_t changes = 0;
  std::vector<scan::ResultItem> kept;
};

// One walk from NewWalker to the closed queue. keep: hold the items for a commit afterwards. journal: what
// a journal walk reads; with it, the journal's position after the walk goes to *position.
walkResult runWalk(const scan::WalkParams& p, bool keep, const scan::JournalOpener& journal = {},
                   std::pair<uint64_t, int64_t>* position = nullptr) {
  walkResult out;
  auto fsys = pausefs::CreatePauseFS(winfs::NewWinFS());
  auto r = scanopen::Open(fsys, p, journal);
  if (!r.W) return out;
  if (position != nullptr && r.Journal) *position = {r.Journal->JournalID(), r.Journal->LastUSN()};
  auto q = r.W->Walk();
  if (!q.ok()) return out;
  while (auto it = (*q)->Pop()) {
    out.items++;
    if (it->ChangeType != scan::ChangeType::AgeUpdation) out.changes++;
    if (keep) out.kept.push_back(std::move(*it));
  }
  r.W.reset();
  scanopen::Close(r.Smap, r.Tm).IgnoreError();
  return out;
}

void commitFirstWalk(tree& t) {
  if (t.committed) return;
  scan::WalkParams p;
  p.FSetDir = t.vol;
  p.DBFilePath = t.db;
  auto w = runWalk(p, true);
  auto m = sqlitesmap::InitDB(t.db, 2, false);
  commitItems(**m, w.kept);
  (*m)->Close().IgnoreError();
  t.committed = true;
}

// peak: the high-water mark during the walks; base: the resident size before them (the benchmark's own tree
// bookkeeping, the libraries), so walk_MiB is what the walk itself added.
void report(benchmark::State& state, int64_t entries, double peak, double base = 0) {
  state.counters["entries"] = static_cast<double>(entries);
  state.counters["walk_MiB"] = peak > base ? peak - base : 0;
  state.counters["entries_per_s"] = benchmark::Counter(static_cast<double>(entries) * state.iterations(),
                                                       benchmark::Counter::kIsRate);
  state.counters["peak_MiB"] = peak;
}

void BM_FindPrintf(benchmark::State& state) {
  tree& t = treeOf(state.range(0));
  const double cpu0 = bench::ProcessorTime(RUSAGE_CHILDREN).total();
  for (auto _ : state) bench::RunFindPrintf(t.vol);
  state.counters["cpu_s"] = (bench::ProcessorTime(RUSAGE_CHILDREN).total() - cpu0) / double(state.iterations());
  report(state, t.entries + 1, 0);
}

// The measured loop of every walk phase: before each iteration `prepare` (untimed), then one walk with the
// parameters `tune` sets on top of the tree's own; peak memory, processor time and changes are reported.
void measureWalks(benchmark::State& state, tree& t, const std::function<void()>& prepare,
                  const std::function<void(scan::WalkParams&)>& tune, const scan::JournalOpener& journal = {}) {
  double peak = 0, base = 0, cpu = 0;
  walkResult w;
  for (auto _ : state) {
    state.PauseTiming();
    if (prepare) prepare();
    resetPeak();
    base = rssMiB();
    state.ResumeTiming();
    scan::WalkParams p;
    p.FSetDir = t.vol;
    p.DBFilePath = t.db;
    if (tune) tune(p);
    const double c0 = bench::ProcessorTime().total();
    w = runWalk(p, false, journal);
    cpu += bench::ProcessorTime().total() - c0;
    peak = std::max(peak, peakMiB());
  }
  state.counters["changes"] = static_cast<double>(w.changes);
  state.counters["cpu_s"] = cpu / double(state.iterations());
  report(state, t.entries + 1, peak, base);
}

void BM_FirstWalk(benchmark::State& state) {
  tree& t = treeOf(state.range(0));
  measureWalks(state, t, [&t] {
    std::remove(t.db.c_str());
    std::remove((t.db + "-wal").c_str());
    std::remove((t.db + "-shm").c_str());
    t.committed = false;
  }, {});
}

void BM_UnchangedRescan(benchmark::State& state) {
  tree& t = treeOf(state.range(0));
  commitFirstWalk(t);
  measureWalks(state, t, {}, {});
}

// 1% of the files get a new size; they stay changed for every iteration (nothing is committed).
void BM_RescanOnePercentChanged(benchmark::State& state) {
  tree& t = treeOf(state.range(0));
  commitFirstWalk(t);
  static std::map<int64_t, bool> changed;
  if (!changed[state.range(0)]) {
    for (size_t i = 0; i < t.files.size(); i += 100) writeFile(t.files[i], 333);
    changed[state.range(0)] = true;
  }
  measureWalks(state, t, {}, {});
}

// Every folder's recorded age is at least its own time, so with a threshold of 0 every folder below the
// root counts as aged past it.
void BM_SmartWalkAged(benchmark::State& state) {
  tree& t = treeOf(state.range(0));
  commitFirstWalk(t);
  measureWalks(state, t, {}, [](scan::WalkParams& p) {
    p.SmartScan = true;
    p.AgeThreshold = 0;
  });
}

// The journal walk after a share of the files changed (state.range(1) per 10,000): a state map of its own
// (kept with the identities a journal walk looks up), committed from a folder walk of the tree as it is,
// then that many files get new content, each named by one record of the journal. The test journal device
// serves the records and resolves identifiers from memory; everything else is the real walk over the real
// tree and state map. The changes are never committed, so every iteration walks the same records.
void BM_JournalWalk(benchmark::State& state) {
  tree& t = treeOf(state.range(0));
  static std::map<int64_t, std::shared_ptr<usn::testutil::TestDevice>> devs;
  static std::map<int64_t, std::pair<uint64_t, int64_t>> start;  // journal ID and position of the baseline
  const std::string db = t.db + "-usnwalk";
  auto& dev = devs[state.range(0)];
  if (!dev) {
    dev = std::make_shared<usn::testutil::TestDevice>(false, t.vol);
    scan::WalkParams p;
    p.FSetDir = t.vol;
    p.RootPaths = {"/"};
    p.DBFilePath = db;
    p.UseUSN = true;
    std::pair<uint64_t, int64_t> pos;
    auto w = runWalk(p, true, scan::DeviceJournal(dev), &pos);
    auto m = sqlitesmap::InitDB(db, 2, true);
    commitItems(**m, w.kept);
    (*m)->Close().IgnoreError();
    start[state.range(0)] = pos;
  }
  // Changes of an earlier share stay on disk but not in this share's journal: a fresh journal per share.
  dev = std::make_shared<usn::testutil::TestDevice>(false, t.vol);
  dev->SetJournalID(start[state.range(0)].first);
  const size_t step = state.range(1) == 0 ? t.files.size() + 1 : 10000 / static_cast<size_t>(state.range(1));
  const int64_t from = dev->Journal().NextUsn;
  for (size_t i = 0; state.range(1) != 0 && i < t.files.size(); i += step) {
    writeFile(t.files[i], 300 + static_cast<size_t>(state.range(1)) % 1000);  // no size of the baseline
    dev->Append(dev->Track(t.files[i]), "f");
  }
  measureWalks(state, t, {}, [&](scan::WalkParams& p) {
    p.RootPaths = {"/"};
    p.DBFilePath = db;
    p.UseUSN = true;
    p.WalkType = scan::walkTypeUSNWalk;
    p.JournalID = start[state.range(0)].first;
    p.LastUSN = from;
  }, scan::DeviceJournal(dev));
  if (state.range(1) != 0) {
    state.counters["s_per_change"] = benchmark::Counter(
        static_cast<double>(t.files.size() / step),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  }
}

// Order matters: the rescans use the state map the first commit wrote, the 1% phase changes files.
#define SIZES ->Arg(50000)->Arg(200000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)
BENCHMARK(BM_FindPrintf) SIZES;
BENCHMARK(BM_FirstWalk) SIZES;
BENCHMARK(BM_UnchangedRescan) SIZES;
BENCHMARK(BM_SmartWalkAged) SIZES;
BENCHMARK(BM_RescanOnePercentChanged) SIZES;
// An empty journal (the fixed cost of a walk), then 0.1%, 1% and 10% of the files changed.
BENCHMARK(BM_JournalWalk)->Args({200000, 0})->Args({200000, 10})->Args({200000, 100})->Args({200000, 1000})->Unit(benchmark::kMillisecond)
    ->UseRealTime()->Iterations(3);

}  // namespace
