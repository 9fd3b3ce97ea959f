// State map throughput: bulk Update in batches as the commit pipeline writes them, and a full ReadDir
// paging of one large folder as the full directory scan reads it. Reports entries per second and the
// process's peak resident memory (VmHWM) during the benchmark.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "base/tempdir.h"
#include "pkg/scanner/smap/sqlitesmap/sqlitesmap.h"

namespace {

using quillon::smap::Entry;

// Peak resident set in MiB since the last resetPeak, from /proc/self/status.
double peakMiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// Lets each benchmark report its own peak instead of the process's (Linux: "5" resets VmHWM).
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

Entry fileEntry(std::string path, int64_t i) {
  Entry e;
  e.Path = std::move(path);
  e.MTime = 1'700'000'000 + i;
  e.INo = i;
  e.INoHigh = 1;
  e.Size = 4096 + i;
  e.Mode = 0100644;
  e.ACLSum = std::string(20, static_cast<char>(i));
  e.Mdattr = 0x20;
  return e;
}

void BM_UpdateBulk(benchmark::State& state) {
  const int64_t total = state.range(0);
  const int64_t batch = state.range(1);
  resetPeak();
  for (auto _ : state) {
    state.PauseTiming();
    quillon::base::TempDir tmp("smapbench");
    auto m = quillon::sqlitesmap::InitDB(tmp.sub("state.db"), 2, false);
    if (!m.ok()) {
      state.SkipWithError(m.error().message().c_str());
      return;
    }
    std::vector<Entry> list;
    list.reserve(static_cast<size_t>(batch));
    state.ResumeTiming();
    char path[64];
    for (int64_t done = 0; done < total; done += batch) {
      list.clear();
      for (int64_t i = done; i < done + batch && i < total; ++i) {
        // A thousand files per folder, a hundred folders per top folder.
        std::snprintf(path, sizeof path, "top%02lld\\dir%03lld\\file%07lld.dat", static_cast<long long>(i / 100'000),
                      static_cast<long long>((i / 1000) % 100), static_cast<long long>(i));
        list.push_back(fileEntry(path, i));
      }
      if (auto err = (*m)->Update(list); !err.ok()) {
        state.SkipWithError(err.message().c_str());
        return;
      }
    }
    state.PauseTiming();
    (*m)->Close().IgnoreError();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * total);
  state.counters["entries/s"] = benchmark::Counter(static_cast<double>(state.iterations() * total),
                                                   benchmark::Counter::kIsRate);
  state.counters["peak_MiB"] = peakMiB();
}
BENCHMARK(BM_UpdateBulk)->Args({1'000'000, 1'000})->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_ReadDirPaging(benchmark::State& state) {
  const int64_t children = state.range(0);
  quillon::base::TempDir tmp("smapbench");
  auto m = quillon::sqlitesmap::InitDB(tmp.sub("state.db"), 2, false);
  if (!m.ok()) {
    state.SkipWithError(m.error().message().c_str());
    return;
  }
  // The big folder between two neighbours of the same size, so the listing must find its range.
  char path[64];
  for (const char* folder : {"before", "big", "zafter"}) {
    std::vector<Entry> list;
    for (int64_t i = 0; i < children; ++i) {
      std::snprintf(path, sizeof path, "data\\%s\\f%07lld", folder, static_cast<long long>(i));
      list.push_back(fileEntry(path, i));
      if (list.size() == 1000 || i + 1 == children) {
        if (auto err = (*m)->Update(list); !err.ok()) {
          state.SkipWithError(err.message().c_str());
          return;
        }
        list.clear();
      }
    }
  }
  resetPeak();
  int64_t seen = 0;
  for (auto _ : state) {
    auto r = (*m)->ReadDir("data\\big");
    if (!r.Err.ok()) {
      state.SkipWithError(r.Err.message().c_str());
      return;
    }
    for (;;) {
      auto e = r.Iter->Next();
      if (!e.ok()) {
        state.SkipWithError(e.error().message().c_str());
        return;
      }
      if (!e->has_value()) break;
      benchmark::DoNotOptimize(e->value().Size);
      ++seen;
    }
  }
  if (seen != state.iterations() * children) state.SkipWithError("listing missed or repeated entries");
  state.SetItemsProcessed(seen);
  state.counters["entries/s"] = benchmark::Counter(static_cast<double>(seen), benchmark::Counter::kIsRate);
  state.counters["peak_MiB"] = peakMiB();
}
BENCHMARK(BM_ReadDirPaging)->Arg(100'000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
