#include "scanner/cmd/quillon/app.h"

#include <cstdio>
#include <memory>
#include <string>

#include "logger/level/level.h"
#include "pkg/base/sysinfo.h"
#include "pkg/fs/pausefs/pausefs.h"
#include "pkg/fs/winfs/winfs.h"
#include "pkg/winapi/winapi.h"
#include "pkg/base/text.h"
#include "pkg/panichandler/panichandler.h"
#include "scanner/cmd/quillon/config.h"

namespace quillon::cmd {

namespace {

constexpr const char* kBackupFlag = "--backup";
constexpr const char* kStandaloneScanID = "standalone";
constexpr int64_t kScanBufPages = 250;

enum class RunMode { kBackup, kStandalone };

void println(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

base::Result<fs::FileSystemPtr> createFileSystem(int64_t /*scanBufsize: not used by the file system*/) {
  fs::FileSystemPtr fsys = winfs::NewWinFS();
  if (base::Error err = winapi::EnableBackupPriv(); !err.ok()) return err;
  return fsys;
}

int RunMain(int argc, char** argv) {
  panichandler::Install();
  const std::string prog = argc > 0 && argv[0] != nullptr ? argv[0] : "quillon";

  if (argc < 2) {
    println("Error: not enough args");
    println("Usage: " + prog + " <config filepath>");
    return 1;
  }
  const RunMode mode = std::string(argv[1]) == kBackupFlag ? RunMode::kBackup : RunMode::kStandalone;
  int64_t scanBufsize = 0;
  if (mode == RunMode::kBackup) {
    if (argc < 6) {
      println("Error: not enough args");
      println("Usage: " + prog + " --backup scanid port logFilePath scanBufsize");
      return 1;
    }
    std::optional<int64_t> size = base::ParseInt64(argv[5]);
    if (!size) {
      println("Invalid scan buffer size");
      return 1;
    }
    scanBufsize = *size;
  } else if (argc == 2) {
    scanBufsize = base::PageSize() * kScanBufPages;
  } else {
    std::optional<int64_t> size = base::ParseInt64(argv[2]);
    if (!size) {
      println("Invalid scan buffer size");
      return 1;
    }
    scanBufsize = *size;
  }

  // Nothing can be logged yet: the log file is named later, by the configuration or the command line.
  base::Result<fs::FileSystemPtr> fsys = createFileSystem(scanBufsize);
  if (!fsys.ok()) return 1;
  std::shared_ptr<pausefs::PauseFS> pauseFS = pausefs::CreatePauseFS(*fsys);

  std::string scanID;
  int64_t uploaderPort = 0;
  auto logger = std::make_shared<level::FileLogger>();
  if (mode == RunMode::kBackup) {
    std::optional<int64_t> port = base::ParseInt64(argv[3]);
    if (!port) {
      println("Invalid Port");
      return 1;
    }
    uploaderPort = *port;
    scanID = argv[2];
    logger->SetLogfile(argv[4]);
    level::SetLogger(logger);
  } else {
    base::Result<WalkOptions> cfg = loadConfigFile(argv[1]);
    if (!cfg.ok()) {
      println(cfg.error().message());
      return 1;
    }
    scanID = kStandaloneScanID;
    logger->SetLogfile(cfg->LogFile);
    level::SetLogger(logger);
  }
  winapi::LogMissingPrivileges();
  (void)uploaderPort;  // the uploader's port and the pausable file system go to the scan control service
  (void)pauseFS;

  // The scan control service is not part of this build yet: say so instead of pretending to scan.
  const char* missing = "the scan control service is not available in this build";
  level::Error("quillon", "Unable to start scan", "Fault", missing);
  std::fprintf(stderr, "quillon: %s; see %s\n", missing, logger->GetFileName().c_str());
  return 1;
}

}  // namespace quillon::cmd
