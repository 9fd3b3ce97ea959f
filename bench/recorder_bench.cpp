// What the change recorder costs a writer: a program creating and deleting many files on the watched file
// system, timed without a recorder and with one running, in alternating order, on a tmpfs and on an ext4
// image the benchmark mounts (loop device). Needs root.
//
// Run: recorder_bench [--files N] [--runs R] [--fs tmpfs|ext4|both]
// Prints, per file system, the medians (and ranges) of the writer's wall and processor time, the ratio, the
// recorder's own processor time, the records it journaled and whether its journal had to be renewed (a queue
// overflow: the recorder could not keep up).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/tempdir.h"
#include "bench/processor_time.h"
#include "pkg/scanner/chjournal/chjournal.h"
#include "pkg/scanner/chjournal/format.h"

namespace {

using namespace quillon;

struct Args {
  int files = 100000;
  int runs = 5;
  std::string fs = "both";
};

bool run(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

// A file system mounted for the benchmark, unmounted (and its image removed) by the destructor.
class Mounted {
 public:
  Mounted(const base::TempDir& tmp, const std::string& kind) : point_(tmp.sub("mnt-" + kind)) {
    std::filesystem::create_directories(point_);
    if (kind == "tmpfs") {
      ok_ = ::mount("bench", point_.c_str(), "tmpfs", 0, "size=2g,nr_inodes=2000000") == 0;
    } else {
      image_ = tmp.sub("ext4.img");
      ok_ = run("truncate -s 4G '" + image_ + "' && mkfs.ext4 -q -F '" + image_ + "' && mount -o loop '" + image_ +
                "' '" + point_ + "'");
    }
  }
  ~Mounted() {
    if (ok_) ::umount2(point_.c_str(), 0);
    if (!image_.empty()) ::unlink(image_.c_str());
  }
  bool ok() const { return ok_; }
  const std::string& point() const { return point_; }

 private:
  std::string point_;
  std::string image_;
  bool ok_ = false;
};

// The recorder, started and waited for (ready once its journal's identity is published).
class RecorderProcess {
 public:
  bool Start(const std::string& mount, const std::string& root, const std::string& sockPath) {
    ::unlink(sockPath.c_str());
    sock_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, sockPath.c_str(), sizeof addr.sun_path - 1);
    if (::bind(sock_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setenv("NOTIFY_SOCKET", sockPath.c_str(), 1);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 2);
      ::execl(RECORDER_BIN, RECORDER_BIN, "--mount", mount.c_str(), "--journal-root", root.c_str(), nullptr);
      ::_exit(127);
    }
    for (;;) {
      pollfd p = {sock_, POLLIN, 0};
      if (::poll(&p, 1, 60000) != 1) return false;
      char buf[256] = {};
      const ssize_t n = ::recv(sock_, buf, sizeof buf - 1, 0);
      if (n > 0 && std::strstr(buf, "READY=1") != nullptr) return true;
    }
  }
  // Stops it; its processor time in seconds.
  double Stop() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    rusage u{};
    ::wait4(pid_, &status, 0, &u);
    ::close(sock_);
    auto sec = [](const timeval& v) { return static_cast<double>(v.tv_sec) + static_cast<double>(v.tv_usec) / 1e6; };
    return sec(u.ru_utime) + sec(u.ru_stime);
  }

 private:
  pid_t pid_ = -1;
  int sock_ = -1;
};

struct Sample {
  double wall = 0;
  double cpu = 0;
};

// Creates n empty files in a new folder of dir, then deletes them and the folder.
Sample writer(const std::string& dir, int n) {
  const auto t0 = std::chrono::steady_clock::now();
  const auto c0 = bench::ProcessorTime();
  ::mkdir(dir.c_str(), 0755);
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  char name[32];
  for (int i = 0; i < n; i++) {
    std::snprintf(name, sizeof name, "file-%d", i);
    const int fd = ::openat(dfd, name, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) {
      std::perror("create");
      std::exit(1);
    }
    ::close(fd);
  }
  for (int i = 0; i < n; i++) {
    std::snprintf(name, sizeof name, "file-%d", i);
    ::unlinkat(dfd, name, 0);
  }
  ::close(dfd);
  ::rmdir(dir.c_str());
  const auto c1 = bench::ProcessorTime();
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), c1.total() - c0.total()};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string range(const std::vector<double>& v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f (%.3f-%.3f)", median(v), *std::min_element(v.begin(), v.end()),
                *std::max_element(v.begin(), v.end()));
  return buf;
}

void measure(const Args& a, const std::string& kind) {
  base::TempDir tmp("recorder-bench");
  Mounted m(tmp, kind);
  if (!m.ok()) {
    std::printf("%s: cannot mount, skipped\n", kind.c_str());
    return;
  }
  const std::string root = tmp.sub("journal");
  std::vector<double> wallOff, wallOn, cpuOff, cpuOn, ratios, recCpu;
  uint64_t records = 0;
  int renewals = 0;
  writer(m.point() + "/warm-up", a.files);
  for (int r = 0; r < a.runs; r++) {
    // Alternating order, so that neither side always runs on a warmer or a more fragmented file system.
    Sample off, on;
    for (int side = 0; side < 2; side++) {
      const bool withRecorder = (side == 0) == (r % 2 == 1);
      const std::string dir = m.point() + "/run-" + std::to_string(r) + (withRecorder ? "-on" : "-off");
      if (!withRecorder) {
        off = writer(dir, a.files);
        continue;
      }
      RecorderProcess rec;
      if (!rec.Start(m.point(), root, tmp.sub("notify"))) {
        std::printf("%s: the recorder did not start\n", kind.c_str());
        return;
      }
      const std::string folder = root + "/" + chjournal::FolderName(m.point());
      auto before = chjournal::Reader::ForFolder(folder);
      on = writer(dir, a.files);
      recCpu.push_back(rec.Stop());
      auto after = chjournal::Reader::ForFolder(folder);
      if (before.ok() && after.ok()) {
        if ((*after)->Current().ID != (*before)->Current().ID) renewals++;
        records += (*after)->Current().Next - (*before)->Current().First;
      }
    }
    wallOff.push_back(off.wall);
    wallOn.push_back(on.wall);
    cpuOff.push_back(off.cpu);
    cpuOn.push_back(on.cpu);
    ratios.push_back(on.wall / off.wall);
  }
  std::printf("%s, %d files created and deleted, %d runs (median, range; seconds)\n", kind.c_str(), a.files, a.runs);
  std::printf("  writer without recorder: wall %s, CPU %s\n", range(wallOff).c_str(), range(cpuOff).c_str());
  std::printf("  writer with recorder:    wall %s, CPU %s\n", range(wallOn).c_str(), range(cpuOn).c_str());
  std::printf("  with/without, per run:   %s\n", range(ratios).c_str());
  std::printf("  recorder CPU:            %s; %.1f MiB of records per run; journal renewed in %d of %d runs\n",
              range(recCpu).c_str(), static_cast<double>(records) / a.runs / (1 << 20), renewals, a.runs);
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    if (k == "--files") {
      a.files = std::atoi(argv[i + 1]);
    } else if (k == "--runs") {
      a.runs = std::atoi(argv[i + 1]);
    } else if (k == "--fs") {
      a.fs = argv[i + 1];
    } else {
      std::fprintf(stderr, "usage: recorder_bench [--files N] [--runs R] [--fs tmpfs|ext4|both]\n");
      return 2;
    }
  }
  if (::geteuid() != 0) {
    std::fprintf(stderr, "recorder_bench needs root: it mounts file systems and the recorder marks them\n");
    return 2;
  }
  if (a.fs == "tmpfs" || a.fs == "both") measure(a, "tmpfs");
  if (a.fs == "ext4" || a.fs == "both") measure(a, "ext4");
  return 0;
}
