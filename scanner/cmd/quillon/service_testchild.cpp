// A scan control service in a process of its own, for tests that kill it: serves scan ID argv[1] and writes
// its port to the file argv[2] once it listens.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "pkg/fs/pausefs/pausefs.h"
#include "pkg/fs/winfs/winfs.h"
#include "scanner/cmd/quillon/service.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  quillon::cmd::scanner s(quillon::pausefs::CreatePauseFS(quillon::winfs::NewWinFS()));
  const int port = s.initScan(argv[1]);
  if (port == 0) return 1;
  const std::string tmp = std::string(argv[2]) + ".tmp";
  std::ofstream(tmp) << port;
  std::filesystem::rename(tmp, argv[2]);
  return s.startScan().ok() ? 0 : 1;
}
