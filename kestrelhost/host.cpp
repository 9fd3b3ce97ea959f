/*
 * Restarts a child process whenever it is found to have ended, and reports that work to a service
 * manager. Keeper owns the child and runs the loop; Service wraps a Keeper and keeps the status
 * record that ServiceMain and ServiceControlHandler both update from their own threads. A stop
 * sets a flag under Keeper's mutex and wakes the loop, which then returns, so ServiceMain can send
 * its last status. The flag is never cleared, so a stopped Keeper cannot be used again.
 */
#include "kestrelhost/host.h"

#include <thread>

namespace quillon::kestrelhost {

std::string ChildCommandLine(const std::string& modulePath, char separator) {
  const size_t cut = modulePath.rfind(separator);
  const std::string folder = cut == std::string::npos ? std::string() : modulePath.substr(0, cut);
  return "\"" + folder + separator + kChildProgram + "\" ";
}

Keeper::Keeper(ProcessOps& ops, Timings timings) : ops_(ops), timings_(timings) {}

Keeper::~Keeper() = default;

Keeper::StartResult Keeper::startCacheServer(const std::string& commandLine) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    // The flag is tested and the child recorded under one lock. A stop therefore either finds the
    // new child in child_ or has already set the flag that prevents the start.
    if (stopping_) return StartResult::kStopping;
    std::unique_ptr<ChildProcess> child = ops_.Start(commandLine);
    if (!child) return StartResult::kFailed;
    // The child is recorded before the wait below, so a stop arriving during the wait finds and ends it;
    // the previous child's handles are released here.
    child_ = std::move(child);
  }
  // The result can be dropped: if a stop cut this wait short, the next waitForStop in the loop
  // returns true at once.
  waitForStop(timings_.afterStart);
  return StartResult::kStarted;
}

bool Keeper::waitForStop(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lk(mu_);
  // The predicate is tested before sleeping, so a notification sent earlier is not lost, and a
  // spurious wakeup does not end the wait.
  return stopCv_.wait_for(lk, d, [&] { return stopping_; });
}

uint32_t Keeper::RunCacheServer() {
  const std::optional<std::string> self = ops_.ModulePath();
  if (!self) return kErrBadPathname;
  const std::string commandLine = ChildCommandLine(*self, ops_.Separator());
  bool polled = false;
  std::optional<uint32_t> exitCode;
  for (;;) {
    // Starts a child on the first pass, and later when the last query failed or gave a code other
    // than kStillActive.
    if (!polled || !exitCode || *exitCode != kStillActive) {
      switch (startCacheServer(commandLine)) {
        case StartResult::kStarted:
          break;
        case StartResult::kStopping:
          return 0;
        case StartResult::kFailed:
          return kErrChildStart;
      }
    }
    // With the default timings a new child is first checked about 31 seconds after its start: 1
    // second in startCacheServer, then 30 here.
    if (waitForStop(timings_.poll)) return 0;
    std::lock_guard<std::mutex> lk(mu_);
    // A stop may have taken child_ since the wait ended. The empty exit code then leads to
    // startCacheServer, which answers kStopping, and the loop returns 0.
    exitCode = child_ ? child_->ExitCode() : std::nullopt;
    polled = true;
  }
}

void Keeper::StopCacheServer() {
  std::unique_ptr<ChildProcess> child;
  {
    std::lock_guard<std::mutex> lk(mu_);
    stopping_ = true;
    // Taking the child out of child_ lets the grace period pass without holding the lock, and a
    // second stop finds nothing to end.
    child = std::move(child_);
  }
  stopCv_.notify_all();
  if (!child) return;
  child->PostQuit();
  std::this_thread::sleep_for(timings_.stopGrace);
  child->Terminate(0);
}

Service::Service(ProcessOps& ops, Timings timings) : keeper_(ops, timings) {}

void Service::report(StatusReporter& reporter, const ServiceStatus& s) { reporter.Report(s); }

void Service::ServiceMain(StatusReporter& reporter) {
  ServiceStatus running;
  {
    std::lock_guard<std::mutex> lk(mu_);
    status_ = ServiceStatus{kServiceWin32OwnProcess, kServiceRunning, kControlsAccepted, 0, 0, 0, kWaitHintMs};
    running = status_;
  }
  // If running cannot be reported, no child is started and the service goes straight to stopped
  // with code 0.
  const uint32_t rc = reporter.Report(running) ? keeper_.RunCacheServer() : 0;
  ServiceStatus stopped;
  {
    std::lock_guard<std::mutex> lk(mu_);
    status_.currentState = kServiceStopped;
    status_.win32ExitCode = rc;
    status_.checkPoint++;
    status_.waitHint = kWaitHintMs;
    stopped = status_;
  }
  report(reporter, stopped);
}

uint32_t Service::ServiceControlHandler(uint32_t control, StatusReporter& reporter) {
  ServiceStatus s;
  switch (control) {
    case kControlStop:
    case kControlShutdown: {
      {
        std::lock_guard<std::mutex> lk(mu_);
        status_.currentState = kServiceStopPending;
        status_.checkPoint++;
        status_.waitHint = kWaitHintMs;
        s = status_;
      }
      report(reporter, s);
      // Blocks for the grace period when there is a child, so stop pending is reported first.
      keeper_.StopCacheServer();
      {
        std::lock_guard<std::mutex> lk(mu_);
        status_.currentState = kServiceStopped;
        status_.checkPoint++;
        status_.win32ExitCode = 0;
        s = status_;
      }
      report(reporter, s);
      return 0;
    }
    case kControlSessionChange:
      return 0;
    // Interrogate lands here too: the current status is sent again with its check point unchanged.
    default: {
      {
        std::lock_guard<std::mutex> lk(mu_);
        s = status_;
      }
      report(reporter, s);
      return 0;
    }
  }
}

int KestrelMain(const std::vector<std::string>& args) {
  if (args.size() == 1) {
    if (args[0] == "-i") return static_cast<int>(InstallService());
    if (args[0] == "-u") return static_cast<int>(UninstallService());
    std::unique_ptr<ProcessOps> ops = NewProcessOps();
    // The keeper holds a reference to *ops, so ops is declared first and destroyed last.
    Keeper keeper(*ops);
    return static_cast<int>(keeper.RunCacheServer());
  }
  return RunServiceDispatcher();
}

}  // namespace quillon::kestrelhost
