// The start-up and shut-down path of the quillon process.
#pragma once

#include <cstdint>

#include "base/result.h"
#include "pkg/fs/fs.h"

namespace quillon::cmd {

// The platform file system with the backup, restore and security privileges enabled; the error is that of
// enabling them. The size is accepted and not used.
base::Result<fs::FileSystemPtr> createFileSystem(int64_t scanBufsize);

// Runs the process: parses the command line, reads the configuration, installs the fault handler and the
// log file, and runs one scan. Returns the process exit code.
int RunMain(int argc, char** argv);

}  // namespace quillon::cmd
