/*
 * Takes a decoded start request through the steps before a walk: refusing values that cannot work,
 * rendering the options for the log, limiting the processors of the process, and translating the
 * options into walk parameters. The functions share no state beyond the ScanOptions passed to
 * them. The processor step may rewrite the worker count in place, so it has to run before the
 * translation for the walk to see the change. The translation checks nothing and relies on
 * validation having passed.
 */
#include "scanner/cmd/quillon/startoptions.h"

#include <algorithm>
#include <limits>
#include <sstream>
#include <string_view>
#include <vector>

#include "logger/level/level.h"
#include "scanner/cmd/quillon/cpulimit.h"

namespace quillon::cmd {

namespace {

constexpr std::string_view kComponent = "scanner-restsrv";

// Elements are joined by one space without quoting, so {"a b", "c"} gives [a b c] and cannot be
// split back reliably; an empty list gives []. Suitable for log text only.
template <typename T>
std::string joinList(const std::vector<T>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); i++) {
    if (i > 0) out += ' ';
    out += v[i];
  }
  return out + "]";
}

const char* boolText(bool b) { return b ? "true" : "false"; }

}  // namespace

std::string formatScanOptions(const ScanOptions& o) {
  std::ostringstream s;
  s << "{RootPaths:" << joinList(o.RootPaths) << " FSetDir:" << o.FSetDir << " ScanWorkerCount:" << o.ScanWorkerCount
    << " ResultsThreshold:" << o.ResultsThreshold << " UseUSN:" << boolText(o.UseUSN)
    << " SmartScan:" << boolText(o.SmartScan) << " ForceScan:" << boolText(o.ForceScan)
    << " SSAgeThreshold:" << o.SSAgeThreshold << " SkipACL:" << boolText(o.SkipACL)
    << " Filters:{ExcludeFolders:" << joinList(o.Filters.ExcludeFolders) << " ExcludeExt:" << o.Filters.ExcludeExt
    << " IncludeExt:" << o.Filters.IncludeExt << "} DBFilePath:" << o.DBFilePath << " SqliteNConn:" << o.SqliteNConn
    << " WalkType:" << o.WalkType << " USNWalkParams:{IsReFS:" << boolText(o.USNWalkParams.IsReFS)
    << " JournalID:" << o.USNWalkParams.JournalID << " LastUSN:" << o.USNWalkParams.LastUSN
    << "} MaxGoCPUs:" << o.MaxGoCPUs << " EnforceScanWC:" << boolText(o.EnforceScanWC)
    << " JournalFullWalkDays:" << o.JournalFullWalkDays << "}";
  return s.str();
}

base::Error validateStartOptions(const ScanOptions& o) {
  // Only what cannot work is refused. Values with a meaning of their own pass: a scan_worker_count of 0
  // and an sqlite_n_conns below 1 take the walker's defaults, a max_go_cpus below 0 leaves the processor
  // limit as it is, and a smart scan's age threshold is whatever the caller chose (the standalone
  // configuration has its own rule for it).
  auto bad = [](const std::string& why) { return base::Error::Invalid(why); };
  // A request that leaves results_threshold out decodes as 0 and is refused here, since the range
  // starts at 1.
  if (!scan::ResultsThresholdInRange(o.ResultsThreshold)) {
    return bad("results_threshold must be between " + std::to_string(scan::minResultsThreshold) + " and " +
               std::to_string(maxResultsThreshold));
  }
  if (o.ScanWorkerCount < 0) return bad("scan_worker_count must not be negative (0 means the default)");
  if (o.ScanWorkerCount > maxWorkerCount) {
    return bad("scan_worker_count must be at most " + std::to_string(maxWorkerCount));
  }
  if (o.SqliteNConn > maxWorkerCount) return bad("sqlite_n_conns must be at most " + std::to_string(maxWorkerCount));
  if (o.UseUSN && o.RootPaths.empty()) return bad("use_usn needs at least one root path");
  if (o.FSetDir.empty()) return bad("fset_dir is empty");
  if (o.DBFilePath.empty()) return bad("db_file_path is empty");
  if (o.WalkType != scan::walkTypeFolderWalk && o.WalkType != scan::walkTypeUSNWalk) {
    return bad("walk_type must be 0 or 1");
  }
  return {};
}

// An automatic limit (0) is a quarter of the processors, rounded up: 4 give 1, 5 give 2, 16 give
// 4. A processor count of 0 would give 0, which the second check raises to 1. A request of -1
// stays -1.
int allowedCPUs(int64_t maxGoCPUs, int logical) {
  int64_t n = maxGoCPUs;
  if (n == 0) n = (static_cast<int64_t>(logical) + 3) / 4;
  if (n == 0) n = 1;
  return static_cast<int>(std::min<int64_t>(n, std::numeric_limits<int>::max()));
}

void setScannerCPUResources(ScanOptions& options, int logical) {
  const int n = allowedCPUs(options.MaxGoCPUs, logical);
  // A failed limit is logged and the scan goes on without it.
  if (base::Error err = limitProcessCPUs(n); !err.ok()) {
    level::Error(kComponent, "Unable to limit the processors of the process", "error", err);
  }
  level::Info(kComponent, "Allowed CPUs", "Previous", logical, "Current", n);
  // The test is on the machine's processors, not on the limit n: with 8 processors and a limit of
  // 1 the worker count stays as requested. A count of 0 also becomes 1 here.
  if (logical == 1 && !options.EnforceScanWC) options.ScanWorkerCount = 1;
  level::Info(kComponent, "Scan workers", "Count", options.ScanWorkerCount, "Enforced", options.EnforceScanWC);
}

void setScannerCPUResources(ScanOptions& options) { setScannerCPUResources(options, logicalProcessorCount()); }

scan::WalkParams walkParamsOf(const ScanOptions& o) {
  scan::WalkParams p;
  p.FSetDir = o.FSetDir;
  p.RootPaths = o.RootPaths;
  p.ExcludeFolders = o.Filters.ExcludeFolders;
  p.ExcludeExts = o.Filters.ExcludeExt;
  p.IncludeExts = o.Filters.IncludeExt;
  p.WorkerCount = scan::CountParam(o.ScanWorkerCount);
  p.TMWorkerCount = 0;
  p.UseUSN = o.UseUSN;
  p.SmartScan = o.SmartScan;
  p.ForceScan = o.ForceScan;
  p.SkipACL = o.SkipACL;
  p.DBFilePath = o.DBFilePath;
  p.SqliteNConn = scan::CountParam(o.SqliteNConn);
  // The narrowing loses nothing once validation has admitted only 0 and 1.
  p.WalkType = static_cast<int>(o.WalkType);
  // Days to seconds; a threshold beyond what seconds can hold is as good as the largest one.
  constexpr int64_t day = 86400;
  constexpr int64_t maxDays = std::numeric_limits<int64_t>::max() / day;
  // Clamping comes before the multiplication, which could otherwise overflow int64_t; 7 days
  // become 604800 seconds. Negative ages keep their sign.
  p.AgeThreshold = std::clamp(o.SSAgeThreshold, -maxDays, maxDays) * day;
  // Negative days become 0, which means never.
  p.FullWalkAge = std::clamp<int64_t>(o.JournalFullWalkDays, 0, maxDays) * day;
  p.IsReFS = o.USNWalkParams.IsReFS;
  p.JournalID = o.USNWalkParams.JournalID;
  p.LastUSN = o.USNWalkParams.LastUSN;
  return p;
}

}  // namespace quillon::cmd
