/*
 * Builds the shared payload behind a failed Error and turns errno values into such errors, with
 * the kind for callers to branch on and the text for people.
 */
#include "base/error.h"

#include <cerrno>

#include "base/errnotext.h"

namespace quillon::base {

// Always allocates a payload, so even kOther with an empty message counts as a failure.
Error::Error(ErrorKind kind, std::string message, int64_t sysCode)
    : rep_(std::make_shared<const Rep>(Rep{kind, sysCode, std::move(message)})) {}

const std::string& Error::message() const noexcept {
  // Success has no payload to refer to, so a static string keeps the returned reference valid.
  static const std::string kEmpty;
  return rep_ ? rep_->message : kEmpty;
}

Error Error::Wrap(std::string_view prefix) const {
  if (ok()) return *this;
  std::string msg(prefix);
  msg += ": ";
  msg += rep_->message;
  // Copies may share the old payload, so the longer message goes into a new one.
  return Error(rep_->kind, std::move(msg), rep_->code);
}

Error FromErrno(int errnum, std::string_view context) {
  ErrorKind kind = ErrorKind::kOther;
  switch (errnum) {
    case ENOENT:
    case ENOTDIR:
      kind = ErrorKind::kNotFound;
      break;
    case EACCES:
    case EPERM:
      kind = ErrorKind::kAccessDenied;
      break;
    case EEXIST:
      kind = ErrorKind::kExists;
      break;
    case EINVAL:
    case ENAMETOOLONG:
      kind = ErrorKind::kInvalid;
      break;
    case EIO:
      kind = ErrorKind::kIO;
      break;
    default:
      break;
  }
  std::string msg;
  if (!context.empty()) {
    msg.assign(context);
    msg += ": ";
  }
  msg += ErrnoText(errnum);
  return Error(kind, std::move(msg), errnum);
}

}  // namespace quillon::base
