/*
 * Turns fatal signals into a line of text and supplies the stack text for POSIX systems. Control
 * goes from onFatalSignal to PanicHandler, which calls Traceback here and then ends the process. A
 * fault signal is handled on the thread that caused it, so the frames under the handler belong to
 * the failing code.
 */
#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "pkg/panichandler/panichandler.h"

namespace quillon::panichandler {

namespace {

std::string demangle(const char* sym) {
  int status = 0;
  // The demangler returns malloc'd memory, so free has to release it; a name it cannot demangle
  // comes back unchanged.
  std::unique_ptr<char, decltype(&std::free)> out(abi::__cxa_demangle(sym, nullptr, nullptr, &status), &std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(sym);
}

void onFatalSignal(int sig, siginfo_t* info, void*) {
  // Logging here is not async-signal-safe; the process is ending either way, and a record of the crash is
  // worth the risk. A second fault inside the handler ends the process at once.
  char what[96];
  std::snprintf(what, sizeof what, "signal %s (%d) at address %p", strsignal(sig) ? strsignal(sig) : "?", sig,
                info ? info->si_addr : nullptr);
  PanicHandler(what);
}

}  // namespace

std::string Traceback(int skip) {
  void* frames[128];
  const int n = backtrace(frames, 128);
  std::string out;
  int shown = 0;
  // PanicHandler passes skip 1, so frames 0 (Traceback) and 1 (PanicHandler) are dropped and
  // frames[2] is printed as #0.
  for (int i = skip + 1; i < n; i++) {  // +1: this function
    Dl_info di{};
    char line[64];
    std::snprintf(line, sizeof line, "#%d %p ", shown++, frames[i]);
    out += line;
    if (dladdr(frames[i], &di) != 0 && di.dli_sname != nullptr) {
      out += demangle(di.dli_sname);
      std::snprintf(line, sizeof line, "+0x%zx",
                    static_cast<size_t>(static_cast<char*>(frames[i]) - static_cast<char*>(di.dli_saddr)));
      out += line;
    } else {
      out += "??";
    }
    if (di.dli_fname != nullptr) {
      std::snprintf(line, sizeof line, " (+0x%zx) ",
                    static_cast<size_t>(static_cast<char*>(frames[i]) - static_cast<char*>(di.dli_fbase)));
      out += line;
      out += di.dli_fname;
    }
    out += '\n';
  }
  return out;
}

void installPlatformHandlers() {
  struct sigaction sa {};
  sa.sa_sigaction = &onFatalSignal;
  // SA_SIGINFO selects the three-argument handler; SA_RESETHAND restores the default action on
  // entry.
  sa.sa_flags = SA_SIGINFO | SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigaction(sig, &sa, nullptr);
}

}  // namespace quillon::panichandler
