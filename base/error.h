// Error values shared by every package: no exception crosses a component boundary.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace quillon::base {

// What went wrong, independent of the platform. Callers branch on the kind, never on message text.
enum class ErrorKind {
  kOther = 0,
  kNotFound,      // the file, path or record does not exist
  kAccessDenied,  // it exists but may not be read or written
  kInvalid,       // bad input: arguments, configuration, wire data
  kExists,        // it already exists
  kClosed,        // the object was closed or shut down
  kAborted,       // the operation was abandoned on request
  kUnsupported,   // not available on this platform or in this mode
  kIO,            // a device or medium failure
  kInternal,      // a broken invariant, reported instead of undefined behaviour
};

// An error value: empty means success. Copies are cheap (shared, immutable payload).
// [[nodiscard]] makes every dropped error visible; drop one on purpose with IgnoreError().
class [[nodiscard]] Error {
 public:
  Error() noexcept = default;
  Error(ErrorKind kind, std::string message, int64_t sysCode = 0);

  static Error NotFound(std::string message, int64_t sysCode = 0) {
    return Error(ErrorKind::kNotFound, std::move(message), sysCode);
  }
  static Error AccessDenied(std::string message, int64_t sysCode = 0) {
    return Error(ErrorKind::kAccessDenied, std::move(message), sysCode);
  }
  static Error Invalid(std::string message) { return Error(ErrorKind::kInvalid, std::move(message)); }
  static Error Closed(std::string message) { return Error(ErrorKind::kClosed, std::move(message)); }
  static Error Internal(std::string message) { return Error(ErrorKind::kInternal, std::move(message)); }
  static Error Other(std::string message) { return Error(ErrorKind::kOther, std::move(message)); }

  bool ok() const noexcept { return rep_ == nullptr; }
  // The kind of a failure; kOther for success (check ok() first).
  ErrorKind kind() const noexcept { return rep_ ? rep_->kind : ErrorKind::kOther; }
  // The full message text; empty on success.
  const std::string& message() const noexcept;
  // The operating system's code (errno or Win32), 0 when none.
  int64_t code() const noexcept { return rep_ ? rep_->code : 0; }

  bool IsNotFound() const noexcept { return !ok() && kind() == ErrorKind::kNotFound; }
  bool IsAccessDenied() const noexcept { return !ok() && kind() == ErrorKind::kAccessDenied; }

  // A new error with "prefix: message", same kind and code. Success stays success.
  Error Wrap(std::string_view prefix) const;

  // Marks a deliberately ignored error so every such place can be found.
  void IgnoreError() const noexcept {}

 private:
  struct Rep {
    ErrorKind kind;
    int64_t code;
    std::string message;
  };
  std::shared_ptr<const Rep> rep_;
};

// Turns an errno value into an error: keeps strerror's text after the context and maps ENOENT and ENOTDIR
// to kNotFound, EACCES and EPERM to kAccessDenied, EEXIST to kExists.
Error FromErrno(int errnum, std::string_view context);

// Turns a Win32 error code into an error with the system's message text (Windows builds only).
Error FromWin32(uint32_t code, std::string_view context);

}  // namespace quillon::base
