// The YAML configuration of standalone mode.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace quillon::cmd {

// The `filters` mapping: include and exclude rules of the path filter.
struct FilterOptions {
  std::vector<std::string> ExcludeFolders;  // exclude_folders
  std::string ExcludeExtensions;            // exclude_extensions: ";"-separated wildcard patterns
  std::string IncludeExtensions;            // include_extensions: same form
};

// A standalone scan's configuration. Missing keys keep these zero values.
// Days between the folder walks of standalone journal scans, unless the configuration says otherwise.
inline constexpr int64_t defaultJournalFullWalkDays = 7;

struct WalkOptions {
  std::vector<std::string> RootPaths;  // root_paths
  std::string FSetDir;                 // fset_dir
  int64_t ScanWorkerCount = 0;         // scan_worker_count
  int64_t ResultsThreshold = 0;        // results_threshold
  std::string ResultsFile;             // results_file
  std::string LogFile;                 // log_file
  bool UseUSN = false;                 // use_usn
  bool SmartScan = false;              // smart_scan
  bool ForceScan = false;              // force_scan
  int64_t SSAgeThreshold = 0;          // ss_age_threshold, days
  bool SkipACL = false;                // skip_acl
  std::optional<FilterOptions> Filters;  // filters; absent means no filtering
  std::string DBFilePath;              // db_file_path
  int64_t SqliteNConns = 0;            // sqlite_n_conns
  int64_t MaxGoCPUs = 0;               // max_go_cpus, 0 = automatic
  bool EnforceScanWorkerCount = false;  // enforce_scan_worker_count
  // journal_full_walk_days: with use_usn, a folder walk instead of a journal walk once the last complete
  // folder walk is older than this many days; 0 never.
  int64_t JournalFullWalkDays = defaultJournalFullWalkDays;
};

// The largest configuration read, in bytes. Real ones, long exclude lists included, stay far below it; the
// YAML reader needs a few hundred bytes of memory per byte of text, so a larger file is refused unread.
inline constexpr int64_t kMaxConfigBytes = int64_t{1} << 20;

// The deepest nesting of lists and mappings in a configuration (its own keys need three levels). Deeper text
// is refused as soon as the YAML parser, which recurses once per level, gets there.
inline constexpr int kMaxConfigNesting = 64;

// Decodes YAML text into WalkOptions. Unknown keys are ignored; a key of the wrong type (a list where a
// number belongs, a quoted "5" or a `!!str 5` for an integer, "maybe" for a boolean, `!!int 5` for a text)
// is an error naming the key and line. Also refused: text above kMaxConfigBytes, and, naming the line, a key
// written twice in any mapping, nesting deeper than kMaxConfigNesting, text that is not UTF-8 (or UTF-16 or
// UTF-32, recognised as YAML does), characters YAML does not allow (NUL and other control characters), and a
// NUL character in a text value.
base::Result<WalkOptions> DecodeWalkOptions(const std::string& yamlText);

// The first rule the options break, in the fixed order of the configuration's rules; success when none.
base::Error validateScanOptions(const WalkOptions& opts);

// Reads the whole file, decodes it and validates it; the first error of the three steps. A file above
// kMaxConfigBytes is refused without reading it, a stream (a pipe, a device) after reading one byte more.
base::Result<WalkOptions> loadConfigFile(const std::string& filepath);

}  // namespace quillon::cmd
