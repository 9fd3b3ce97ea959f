// POSIX stand-in for the Win32 process functions: posix_spawn, waitpid, SIGTERM for the quit request and
// SIGKILL for the forced end, with exit codes as Windows reports them.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "kestrelhost/host.h"

extern char** environ;

namespace quillon::kestrelhost {
namespace {

class PosixChild final : public ChildProcess {
 public:
  explicit PosixChild(pid_t pid) : pid_(pid) {}
  ~PosixChild() override { reap(WNOHANG); }

  std::optional<uint32_t> ExitCode() override {
    if (exitCode_) return exitCode_;
    const pid_t r = reap(WNOHANG);
    if (r == 0) return kStillActive;
    if (r < 0) return std::nullopt;
    return exitCode_;
  }
  void PostQuit() override {
    if (!exitCode_) ::kill(pid_, SIGTERM);
  }
  void Terminate(uint32_t code) override {
    if (exitCode_) return;
    ::kill(pid_, SIGKILL);
    if (reap(0) > 0) exitCode_ = code;  // a terminated process reports the code it was terminated with
  }

 private:
  pid_t reap(int flags) {
    if (exitCode_) return pid_;
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &status, flags);
    } while (r < 0 && errno == EINTR);
    if (r == pid_) exitCode_ = WIFEXITED(status) ? static_cast<uint32_t>(WEXITSTATUS(status)) : 1u;
    return r;
  }

  const pid_t pid_;
  std::optional<uint32_t> exitCode_;
};

class PosixProcessOps final : public ProcessOps {
 public:
  std::optional<std::string> ModulePath() override {
    char buf[PATH_MAX + 1];
    const ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
    if (n <= 0 || static_cast<size_t>(n) >= kMaxPath) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }
  char Separator() const override { return '/'; }
  std::unique_ptr<ChildProcess> Start(const std::string& commandLine) override {
    // The command line is a quoted program path followed by a space and no arguments.
    std::string program;
    if (commandLine.size() >= 2 && commandLine[0] == '"') {
      const size_t end = commandLine.find('"', 1);
      if (end == std::string::npos) return nullptr;
      program = commandLine.substr(1, end - 1);
    } else {
      program = commandLine.substr(0, commandLine.find(' '));
    }
    char* argv[] = {program.data(), nullptr};
    pid_t pid = -1;
    if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) return nullptr;
    return std::make_unique<PosixChild>(pid);
  }
};

}  // namespace

std::unique_ptr<ProcessOps> NewProcessOps() { return std::make_unique<PosixProcessOps>(); }

}  // namespace quillon::kestrelhost
