/*
 * Supplies the Windows side of error texts: the C library's message for an errno value, and Win32
 * codes turned into an Error with a kind, the system's text and the original code.
 */
#include <windows.h>

#include <cstring>
#include <string>

#include "base/errnotext.h"
#include "base/error.h"
#include "base/wide_windows.h"

namespace quillon::base {

namespace {
std::string win32Text(DWORD code) {
  wchar_t* buf = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address in buf, hence the
  // cast of &buf and the LocalFree below. IGNORE_INSERTS leaves placeholders such as %1 alone, as
  // no arguments are passed for them.
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, reinterpret_cast<LPWSTR>(&buf), 0, nullptr);
  std::string out;
  if (n > 0 && buf != nullptr && !NarrowExact(std::wstring_view(buf, n), out)) out.clear();
  if (buf != nullptr) LocalFree(buf);
  // System messages usually end in a full stop and a line break, which would spoil a text used
  // inside a longer one.
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.')) {
    out.pop_back();
  }
  // Reached when the system has no text or its conversion failed, so the message still names the
  // code.
  if (out.empty()) out = "Windows error " + std::to_string(code);
  return out;
}
}  // namespace

std::string ErrnoText(int errnum) {
  char buf[256];
  buf[0] = '\0';
  if (strerror_s(buf, sizeof buf, errnum) != 0) return "errno " + std::to_string(errnum);
  return std::string(buf);
}

Error FromWin32(uint32_t code, std::string_view context) {
  ErrorKind kind = ErrorKind::kOther;
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_NETPATH:
    // A folder named in the path is not one (ENOTDIR on POSIX): nothing stands at the path.
    case ERROR_DIRECTORY:
      kind = ErrorKind::kNotFound;
      break;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
      kind = ErrorKind::kInvalid;
      break;
    case ERROR_ACCESS_DENIED:
    // The file exists but another open handle denies the access asked for, so it is not reported
    // as missing.
    case ERROR_SHARING_VIOLATION:
    case ERROR_PRIVILEGE_NOT_HELD:
      kind = ErrorKind::kAccessDenied;
      break;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      kind = ErrorKind::kExists;
      break;
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_FUNCTION:
      kind = ErrorKind::kUnsupported;
      break;
    default:
      break;
  }
  std::string msg;
  if (!context.empty()) {
    msg.assign(context);
    msg += ": ";
  }
  msg += win32Text(code);
  return Error(kind, std::move(msg), static_cast<int64_t>(code));
}

}  // namespace quillon::base
