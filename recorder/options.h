// The command line of quillon-recorder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"

namespace quillon::recorder {

struct Options {
  std::string Mount;        // the mount point of the file system to watch
  std::string JournalRoot;  // where the journals live
  uint64_t MaxSize = 0;     // the journal's size limit in bytes
  std::string LogFile;      // empty: standard error
  bool Help = false;
  bool Version = false;
};

// The usage text.
std::string Usage();

// Parses the arguments after the program name: --mount DIR (required), --journal-root DIR, --max-size BYTES
// (a number, optionally followed by K, M or G for KiB, MiB, GiB), --log FILE, --help; each also as --name=value.
// kInvalid naming the offending argument.
base::Result<Options> ParseOptions(const std::vector<std::string>& args);

}  // namespace quillon::recorder
