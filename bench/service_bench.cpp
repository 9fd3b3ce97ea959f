// The whole REST loop of a first scan: start, GetChanges, CommitChanges of every item as uploaded, Done, over
// real HTTP on the loopback address with a real state map, on a generated tree of n files (20 files per
// folder, folders three levels deep). find -printf over the same tree in the same run is the yardstick.
//
// The shares are measured apart on the same run's items, each alone: the walk (NewWalker to the closed
// queue), the JSON work of both sides (reply encode and decode, commit list encode and decode), and the
// state map work (T-Log writes per batch and the commits' Update). They overlap in the real loop, where the
// walk, the pipeline, the commit task and the client run at once, so they need not add up to the total.
// cpu_user_s and cpu_sys_s are the processor time of the whole loop (both sides); get_wait_s and
// commit_wait_s the uploader's time inside GetChanges calls that brought a batch and CommitChanges calls.
//
// Run: service_bench --benchmark_filter='files:200000' (the tree is generated on first use of a size).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/find_printf.h"
#include "bench/processor_time.h"
#include "base/tempdir.h"
#include "pkg/fs/pausefs/pausefs.h"
#include "pkg/fs/winfs/winfs.h"
#include "pkg/scanner/scanopen/scanopen.h"
#include "pkg/scanner/smap/sqlitesmap/sqlitesmap.h"
#include "scanner/cmd/quillon/client.h"
#include "scanner/cmd/quillon/cpulimit.h"
#include "scanner/cmd/quillon/service.h"
#include "scanner/cmd/quillon/standalone.h"


namespace {

using namespace quillon;
using Clock = std::chrono::steady_clock;

constexpr int64_t kThreshold = 1000;

struct tree {
  base::TempDir dir{"servicebench"};
  std::string vol = dir.sub("vol");
  int64_t entries = 0;  // files and folders below the root
};

tree& treeOf(int64_t files) {
  static std::map<int64_t, std::unique_ptr<tree>> made;
  auto& t = made[files];
  if (t) return *t;
  t = std::make_unique<tree>();
  ::mkdir(t->vol.c_str(), 0755);
  const int64_t leaves = (files + 19) / 20;
  int64_t made_files = 0;
  for (int64_t leaf = 0; leaf < leaves; leaf++) {
    const std::string a = t->vol + "/top" + std::to_string(leaf / 400);
    const std::string b = a + "/mid" + std::to_string(leaf / 20 % 20);
    const std::string c = b + "/leaf" + std::to_string(leaf % 20);
    for (const std::string* d : {&a, &b, &c}) {
      if (::mkdir(d->c_str(), 0755) == 0) t->entries++;
    }
    for (int i = 0; i < 20 && made_files < files; i++, made_files++) {
      const std::string f = c + "/file" + std::to_string(i) + ".dat";
      const int fd = ::open(f.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) {
        (void)!::write(fd, "0123456789", static_cast<size_t>(made_files % 10));
        ::close(fd);
      }
      t->entries++;
    }
  }
  // The new tree goes to disk now, so that its write-back does not fall into a measurement.
  ::sync();
  return *t;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double timeFind(const tree& t) {
  const auto start = Clock::now();
  bench::RunFindPrintf(t.vol);
  return seconds(Clock::now() - start);
}

cmd::ScanOptions optionsFor(const tree& t, const std::string& db, int64_t maxCPUs) {
  cmd::ScanOptions o;
  o.RootPaths = {"/"};
  o.FSetDir = t.vol;
  o.ScanWorkerCount = 2;
  o.ResultsThreshold = kThreshold;
  o.DBFilePath = db;
  o.SqliteNConn = 2;
  o.MaxGoCPUs = maxCPUs;
  return o;
}

// Where the uploader's loop spends its time: waiting for GetChanges replies with a batch, and for
// CommitChanges replies (both include the service's work and the transfer).
struct loopTimes {
  double get = 0;
  double commit = 0;
};

// One first scan through the REST loop; the batches it handed out.
std::vector<cmd::Batch> restScan(const tree& t, const std::string& db, int64_t maxCPUs, loopTimes& times) {
  std::vector<cmd::Batch> batches;
  cmd::ServiceSettings st;
  st.KeepAliveSeconds = 1;
  cmd::scanner s(pausefs::CreatePauseFS(winfs::NewWinFS()), st);
  const int port = s.initScan("bench");
  std::thread server([&] { s.startScan().IgnoreError(); });
  {
    cmd::Client c = cmd::NewClient("127.0.0.1:" + std::to_string(port), cmd::DefaultHTTPClient(), "bench");
    if (c.StartScan(optionsFor(t, db, maxCPUs))->Rc == cmd::ReplyCode::Success) {
      for (;;) {
        auto start = Clock::now();
        base::Result<cmd::RestOutput> r = c.GetChanges();
        if (!r.ok() || r->Rc == cmd::ReplyCode::EndOfScan) break;
        if (r->Rc == cmd::ReplyCode::NoChanges) {
          // An uploader that polled without pause would take a processor from the walk it waits for.
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          continue;
        }
        times.get += seconds(Clock::now() - start);
        const std::vector<cmd::InputItem> list = cmd::processItems(r->Result).commitList;
        start = Clock::now();
        c.CommitChanges(list).IgnoreError();
        times.commit += seconds(Clock::now() - start);
        batches.push_back(std::move(r->Result));
      }
    }
    c.Done().IgnoreError();
  }
  server.join();
  // The start limited the processors of this whole process; the measurements after it get them back.
  cmd::limitProcessCPUs(cmd::logicalProcessorCount()).IgnoreError();
  return batches;
}

double timeWalk(const tree& t, const std::string& db) {
  scan::WalkParams p;
  p.FSetDir = t.vol;
  p.RootPaths = {"/"};
  p.DBFilePath = db;
  const auto start = Clock::now();
  auto r = scanopen::Open(pausefs::CreatePauseFS(winfs::NewWinFS()), p);
  if (!r.W) return 0;
  auto q = r.W->Walk();
  if (q.ok()) {
    while ((*q)->Pop()) {
    }
  }
  const double s = seconds(Clock::now() - start);
  r.W.reset();
  scanopen::Close(r.Smap, r.Tm).IgnoreError();
  return s;
}

// Both sides' JSON work for the batches: reply encode (service) and decode (client), commit list encode
// (client) and decode (service).
double timeJSON(const std::vector<cmd::Batch>& batches) {
  const auto start = Clock::now();
  for (const cmd::Batch& b : batches) {
    std::string reply;
    cmd::writeResponse(reply, 0, "Success", b).IgnoreError();
    cmd::RestOutput out;
    cmd::readRequest(reply, out).IgnoreError();
    std::string list;
    cmd::encodeJSON(list, cmd::processItems(out.Result).commitList).IgnoreError();
    std::vector<cmd::InputItem> in;
    cmd::readRequest(list, in).IgnoreError();
  }
  return seconds(Clock::now() - start);
}

// The state map's work for the batches: one T-Log write per batch, then the commit of the batch.
double timeSQLite(const std::vector<cmd::Batch>& batches, const std::string& db) {
  std::vector<std::vector<smap::Entry>> lists;
  for (const cmd::Batch& b : batches) {
    std::vector<smap::Entry> l;
    for (const cmd::UploadItem& i : b) {
      smap::Entry e;
      e.Path = i.ServerPath;
      e.IsDir = i.Stat->IsDir;
      e.MTime = i.Stat->MTime;
      e.Size = i.Stat->Size;
      e.Mode = i.Stat->Mode;
      e.ACLSum = std::string(20, 'x');
      l.push_back(std::move(e));
    }
    lists.push_back(std::move(l));
  }
  auto m = sqlitesmap::InitDB(db, 2, false);
  if (!m.ok()) return 0;
  const auto start = Clock::now();
  for (const auto& l : lists) {
    (*m)->InsertTLog(l).IgnoreError();
    (*m)->Update(l).IgnoreError();
  }
  const double s = seconds(Clock::now() - start);
  (*m)->Close().IgnoreError();
  return s;
}

void removeDB(const std::string& db) {
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(db + suffix);
}

void BM_RESTFirstScan(benchmark::State& state) {
  tree& t = treeOf(state.range(0));
  const std::string db = t.dir.sub("state.db");
  double find = 0, rest = 0, walk = 0, json = 0, sqlite = 0, user = 0, sys = 0;
  loopTimes times;
  int64_t items = 0;
  for (auto _ : state) {
    find += timeFind(t);
    removeDB(db);
    const bench::ProcessorSeconds before = bench::ProcessorTime();
    auto start = Clock::now();
    std::vector<cmd::Batch> batches = restScan(t, db, state.range(1), times);
    rest += seconds(Clock::now() - start);
    const bench::ProcessorSeconds after = bench::ProcessorTime();
    user += after.user - before.user;
    sys += after.sys - before.sys;
    items = 0;
    for (const auto& b : batches) items += static_cast<int64_t>(b.size());

    removeDB(db);
    walk += timeWalk(t, db);
    json += timeJSON(batches);
    removeDB(db);
    sqlite += timeSQLite(batches, db);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["items"] = static_cast<double>(items);
  state.counters["items_per_s"] = static_cast<double>(items) * n / rest;
  state.counters["rest_s"] = rest / n;
  state.counters["find_s"] = find / n;
  state.counters["x_find"] = rest / find;
  state.counters["cpu_user_s"] = user / n;
  state.counters["cpu_sys_s"] = sys / n;
  state.counters["get_wait_s"] = times.get / n;
  state.counters["commit_wait_s"] = times.commit / n;
  state.counters["walk_share"] = walk / rest;
  state.counters["json_share"] = json / rest;
  state.counters["sqlite_share"] = sqlite / rest;
}

}  // namespace

// Second argument: max_go_cpus of the start request. 0 is the default, a quarter of the processors (one
// on a machine with up to four); the scanner's process, this benchmark's uploader included, is limited to
// them. 2 lets both run on two processors, as a separate uploader process would.
BENCHMARK(BM_RESTFirstScan)
    ->Args({20000, 0})
    ->Args({200000, 0})
    ->Args({200000, 2})
    ->ArgNames({"files", "max_go_cpus"})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
