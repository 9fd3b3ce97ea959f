// The start-up and shut-down path of the quillon process.
#pragma once

namespace quillon::cmd {

// Runs the process: parses the command line, reads the configuration, installs the fault handler and the
// log file, and runs one scan. Returns the process exit code.
int RunMain(int argc, char** argv);

}  // namespace quillon::cmd
