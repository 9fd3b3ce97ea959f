#include "kestrelhost/host.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/tempdir.h"
#include "pkg/testutil/process.h"

extern char** environ;

namespace quillon::kestrelhost {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(ChildCommandLine, QuotesTheHostFolder) {
  EXPECT_EQ(ChildCommandLine("C:\\Program Files\\Tarsel\\kestrelhost.exe", '\\'),
            "\"C:\\Program Files\\Tarsel\\TarselCacheServer.exe\" ");
  EXPECT_EQ(ChildCommandLine("/opt/tarsel host/kestrelhost", '/'), "\"/opt/tarsel host/TarselCacheServer.exe\" ");
  // Without a separator the folder is empty, yet the separator is still put before the program
  // name.
  EXPECT_EQ(ChildCommandLine("kestrelhost.exe", '\\'), "\"\\TarselCacheServer.exe\" ");
}

// A host folder in a temp directory whose name has spaces, with or without the stand-in cache server.
class HostFolder {
 public:
  explicit HostFolder(bool withChild) : folder_(dir_.path() / "Tarsel Cache Host") {
    fs::create_directories(folder_);
    if (withChild) fs::copy_file(KESTRELHOST_CHILD, folder_ / kChildProgram);
    fs::copy_file(KESTRELHOST_BIN, folder_ / "kestrelhost");
  }
  ~HostFolder() {
    // Ends children that a failed test may have left, before dir_ is destroyed.
    for (pid_t pid : pids()) ::kill(pid, SIGKILL);
  }
  std::string host() const { return (folder_ / "kestrelhost").string(); }
  // Process IDs of every child started so far, in order.
  std::vector<pid_t> pids() const {
    std::vector<pid_t> out;
    std::ifstream in(folder_ / "child.pids");
    std::string line;
    while (std::getline(in, line)) {
      // A start is a line holding just the process ID, and "quit 41" is a quit request seen by
      // child 41. The lines "41", "quit 41", "42" give {41, 42}; without the test, stol would
      // throw on the second.
      if (line.rfind("quit ", 0) != 0) out.push_back(static_cast<pid_t>(std::stol(line)));
    }
    // Empty while the file does not exist yet, so waitForChildren simply goes on polling.
    return out;
  }
  bool quit(pid_t pid) const {
    std::ifstream in(folder_ / "child.pids");
    std::stringstream ss;
    ss << in.rdbuf();
    // The newline belongs to the search text: without it, process 12 would be found in "quit 123".
    return ss.str().find("quit " + std::to_string(pid) + "\n") != std::string::npos;
  }
  // Counts every child started so far, ended ones included, so waiting for 2 after killing the
  // first means waiting for a restart.
  bool waitForChildren(size_t n, std::chrono::milliseconds limit = 10s) const {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (pids().size() >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  // Must stay ahead of folder_, whose initializer uses its path.
  base::TempDir dir_;
  fs::path folder_;
};

bool running(pid_t pid) {
  // A child of this process that was reaped, or any process that ended, no longer answers signal 0; a zombie
  // does, so reap children of ours first.
  int status;
  ::waitpid(pid, &status, WNOHANG);
  return ::kill(pid, 0) == 0;
}

// The real process functions, with the host's own path pointing into a test folder.
class FolderOps final : public ProcessOps {
 public:
  // An empty modulePath plays the case of a host path that does not fit in kMaxPath.
  explicit FolderOps(std::optional<std::string> modulePath, std::chrono::milliseconds slowStart = 0ms)
      : real_(NewProcessOps()), path_(std::move(modulePath)), slowStart_(slowStart) {}
  std::optional<std::string> ModulePath() override { return path_; }
  char Separator() const override { return '/'; }
  std::unique_ptr<ChildProcess> Start(const std::string& cmd) override {
    // Keeper calls Start with its mutex held, so this delay makes a stop that arrives meanwhile
    // wait for the lock and then find the new child.
    std::this_thread::sleep_for(slowStart_);
    return real_->Start(cmd);
  }

 private:
  std::unique_ptr<ProcessOps> real_;
  std::optional<std::string> path_;
  std::chrono::milliseconds slowStart_;
};

// In the order poll, afterStart, stopGrace: a new child is first checked about 60 ms after its
// start.
const Timings kFast{50ms, 10ms, 200ms};

TEST(Keeper, RestartsAnEndedChildAndStopsIt) {
  HostFolder hf(true);
  FolderOps ops(hf.host());
  Keeper keeper(ops, kFast);
  // The loop has no path that returns 99, so a 0 after the join was really written by it.
  uint32_t rc = 99;
  std::thread loop([&] { rc = keeper.RunCacheServer(); });
  ASSERT_TRUE(hf.waitForChildren(1));
  const pid_t first = hf.pids()[0];
  ::kill(first, SIGKILL);  // ended from outside
  ASSERT_TRUE(hf.waitForChildren(2)) << "the ended child is started again at the next check";
  const pid_t second = hf.pids()[1];
  EXPECT_TRUE(running(second));
  keeper.StopCacheServer();
  loop.join();
  EXPECT_EQ(rc, 0u);
  EXPECT_TRUE(hf.quit(second)) << "the child is asked to quit before it is ended";
  EXPECT_FALSE(running(second));
  // Still two: the stop did not set off a third start.
  EXPECT_EQ(hf.pids().size(), 2u);
}

TEST(Keeper, GivesUpWithTheFixedCodes) {
  HostFolder empty(false);
  FolderOps missing(empty.host());
  // No stop is needed here, since the loop gives up before its first wait and the call returns on
  // this thread.
  EXPECT_EQ(Keeper(missing, kFast).RunCacheServer(), kErrChildStart);
  FolderOps tooLong(std::nullopt);
  EXPECT_EQ(Keeper(tooLong, kFast).RunCacheServer(), kErrBadPathname);
}

TEST(Keeper, StopDuringTheWaitAfterAStartEndsThatChild) {
  HostFolder hf(true);
  FolderOps ops(hf.host());
  // With waits of ten minutes, the join below returns promptly only if the stop cuts the wait
  // short.
  Keeper keeper(ops, Timings{10min, 10min, 100ms});
  uint32_t rc = 99;
  std::thread loop([&] { rc = keeper.RunCacheServer(); });
  ASSERT_TRUE(hf.waitForChildren(1));
  keeper.StopCacheServer();
  loop.join();
  EXPECT_EQ(rc, 0u);
  EXPECT_FALSE(running(hf.pids()[0]));
}

// Stops that land at every point of a restart never leave a child running once the stop has returned.
TEST(Keeper, StopRacingARestartLeavesNoChild) {
  HostFolder hf(true);
  for (int round = 0; round < 12; round++) {
    // Start delays of 0, 5, 10 and 15 ms take turns, which shifts the point of the restart that
    // the stop meets.
    FolderOps ops(hf.host(), std::chrono::milliseconds(round % 4 * 5));
    Keeper keeper(ops, Timings{5ms, 1ms, 20ms});
    std::thread loop([&] { (void)keeper.RunCacheServer(); });
    // Keep killing the child so the loop is restarting it when the stop arrives.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(10 + round * 7);
    // The killing lasts from 10 ms in round 0 to 87 ms in round 11 (10 + 11 * 7).
    while (std::chrono::steady_clock::now() < until) {
      for (pid_t pid : hf.pids()) ::kill(pid, SIGKILL);
      std::this_thread::sleep_for(2ms);
    }
    keeper.StopCacheServer();
    // Checked before the join, because the children must be gone when StopCacheServer returns, not
    // just when the loop has ended.
    for (pid_t pid : hf.pids()) EXPECT_FALSE(running(pid)) << "round " << round << " pid " << pid;
    loop.join();
  }
}

// Reports come from the service thread and from the test's own control calls, hence the mutex.
// Returning true is what lets ServiceMain enter the loop.
class RecordingReporter final : public StatusReporter {
 public:
  bool Report(const ServiceStatus& s) override {
    std::lock_guard<std::mutex> lk(mu);
    seen.push_back(s);
    return true;
  }
  std::vector<ServiceStatus> snapshot() {
    std::lock_guard<std::mutex> lk(mu);
    return seen;
  }
  std::mutex mu;
  std::vector<ServiceStatus> seen;
};

TEST(Service, ReportsRunningThenStopsOnTheStopControl) {
  HostFolder hf(true);
  FolderOps ops(hf.host());
  Service svc(ops, kFast);
  RecordingReporter rep;
  std::thread main([&] { svc.ServiceMain(rep); });
  // A started child shows that running was already reported, so the controls below find the status
  // filled in.
  ASSERT_TRUE(hf.waitForChildren(1));
  EXPECT_EQ(svc.ServiceControlHandler(kControlSessionChange, rep), 0u);
  EXPECT_EQ(svc.ServiceControlHandler(kControlInterrogate, rep), 0u);
  EXPECT_EQ(svc.ServiceControlHandler(kControlStop, rep), 0u);
  // ServiceMain sends a stopped report of its own, so the snapshot has to wait for the join.
  main.join();
  const auto s = rep.snapshot();
  ASSERT_EQ(s.size(), 5u);
  // ServiceMain and the control handler each report stopped and each raise the check point. The
  // values 2 and 3 are therefore the same whichever thread raises it first.
  struct Want {
    uint32_t state, checkPoint, exitCode;
  } want[] = {{kServiceRunning, 0, 0},
              {kServiceRunning, 0, 0},  // interrogate: the current status again; session change: nothing
              {kServiceStopPending, 1, 0},
              {kServiceStopped, 2, 0},
              {kServiceStopped, 3, 0}};
  for (size_t i = 0; i < s.size(); i++) {
    EXPECT_EQ(s[i].currentState, want[i].state) << i;
    EXPECT_EQ(s[i].checkPoint, want[i].checkPoint) << i;
    EXPECT_EQ(s[i].win32ExitCode, want[i].exitCode) << i;
    EXPECT_EQ(s[i].serviceType, kServiceWin32OwnProcess);
    EXPECT_EQ(s[i].controlsAccepted, kControlsAccepted);
    EXPECT_EQ(s[i].waitHint, kWaitHintMs);
  }
  EXPECT_FALSE(running(hf.pids()[0]));
}

TEST(Service, MissingChildStopsWithCode33) {
  HostFolder hf(false);
  FolderOps ops(hf.host());
  Service svc(ops, kFast);
  RecordingReporter rep;
  svc.ServiceMain(rep);
  const auto s = rep.snapshot();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].currentState, kServiceRunning);
  EXPECT_EQ(s[1].currentState, kServiceStopped);
  EXPECT_EQ(s[1].win32ExitCode, kErrChildStart);
  // Only the final report raised the check point, as no stop control was sent.
  EXPECT_EQ(s[1].checkPoint, 1u);
}

// The real program, from a folder whose path has spaces.
TEST(Program, CommandLine) {
  HostFolder hf(false);
  auto inst = testutil::RunProcess({hf.host(), "-i"});
  EXPECT_EQ(inst.exitCode, 50) << "installing a service is not supported on Linux";
  EXPECT_NE(inst.err.find("not supported"), std::string::npos);
  EXPECT_EQ(testutil::RunProcess({hf.host(), "-u"}).exitCode, 50);
  EXPECT_EQ(testutil::RunProcess({hf.host(), "-I"}).exitCode, 33) << "-I is not -i: the loop runs, no child";
  auto svc = testutil::RunProcess({hf.host()});
  // The process exits with the dispatcher's flag; the service's own code 33 is looked for in the
  // error output.
  EXPECT_EQ(svc.exitCode, 1);
  EXPECT_NE(svc.err.find("service state 1, exit code 33"), std::string::npos) << svc.err;
}

// Starts the host without waiting for it, its error output discarded; the caller must reap it.
// argv[0] is the path to run, so argv must not be empty.
pid_t spawnHost(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  // The pointers refer to the strings in argv, which outlive the spawn call.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

TEST(Program, ServiceStandInStopsTheChildOnSigterm) {
  HostFolder hf(true);
  const pid_t host = spawnHost({hf.host()});
  ASSERT_TRUE(hf.waitForChildren(1));
  ::kill(host, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(host, &status, 0), host);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1) << "the dispatcher's success flag after the service ran and stopped";
  const pid_t child = hf.pids()[0];
  EXPECT_TRUE(hf.quit(child));
  // The child belongs to the host, not to this process, so there is nothing to reap here and a
  // plain signal 0 is enough.
  EXPECT_NE(::kill(child, 0), 0) << "no child outlives the stopped service";
}

TEST(Program, ForegroundLoopStartsTheChild) {
  HostFolder hf(true);
  const pid_t host = spawnHost({hf.host(), "run"});
  // Not an ASSERT, so the host is killed and reaped even if no child appears. Its child survives
  // that kill and is ended by the destructor of hf.
  EXPECT_TRUE(hf.waitForChildren(1));
  ::kill(host, SIGKILL);
  int status = 0;
  ::waitpid(host, &status, 0);
}

}  // namespace
}  // namespace quillon::kestrelhost
