// A scan control service in a process of its own, for tests that kill it or limit it: serves scan ID
// argv[1] and writes its port to the file argv[2] once it listens. With argv[3] and argv[4], it then runs as
// user ID argv[3] (the caller is root) with a process limit of argv[4] threads beyond those it has, before it
// starts serving.
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "pkg/fs/pausefs/pausefs.h"
#include "pkg/fs/winfs/winfs.h"
#include "scanner/cmd/quillon/service.h"

namespace {

rlim_t threadCount() {
  rlim_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 5) return 2;
  quillon::cmd::scanner s(quillon::pausefs::CreatePauseFS(quillon::winfs::NewWinFS()));
  const int port = s.initScan(argv[1]);
  if (port == 0) return 1;
  const std::string tmp = std::string(argv[2]) + ".tmp";
  std::ofstream(tmp) << port;
  std::filesystem::rename(tmp, argv[2]);
  if (argc == 5) {
    // The limit counts every thread of the user, and the process is the only one of its user. A first
    // thread makes a sanitizer start its helper thread now, so that it is counted here.
    std::thread([] {}).join();
    const auto uid = static_cast<uid_t>(std::stoul(argv[3]));
    const rlim_t limit = threadCount() + static_cast<rlim_t>(std::stoul(argv[4])) + 1;  // + the server's
    const rlimit nproc{limit, limit};
    if (setgid(uid) != 0 || setuid(uid) != 0 || setrlimit(RLIMIT_NPROC, &nproc) != 0) return 3;
  }
  return s.startScan().ok() ? 0 : 1;
}
