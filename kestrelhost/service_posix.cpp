// POSIX stand-in for the service control manager: installing is not supported; the dispatcher runs the
// service in this process, turns SIGTERM and SIGINT into the stop control, and reports each status change
// on standard error.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "kestrelhost/host.h"

namespace quillon::kestrelhost {
namespace {

constexpr uint32_t kErrNotSupported = 50;  // the Windows code for "not supported"

class StderrReporter final : public StatusReporter {
 public:
  bool Report(const ServiceStatus& s) override {
    std::fprintf(stderr, "kestrelhost: service state %u, exit code %u, check point %u\n", s.currentState,
                 s.win32ExitCode, s.checkPoint);
    std::fflush(stderr);
    return true;
  }
};

}  // namespace

uint32_t InstallService() {
  std::fprintf(stderr, "kestrelhost: installing a service is not supported on this platform\n");
  return kErrNotSupported;
}

uint32_t UninstallService() {
  std::fprintf(stderr, "kestrelhost: removing a service is not supported on this platform\n");
  return kErrNotSupported;
}

int RunServiceDispatcher() {
  // Block the stop signals in every thread; this one takes them with sigwait. SIGUSR1 says the service
  // ended by itself.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  std::unique_ptr<ProcessOps> ops = NewProcessOps();
  Service service(*ops);
  StderrReporter reporter;
  const pthread_t dispatcher = pthread_self();
  std::atomic<bool> ended{false};
  std::thread serviceThread([&] {
    service.ServiceMain(reporter);
    ended = true;
    pthread_kill(dispatcher, SIGUSR1);
  });
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (sig == SIGUSR1) {
      if (ended) break;
      continue;
    }
    service.ServiceControlHandler(kControlStop, reporter);
    break;
  }
  serviceThread.join();
  return 1;
}

}  // namespace quillon::kestrelhost
