#include "scanner/cmd/quillon/app.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "logger/level/level.h"
#include "base/sysinfo.h"
#include "pkg/fs/pausefs/pausefs.h"
#include "pkg/fs/winfs/winfs.h"
#include "pkg/winapi/winapi.h"
#include "base/text.h"
#include "base/version.h"
#include "pkg/panichandler/panichandler.h"
#include "pkg/scanner/scan/walker.h"
#include "scanner/cmd/quillon/client.h"
#include "scanner/cmd/quillon/config.h"
#include "scanner/cmd/quillon/service.h"
#include "scanner/cmd/quillon/standalone.h"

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

  if (argc == 2 && std::string(argv[1]) == "--version") {
    println("quillon " + std::string(base::Version()));
    return 0;
  }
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
  // Once the service runs, the process leaves through an immediate exit and never destroys it (the server,
  // the pipelines and the watchdog may still be running then); before that, it goes like any object.
  // The journal reader reads file information past the pause gate: a pause holds the walk, not the reader.
  ServiceSettings serviceSettings;
  serviceSettings.OpenJournal = scan::SystemJournal(*fsys);
  auto svc = std::make_unique<scanner>(pauseFS, std::move(serviceSettings));

  std::string scanID;
  int64_t uploaderPort = 0;
  std::optional<WalkOptions> config;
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
    config = std::move(*cfg);
    scanID = kStandaloneScanID;
    logger->SetLogfile(config->LogFile);
    level::SetLogger(logger);
  }
  level::Info("quillon", "Starting quillon", "Version", std::string(base::Version()), "Mode",
              mode == RunMode::kBackup ? "backup" : "standalone");
  winapi::LogMissingPrivileges();

  const int port = svc->initScan(scanID);
  if (port == 0) {
    level::Error("quillon", "Unable to start scan", "Fault", "cannot listen on 127.0.0.1");
    std::_Exit(1);
  }

  std::unique_ptr<UploaderWatchdog> watchdog;
  std::unique_ptr<std::thread> driver;
  if (mode == RunMode::kBackup) {
    if (base::Error err = registerAndMonitorUploader(uploaderPort, scanID, port, &watchdog); !err.ok()) {
      std::_Exit(1);  // registerAndMonitorUploader logged "Error registering scanner"
    }
  } else {
    driver = std::make_unique<std::thread>([&config, pauseFS, scanID, port] {
      base::Error err = startScannerClient(*config, pauseFS.get(), scanID, port);
      if (!err.ok()) {
        level::Error("quillon", "Unable to to do scan", "Fault", err);
        std::_Exit(1);
      }
    });
  }

  if (base::Error err = svc->startScan(); !err.ok()) {
    level::Error("quillon", "Unable to start scan", "Fault", err);
    std::_Exit(1);
  }
  level::Info("quillon", "Exiting scanner process in 2 seconds...");
  std::this_thread::sleep_for(std::chrono::seconds(2));
  // Every log line is already written; the tasks still running (server, watchdog, driver, telemetry) must
  // not see static destructors run under them, so the process ends here at once.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}

}  // namespace quillon::cmd
