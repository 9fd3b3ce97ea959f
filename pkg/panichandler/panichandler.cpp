#include "pkg/panichandler/panichandler.h"

#include <atomic>
#include <cstdlib>
#include <exception>
#include <typeinfo>

#include "logger/level/level.h"

namespace quillon::panichandler {

void installPlatformHandlers();  // per platform: fatal signals or structured exceptions

namespace {

std::atomic<bool> gPanicking{false};

// The fault's value: the exception's message when there is one.
std::string describeCurrentException() {
  std::exception_ptr ep = std::current_exception();
  if (!ep) return "terminate called without an active exception";
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// std::terminate runs here for an exception that no handler catches. The stack is not unwound before that
// in this toolchain, so the traceback still shows where the exception was thrown.
[[noreturn]] void onTerminate() { PanicHandler(describeCurrentException()); }

}  // namespace

void PanicHandler(std::string_view fault) {
  if (gPanicking.exchange(true)) std::_Exit(1);
  const std::string trace = Traceback(1);
  level::Error("Panic", std::string(fault));
  level::Error("Traceback", trace);
  std::_Exit(1);
}

void Install() {
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) return;
  std::set_terminate(&onTerminate);
  installPlatformHandlers();
}

}  // namespace quillon::panichandler
