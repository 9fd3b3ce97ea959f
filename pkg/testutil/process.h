// Runs programs for tests and test tools, and collects their exit codes and output (POSIX builds only).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace quillon::testutil {

struct ProcessResult {
  int exitCode = -1;  // the exit status, or 128 + signal number when a signal ended it
  std::string out;    // standard output
  std::string err;    // standard error
};

// The exit status as one code: the status itself, or 128 + signal number when a signal ended the process.
inline int ExitCodeOf(int waitStatus) {
  return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus);
}

// Runs argv[0] (a path) with the arguments, standard input from /dev/null, and waits for it.
inline ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& cwd = "") {
  ProcessResult r;
  int outPipe[2], errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) return r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(outPipe[1]);
  close(errPipe[1]);
  if (rc != 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    r.err = "spawn failed";
    return r;
  }
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open = 2;
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; i++) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        open--;
      }
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  r.exitCode = ExitCodeOf(status);
  return r;
}

// A program started without waiting for it. Standard input is /dev/null; standard output and error are
// inherited, or /dev/null when quiet. With ownGroup the program leads a new process group and Kill ends the
// whole group (a program started through a launcher such as wine leaves helper processes behind otherwise).
// The destructor kills and reaps a program that still runs. Not thread-safe: one owner.
class ChildProcess {
 public:
  struct Options {
    bool quiet = false;
    bool ownGroup = false;
  };

  ChildProcess() = default;
  ~ChildProcess() {
    if (pid_ > 0 && !code_) {
      Kill();
      Wait();
    }
  }
  ChildProcess(ChildProcess&& o) noexcept
      : pid_(std::exchange(o.pid_, -1)), group_(o.group_), code_(std::exchange(o.code_, std::nullopt)) {}
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;

  // Starts argv (argv[0] is looked up in PATH when it holds no slash). Returns an error text, empty on success.
  std::string Start(const std::vector<std::string>& argv, Options opts) {
    if (argv.empty()) return "no program given";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (opts.quiet) {
      posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_adddup2(&fa, 1, 2);
    }
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (opts.ownGroup) {
      posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
      posix_spawnattr_setpgroup(&attr, 0);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int rc = posix_spawnp(&pid_, args[0], &fa, &attr, args.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
      pid_ = -1;
      return "cannot start " + argv[0] + ": " + std::strerror(rc);
    }
    group_ = opts.ownGroup;
    return "";
  }

  pid_t pid() const { return pid_; }

  // The exit code once the program has ended and was reaped (by Running, WaitFor or Wait).
  std::optional<int> ExitCode() const { return code_; }

  // Reaps the program if it has ended; true while it runs.
  bool Running() {
    if (pid_ <= 0 || code_) return false;
    int status = 0;
    pid_t r;
    while ((r = waitpid(pid_, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (r == pid_) code_ = ExitCodeOf(status);
    return !code_;
  }

  // Waits up to timeout for the end of the program; its exit code, or nothing while it still runs.
  std::optional<int> WaitFor(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (Running() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return code_;
  }

  int Wait() {
    if (pid_ > 0 && !code_) {
      int status = 0;
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      code_ = ExitCodeOf(status);
    }
    return code_.value_or(-1);
  }

  // SIGKILL to the program, or to its process group when it leads one.
  void Kill() {
    if (pid_ <= 0 || code_) return;
    kill(group_ ? -pid_ : pid_, SIGKILL);
  }

 private:
  pid_t pid_ = -1;
  bool group_ = false;
  std::optional<int> code_;
};

}  // namespace quillon::testutil
