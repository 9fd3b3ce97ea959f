// The owner's requests while the scan control interface is crowded: another local user holds many idle
// connections to it (the service refuses each before reading a byte) and the owner itself keeps many idle
// ones open, then the owner pings. Reports the latency of the owner's pings (each on a connection of its own,
// as a new client's first request) and the threads of the process at the end.
//
// Needs root: the crowd of the other user runs in a child that drops to user 65534, and the file limit is
// raised for the sockets. Run: idle_bench [--benchmark_filter=...]; counters other_conns, owner_conns.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/fs/pausefs/pausefs.h"
#include "pkg/fs/winfs/winfs.h"
#include "scanner/cmd/quillon/client.h"
#include "scanner/cmd/quillon/service.h"

namespace {

using namespace quillon;
using Clock = std::chrono::steady_clock;

constexpr uid_t kOtherUser = 65534;

int connectTo(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int processThreads() {
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key) {
    if (key == "Threads:") {
      int n = 0;
      in >> n;
      return n;
    }
  }
  return -1;
}

// A child of user kOtherUser that opens n connections and holds them until it is killed; returns its pid
// once they are all open (or it gave up), -1 when it could not be started.
pid_t crowdOfAnotherUser(int port, int n) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    ::close(ready[0]);
    if (::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0) ::_exit(2);
    std::vector<int> held;
    held.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; i++) {
      const int fd = connectTo(port);
      if (fd >= 0) held.push_back(fd);
    }
    const char opened = 1;
    if (::write(ready[1], &opened, 1) != 1) ::_exit(3);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char opened = 0;
  const bool ok = ::read(ready[0], &opened, 1) == 1;
  ::close(ready[0]);
  if (!ok) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
  }
  return pid;
}

void BM_OwnerPingInACrowd(benchmark::State& state) {
  const int others = static_cast<int>(state.range(0));
  const int owners = static_cast<int>(state.range(1));
  if (::geteuid() != 0) {
    state.SkipWithError("needs root: the other user's crowd drops to user 65534");
    return;
  }
  const rlimit files{static_cast<rlim_t>(others + owners + 4096), static_cast<rlim_t>(others + owners + 4096)};
  if (::setrlimit(RLIMIT_NOFILE, &files) != 0) {
    state.SkipWithError("cannot raise the file limit");
    return;
  }

  auto s = std::make_unique<cmd::scanner>(pausefs::CreatePauseFS(winfs::NewWinFS()));
  const int port = s->initScan("bench");
  std::thread server([&] { s->startScan().IgnoreError(); });

  const pid_t crowd = crowdOfAnotherUser(port, others);
  std::vector<int> idle;
  for (int i = 0; i < owners; i++) {
    const int fd = connectTo(port);
    if (fd >= 0) idle.push_back(fd);
  }

  std::vector<double> ms;
  for (auto _ : state) {
    cmd::Client c = cmd::NewClient("127.0.0.1:" + std::to_string(port), cmd::DefaultHTTPClient(), "bench");
    const Clock::time_point t0 = Clock::now();
    base::Result<cmd::RestOutput> r = c.Ping();
    const double took = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (!r.ok() || r->Rc != 0) {
      state.SkipWithError("a ping of the owner failed");
      break;
    }
    ms.push_back(took);
    state.SetIterationTime(took / 1000);
  }
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) {
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    state.counters["max_ms"] = ms.back();
  }
  state.counters["threads"] = processThreads();
  state.counters["other_conns"] = others;
  state.counters["owner_conns"] = static_cast<double>(idle.size());

  if (crowd > 0) {
    ::kill(crowd, SIGKILL);
    ::waitpid(crowd, nullptr, 0);
  }
  for (int fd : idle) ::close(fd);
  // A Done ends the run (no scan was started: its reply says so), so that startScan returns.
  cmd::Client end = cmd::NewClient("127.0.0.1:" + std::to_string(port), cmd::DefaultHTTPClient(), "bench");
  static_cast<void>(end.Done());
  server.join();
  s.reset();
}

BENCHMARK(BM_OwnerPingInACrowd)->Args({10000, 1000})->Args({0, 0})->Iterations(200)->UseManualTime();

}  // namespace
