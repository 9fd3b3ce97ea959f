/*
 * Catches structured exceptions that nothing else handled and supplies the stack text on Windows.
 * The filter passes a short text to PanicHandler, which calls Traceback here and never returns, so
 * the filter needs no return value.
 */
#include <windows.h>

#include <cstdio>
#include <string>

#include "pkg/panichandler/panichandler.h"

namespace quillon::panichandler {

namespace {

LONG WINAPI onUnhandledException(EXCEPTION_POINTERS* ep) {
  char what[96];
  const DWORD code = ep && ep->ExceptionRecord ? ep->ExceptionRecord->ExceptionCode : 0;
  void* addr = ep && ep->ExceptionRecord ? ep->ExceptionRecord->ExceptionAddress : nullptr;
  // An access violation reads "exception 0xc0000005 at address ...", the address being that of the
  // instruction, not of the data.
  std::snprintf(what, sizeof what, "exception 0x%08lx at address %p", static_cast<unsigned long>(code), addr);
  PanicHandler(what);
}

}  // namespace

std::string Traceback(int skip) {
  void* frames[62];
  // The +1 drops Traceback's own frame, so frames[0] is already the first one wanted.
  const USHORT n = CaptureStackBackTrace(static_cast<DWORD>(skip + 1), 62, frames, nullptr);
  std::string out;
  for (USHORT i = 0; i < n; i++) {
    HMODULE mod = nullptr;
    char name[MAX_PATH] = "??";
    if (GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           static_cast<LPCSTR>(frames[i]), &mod) &&
        mod != nullptr) {
      GetModuleFileNameA(mod, name, MAX_PATH);
    }
    char line[64];
    // Without a module mod is null, and the offset equals the address.
    std::snprintf(line, sizeof line, "#%u %p (+0x%llx) ", static_cast<unsigned>(i), frames[i],
                  static_cast<unsigned long long>(static_cast<char*>(frames[i]) - reinterpret_cast<char*>(mod)));
    out += line;
    out += name;
    out += '\n';
  }
  return out;
}

void installPlatformHandlers() { SetUnhandledExceptionFilter(&onUnhandledException); }

}  // namespace quillon::panichandler
