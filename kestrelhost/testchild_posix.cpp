// A stand-in cache server for the tests: appends its process ID to "child.pids" in its own folder, then
// runs until it is asked to quit (SIGTERM), and appends "quit <pid>" to that file on the way out.
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>

namespace {
std::string logPath() {
  char buf[PATH_MAX + 1];
  const ssize_t n = readlink("/proc/self/exe", buf, PATH_MAX);
  std::string self(buf, n > 0 ? static_cast<size_t>(n) : 0);
  return self.substr(0, self.rfind('/') + 1) + "child.pids";
}
void append(const std::string& line) {
  if (FILE* f = std::fopen(logPath().c_str(), "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}
}  // namespace

int main() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  append(std::to_string(getpid()));
  int sig = 0;
  sigwait(&set, &sig);
  append("quit " + std::to_string(getpid()));
  return 0;
}
