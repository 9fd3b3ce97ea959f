// Items per second through PutTelemetryItem with several producers, for the hand-over queue and for
// buffered queues in front of the collector. Each iteration creates the telemetry object, lets the
// producers send a scan-like mix (six items per file) and closes it, so the figure includes aggregation.
#include <benchmark/benchmark.h>

#include <string>
#include <thread>
#include <vector>

#include "pkg/scanner/telemetry/telemetry.h"

namespace quillon::telemetry {
namespace {

constexpr int kFilesPerProducer = 20000;
// The hand-over is two orders of magnitude slower; fewer files keep its run short.
constexpr int kFilesPerProducerHandOver = 2000;
constexpr int kItemsPerFile = 6;

void BM_PutTelemetryItem(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  Options opts;
  opts.queueCapacity = static_cast<size_t>(state.range(1));
  const int files = opts.queueCapacity == 0 ? kFilesPerProducerHandOver : kFilesPerProducer;
  const std::string exts[] = {".txt", ".dll", ".jpg", ".docx"};
  for (auto _ : state) {
    auto t = Init(4, opts);
    if (!t.ok()) {
      state.SkipWithError("Init failed");
      return;
    }
    Telemetry& tm = **t;
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; p++) {
      threads.emplace_back([&, p] {
        for (int i = 0; i < files; i++) {
          const int64_t size = int64_t{i} * 97 + p;
          tm.PutTelemetryItem({key::FileScanned, 1});
          tm.PutTelemetryItem({key::MaxDepth, i % 12});
          tm.PutTelemetryItem({key::FileDistribution, size});
          tm.PutTelemetryItem({key::FileExtension, exts[i % 4]});
          tm.PutTelemetryItem({key::FileModified, 1});
          tm.PutTelemetryItem({key::ChangedData, size});
        }
      });
    }
    for (auto& th : threads) th.join();
    tm.Close();
  }
  state.SetItemsProcessed(state.iterations() * producers * files * kItemsPerFile);
}

BENCHMARK(BM_PutTelemetryItem)
    ->ArgNames({"producers", "queue"})
    ->ArgsProduct({{2, 8}, {0, 16, 64, 1024}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quillon::telemetry

BENCHMARK_MAIN();
