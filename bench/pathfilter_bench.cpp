// Cost of the three filter tests the walker makes per entry, with a typical configuration.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "pkg/scanner/pathfilter/pathfilter.h"

namespace quillon::pathfilter {
namespace {

// The benchmark cycles through these, so the reported cost is an average over short, deep and
// differently named paths.
const std::vector<std::string> kPaths = {
    "Users\\Public\\Documents\\report.docx",
    "Users\\Public\\Documents\\Projects\\app\\node_modules\\left-pad\\index.js",
    "Users\\Public\\AppData\\Local\\Temp\\x.tmp",
    "Users",
    "Windows\\System32\\drivers\\etc\\hosts",
};

Filter typicalFilter() {
  auto f = FilterBuilder()
               .AddExcludeFolder("C:\\Windows\\Temp")
               .AddExcludeFolder("node_modules")
               .AddExcludeFolder("C:\\Program Files (x86)")
               .AddExcludeFolder("Cache*")
               .AddIncludeFolder("C:\\Users\\Public")
               .AddExcludeExtensions("*.tmp; *.bak; ~*")
               .Build(PathRules::kWindows);
  return *f;
}

void BM_FilterPerEntry(benchmark::State& state) {
  // Each thread builds its own filter before the loop, which keeps construction out of the timing.
  const Filter f = typicalFilter();
  size_t i = 0;
  for (auto _ : state) {
    // With five paths, i = 7 picks index 2, the .tmp file.
    const std::string& p = kPaths[i++ % kPaths.size()];
    // All three tests run whatever the earlier ones return, so a rejected path costs three calls
    // as well.
    benchmark::DoNotOptimize(f.PathAllowed(p));
    benchmark::DoNotOptimize(f.FolderAllowed(p));
    benchmark::DoNotOptimize(f.ExtensionAllowed(p));
  }
  // One item is one path put through all three tests.
  state.SetItemsProcessed(state.iterations());
}
// Wall time shows whether two threads really get through more paths per second than one.
BENCHMARK(BM_FilterPerEntry)->Threads(1)->Threads(2)->UseRealTime();

}  // namespace
}  // namespace quillon::pathfilter

BENCHMARK_MAIN();
