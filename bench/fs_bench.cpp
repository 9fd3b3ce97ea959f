// Listing and stat costs of the POSIX file-system layer, and what the pause gate adds to every call.
#include <benchmark/benchmark.h>

#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/tempdir.h"
#include "pkg/fs/pausefs/pausefs.h"
#include "pkg/fs/winfs/winfs.h"

namespace {

using namespace quillon;

// One folder of n files, made once per size.
const base::TempDir& folderOf(int64_t n) {
  // The benchmark with two threads calls this from both at once, so the lock covers the lookup and
  // the creation of the files.
  static std::mutex mu;
  static std::map<int64_t, std::unique_ptr<base::TempDir>> made;  // guarded by mu
  std::lock_guard<std::mutex> lk(mu);
  auto& d = made[n];
  if (!d) {
    d = std::make_unique<base::TempDir>("fsbench");
    for (int64_t i = 0; i < n; i++) std::ofstream(d->sub("file-" + std::to_string(i))) << "x";
  }
  // The reference outlives the lock because entries are never erased and each folder sits behind
  // its own pointer. The folders are removed when the map is destroyed at program exit.
  return *d;
}

void BM_ReadDir(benchmark::State& state) {
  const auto& dir = folderOf(state.range(0));
  winfs::WinFS wfs;
  for (auto _ : state) {
    // Opening and closing inside the loop makes each iteration a full open, list and close cycle.
    auto d = wfs.OpenDir(dir.str());
    auto l = (*d)->ReadDir();
    benchmark::DoNotOptimize(l->Len());
    (*d)->Close().IgnoreError();
  }
  // Items are directory entries, so folders of different sizes can be compared per entry.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ReadDir)->Arg(1000)->Arg(10000);

void BM_ReadDirSortCheck(benchmark::State& state) {
  const auto& dir = folderOf(state.range(0));
  winfs::WinFS wfs;
  auto d = wfs.OpenDir(dir.str());
  const auto l = (*d)->ReadDir();
  for (auto _ : state) {
    // Each iteration needs a fresh copy, since sorting the shared list once would leave later
    // rounds nothing to sort. The time therefore includes the copy.
    fs::DirEntryList copy = *l;
    if (!copy.IsSorted()) copy.Sort();
    benchmark::DoNotOptimize(copy.Len());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ReadDirSortCheck)->Arg(10000);

void BM_Lstat(benchmark::State& state) {
  const auto& dir = folderOf(1000);
  winfs::WinFS wfs;
  // The path is built before the loop, so only the Lstat call and its result are timed.
  const std::string path = dir.sub("file-7");
  for (auto _ : state) {
    auto st = wfs.Lstat(path);
    benchmark::DoNotOptimize(st.ok());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Lstat);

// Name() of a listed entry, bare and through the open pause gate, from one and two threads.
void BM_EntryName(benchmark::State& state) {
  // Being static, the gate is shared by the threads, so the two-thread run includes any contention
  // on it.
  static std::shared_ptr<pausefs::PauseFS> pfs = pausefs::CreatePauseFS(std::make_shared<winfs::WinFS>());
  const auto& dir = folderOf(1000);
  fs::FileSystemPtr fsys = state.range(0) ? fs::FileSystemPtr(pfs) : fs::FileSystemPtr(std::make_shared<winfs::WinFS>());
  auto d = fsys->OpenDir(dir.str());
  // Each thread lists the folder itself before timing starts, and only the Name() calls are
  // measured.
  const auto l = (*d)->ReadDir();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(l->At(i)->Name().size());
    // Wrapping by comparison avoids a division in such a short loop.
    if (++i == l->Len()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(state.range(0) ? "paused-fs gate" : "bare");
}
BENCHMARK(BM_EntryName)->Arg(0)->Arg(1)->Threads(1)->Threads(2);

}  // namespace

BENCHMARK_MAIN();
