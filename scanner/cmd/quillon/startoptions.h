// The options of a start request: their checks, their log form, the processor limit they ask for, and the
// walk parameters they become. The limits and count defaults themselves belong to the walk parameters.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "pkg/scanner/scan/walkparams.h"
#include "scanner/cmd/quillon/wire.h"

namespace quillon::cmd {

// Upper bounds of a start request, beyond which a value can only be a mistake; the walk parameters own them.
using scan::maxResultsThreshold;
using scan::maxWorkerCount;

// The first rule a start request breaks, success when none. Only what cannot work is refused (a negative
// or excessive count, a results_threshold outside 1..1,000,000, a use_usn scan without a root path, an empty
// fset_dir or db_file_path, an unknown walk_type); a scan_worker_count of 0, an sqlite_n_conns below 1, a
// negative max_go_cpus and any smart-scan age threshold have a meaning and pass.
base::Error validateStartOptions(const ScanOptions& options);

// The options as the start log record shows them: {RootPaths:[a b] FSetDir:x ScanWorkerCount:4 ...}.
std::string formatScanOptions(const ScanOptions& options);

// The processor limit for max_go_cpus on a machine with `logical` processors.
int allowedCPUs(int64_t maxGoCPUs, int logical);

// Applies the processor limit of the options to the process and, on a single-processor machine, lowers the
// worker count unless it is enforced. `logical` is the machine's processor count.
void setScannerCPUResources(ScanOptions& options, int logical);
void setScannerCPUResources(ScanOptions& options);

// The walk parameters of a start request.
scan::WalkParams walkParamsOf(const ScanOptions& options);

}  // namespace quillon::cmd
