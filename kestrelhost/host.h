// kestrelhost keeps the backup client's cache server running: it starts "TarselCacheServer.exe" from its own
// folder, checks every 30 seconds whether it has exited, starts it again, and stops it with the service.
//
// The keep-alive logic is portable; the service control manager and process functions are behind the two
// small interfaces below, implemented with the Win32 ANSI functions on Windows (*_windows.cpp) and by a
// POSIX stand-in on Linux (*_posix.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <condition_variable>

namespace quillon::kestrelhost {

inline constexpr const char* kServiceName = "Velmora Tarsel Cache Server";
inline constexpr const char* kServiceDescription = "Starts the Velmora Tarsel Cache Server";
inline constexpr const char* kChildProgram = "TarselCacheServer.exe";
inline constexpr const char* kDependencies = "Tcpip";
inline constexpr size_t kMaxPath = 260;
inline constexpr uint32_t kErrBadPathname = 161;  // own path does not fit in kMaxPath
inline constexpr uint32_t kErrChildStart = 33;    // the child could not be started
inline constexpr uint32_t kStillActive = 259;
inline constexpr uint32_t kWaitHintMs = 120000;

// The waits of the keep-alive loop. The program uses these values; tests shorten them.
struct Timings {
  std::chrono::milliseconds poll{30000};        // between two checks of the child
  std::chrono::milliseconds afterStart{1000};   // after starting the child
  std::chrono::milliseconds stopGrace{1000};    // between the quit request and the forced end
};

// A started child process. Owns its handles; released when destroyed.
class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  // The exit code, kStillActive while it runs; empty when the query fails.
  virtual std::optional<uint32_t> ExitCode() = 0;
  // Asks the child to quit (WM_QUIT to its main thread; SIGTERM on POSIX).
  virtual void PostQuit() = 0;
  // Ends the child with the exit code, whether or not it has already ended.
  virtual void Terminate(uint32_t exitCode) = 0;
};

// Process functions of the platform. Thread-safe.
class ProcessOps {
 public:
  virtual ~ProcessOps() = default;
  // Full path of the running executable; empty when it does not fit in kMaxPath characters.
  virtual std::optional<std::string> ModulePath() = 0;
  // The path separator of ModulePath.
  virtual char Separator() const = 0;
  // Starts a process from the command line alone (a quoted program path, no arguments); null on failure.
  virtual std::unique_ptr<ChildProcess> Start(const std::string& commandLine) = 0;
};

// The platform's process functions.
std::unique_ptr<ProcessOps> NewProcessOps();

// The child's command line for the host at modulePath: the folder up to the last separator, quoted:
// "C:\Program Files\Tarsel\TarselCacheServer.exe" followed by one space.
std::string ChildCommandLine(const std::string& modulePath, char separator);

// The keep-alive loop and its stop, shared by the service thread and the control handler.
class Keeper {
 public:
  Keeper(ProcessOps& ops, Timings timings = {});
  ~Keeper();

  // Runs the loop until Stop: starts the child, polls it, starts it again after it exits. Returns
  // kErrBadPathname or kErrChildStart when it gives up, 0 after Stop.
  uint32_t RunCacheServer();
  // Asks the current child to quit, waits stopGrace, then terminates it. A stop that meets a restart never
  // leaves a child running: once Stop has begun, the loop starts no child and ends.
  void StopCacheServer();

 private:
  enum class StartResult { kStarted, kFailed, kStopping };
  StartResult startCacheServer(const std::string& commandLine);
  // Waits up to d; true when a stop has begun (at once if it already had).
  bool waitForStop(std::chrono::milliseconds d);

  ProcessOps& ops_;
  const Timings timings_;
  std::mutex mu_;
  std::condition_variable stopCv_;        // guarded by mu_: stopping_ became true
  bool stopping_ = false;                 // guarded by mu_
  std::unique_ptr<ChildProcess> child_;   // guarded by mu_
};

// Service status values.
inline constexpr uint32_t kServiceWin32OwnProcess = 0x10;
inline constexpr uint32_t kServiceStopped = 1;
inline constexpr uint32_t kServiceStopPending = 3;
inline constexpr uint32_t kServiceRunning = 4;
inline constexpr uint32_t kControlsAccepted = 0x85;  // stop + shutdown + session change
inline constexpr uint32_t kControlStop = 1;
inline constexpr uint32_t kControlInterrogate = 4;
inline constexpr uint32_t kControlShutdown = 5;
inline constexpr uint32_t kControlSessionChange = 14;

struct ServiceStatus {
  uint32_t serviceType = kServiceWin32OwnProcess;
  uint32_t currentState = 0;
  uint32_t controlsAccepted = 0;
  uint32_t win32ExitCode = 0;
  uint32_t serviceSpecificExitCode = 0;
  uint32_t checkPoint = 0;
  uint32_t waitHint = 0;
};

// Reports a status to the service control manager; false when the report fails.
class StatusReporter {
 public:
  virtual ~StatusReporter() = default;
  virtual bool Report(const ServiceStatus& status) = 0;
};

// The service: ServiceMain on the service thread, ServiceControlHandler on the dispatcher thread.
class Service {
 public:
  Service(ProcessOps& ops, Timings timings = {});

  // After the handler was registered: reports running, runs the loop, reports stopped with its result.
  void ServiceMain(StatusReporter& reporter);
  // Handles one control code; always returns 0.
  uint32_t ServiceControlHandler(uint32_t control, StatusReporter& reporter);

 private:
  void report(StatusReporter& reporter, const ServiceStatus& s);

  Keeper keeper_;
  std::mutex mu_;
  ServiceStatus status_;  // guarded by mu_
};

// Platform service functions: install, remove, and run as the dispatcher of this one service.
uint32_t InstallService();
uint32_t UninstallService();
// Connects to the service control manager; returns the dispatcher's success flag (1 after the service ran
// and stopped, 0 when the program was not started by the service control manager).
int RunServiceDispatcher();

// The command line: "-i", "-u", one other argument (the loop in the foreground), none or several (dispatcher).
// Returns the process exit code.
int KestrelMain(const std::vector<std::string>& args);

}  // namespace quillon::kestrelhost
