// The parameters of one walk, their defaults, and the limits of the counts and batch size a scan may be
// started with. The walker applies the defaults; the scan control service and the standalone configuration
// check what they are given against the same limits, each with its own messages and its own strictness.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quillon::scan {

inline constexpr int walkTypeFolderWalk = 0;
inline constexpr int walkTypeUSNWalk = 1;

// What a count below 1 becomes.
inline constexpr int defaultWorkerCount = 2;    // walk workers
inline constexpr int defaultSqliteNConn = 2;    // state-map connections
inline constexpr int defaultTMWorkerCount = 4;  // telemetry workers

// Upper bound of a requested walk worker or state-map connection count, beyond which a value can only be a
// mistake.
inline constexpr int64_t maxWorkerCount = 1024;
// Bounds of the number of results handed out in one batch.
inline constexpr int64_t minResultsThreshold = 1;
inline constexpr int64_t maxResultsThreshold = 1'000'000;

// The parameters of one walk. Zero values get the defaults documented per field.
struct WalkParams {
  std::string FSetDir;                     // folder on disk that stands for the volume root
  std::vector<std::string> RootPaths;      // absolute include folders; the first names the journal volume
  std::vector<std::string> ExcludeFolders;
  std::string ExcludeExts;                 // ';'-separated, empty = none
  std::string IncludeExts;                 // ';'-separated, empty = none
  int WorkerCount = 0;                     // below 1 means defaultWorkerCount
  int TMWorkerCount = 0;                   // below 1 means defaultTMWorkerCount
  bool UseUSN = false;
  bool SmartScan = false;
  bool ForceScan = false;                  // every known entry is Modified; smart scan off
  int64_t AgeThreshold = 0;                // seconds
  bool SkipACL = false;
  std::string DBFilePath;
  int SqliteNConn = 0;                     // below 1 means defaultSqliteNConn
  int WalkType = walkTypeFolderWalk;
  bool IsReFS = false;
  uint64_t JournalID = 0;
  int64_t LastUSN = 0;
  // A journal walk becomes a folder walk once the state map's last complete folder walk is older than this
  // (seconds), or not known: what no journal records (a write through a shared memory mapping, on Linux) is
  // found that way. 0 never.
  int64_t FullWalkAge = 0;
};

// Whether a requested count asks for the default. A negative count would start no worker and size the
// queues absurdly, so it is taken like 0 wherever it is not refused.
constexpr bool IsDefaultCount(int64_t n) { return n < 1; }

// A requested count as WalkParams carries it: 0 (the default) for any value below 1, the value otherwise.
// Bound the value by maxWorkerCount first; a cast alone could turn a large negative count into a positive one.
constexpr int CountParam(int64_t n) { return IsDefaultCount(n) ? 0 : static_cast<int>(n); }

// Whether a batch size lies within minResultsThreshold..maxResultsThreshold.
constexpr bool ResultsThresholdInRange(int64_t n) { return n >= minResultsThreshold && n <= maxResultsThreshold; }

// p with every count below 1 replaced by its default; the other fields as given.
WalkParams WithDefaults(WalkParams p);

// The settings of p that decide which entries a scan records and what it records of them (root paths,
// filters, SkipACL), as one text that is equal for two parameter sets exactly when those settings are. The
// file-set folder is not part of it: on Windows it names a new snapshot of the same volume each scan.
std::string ScanDefinition(const WalkParams& p);

}  // namespace quillon::scan
