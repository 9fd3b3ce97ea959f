// quillon-recorder: keeps the change journal of one file system for quillon's journal scans (Linux).
// Exit codes: 0 after a stop request (SIGTERM, SIGINT) with the journal closed cleanly; 1 when it could not
// start or go on (not a mount point, the journal in use or unwritable, the file system unmounted); 2 for a
// refusal that retrying does not change: a wrong command line, no privileges, a kernel or file system
// without the fanotify features needed, file handles longer than 16 bytes.
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/version.h"
#include "logger/level/level.h"
#include "pkg/panichandler/panichandler.h"
#include "recorder/options.h"
#include "recorder/recorder.h"

namespace {

using namespace quillon;

// Records as the file logger writes them, one line each, to standard error (the service manager's journal
// when run as a service).
class stderrLogger final : public level::Logger {
 public:
  void DebugV(std::span<const level::Value> kv) override { write("debug", kv).IgnoreError(); }
  void ErrorV(std::span<const level::Value> kv) override { write("error", kv).IgnoreError(); }
  void InfoV(std::span<const level::Value> kv) override { write("info", kv).IgnoreError(); }
  base::Error LogV(std::span<const level::Value> kv) override { return write(nullptr, kv); }
  void WarnV(std::span<const level::Value> kv) override { write("warn", kv).IgnoreError(); }

 private:
  base::Error write(const char* lvl, std::span<const level::Value> kv) {
    auto line = level::EncodeStampedRecord(lvl, std::chrono::system_clock::now(), kv);
    if (!line.ok()) return line.error();
    std::lock_guard<std::mutex> lk(mu_);
    if (std::fwrite(line->data(), 1, line->size(), stderr) != line->size()) {
      return base::Error(base::ErrorKind::kIO, "write standard error");
    }
    std::fflush(stderr);
    return {};
  }
  std::mutex mu_;  // guards writes to stderr, so that lines do not interleave
};

// Tells the service manager (Type=notify) how the service is doing; nothing when not run as such a service.
void notifyServiceManager(const std::string& state) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (path == nullptr || path[0] == '\0') return;
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  const size_t len = std::strlen(path);
  if (len >= sizeof addr.sun_path) return;
  std::memcpy(addr.sun_path, path, len);
  if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';  // an abstract socket
  const chjournal::Fd sock(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock.valid()) return;
  // A lost notification only delays what the service manager shows; the recorder works the same.
  (void)::sendto(sock.get(), state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr),
                 static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len));
}

int fatal(const std::string& what, int code) {
  std::fprintf(stderr, "quillon-recorder: %s\n", what.c_str());
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto opts = recorder::ParseOptions(args);
  if (!opts.ok()) {
    std::fprintf(stderr, "quillon-recorder: %s\n%s", opts.error().message().c_str(), recorder::Usage().c_str());
    return 2;
  }
  if (opts->Help) {
    std::fputs(recorder::Usage().c_str(), stdout);
    return 0;
  }
  if (opts->Version) {
    std::printf("quillon-recorder %s\n", std::string(base::Version()).c_str());
    return 0;
  }

  if (opts->LogFile.empty()) {
    level::SetLogger(std::make_shared<stderrLogger>());
  } else {
    auto fl = std::make_shared<level::FileLogger>();
    fl->SetLogfile(opts->LogFile);
    level::SetLogger(fl);
  }
  panichandler::Install();

  // Stop requests arrive as a readable descriptor, so the one loop waits for them beside the events.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  if (::sigprocmask(SIG_BLOCK, &stop, nullptr) != 0) return fatal("cannot block SIGTERM and SIGINT", 1);
  const chjournal::Fd stopFd(::signalfd(-1, &stop, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!stopFd.valid()) return fatal("signalfd: " + std::string(std::strerror(errno)), 1);

  recorder::StartError startErr;
  auto rec = recorder::Recorder::Start(*opts, startErr);
  if (!rec) {
    level::Error("recorder", "Cannot start", "Mount", opts->Mount, "error", startErr.Err);
    return fatal(startErr.Err.message(), startErr.Refused ? 2 : 1);
  }
  notifyServiceManager("READY=1\nSTATUS=Journaling changes of " + opts->Mount);
  base::Error err = rec->Run(stopFd.get());
  notifyServiceManager("STOPPING=1");
  if (!err.ok()) {
    level::Error("recorder", "Stopped", "Mount", opts->Mount, "error", err);
    return fatal(err.message(), 1);
  }
  return 0;
}
