// The process's fault handler: an unrecoverable fault in any task is logged with its stack and ends the
// process with exit code 1.
#pragma once

#include <string>
#include <string_view>

namespace quillon::panichandler {

// Installs the handler for the whole process, once, before any task starts: an exception that leaves a
// thread's function, std::terminate, and fatal signals (POSIX: SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT;
// Windows: unhandled structured exceptions) all end in PanicHandler. Idempotent.
void Install();

// Logs at error level a record with the single pair "Panic" = fault, then one with "Traceback" = the calling
// thread's stack, and ends the process at once with exit code 1 (no destructors run: other threads may still
// hold the objects they would destroy). A fault while handling a fault ends the process without logging.
[[noreturn]] void PanicHandler(std::string_view fault);

// The calling thread's stack as text, innermost frame first, one frame per line; skip drops the innermost
// frames (the capturing functions themselves).
std::string Traceback(int skip = 0);

}  // namespace quillon::panichandler
