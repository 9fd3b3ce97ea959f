#include <cstring>
#include <string>

#include "base/errnotext.h"

namespace quillon::base {

namespace {
// strerror_r comes in two shapes: GNU's returns the text, which may be a static string that leaves buf
// alone; XSI's returns 0 and fills buf. Overloading on what it returns picks the one this C library has.
[[maybe_unused]] std::string strerrorText(const char* s, const char* buf, int) {
  return s ? std::string(s) : std::string(buf);
}
[[maybe_unused]] std::string strerrorText(int rc, const char* buf, int errnum) {
  if (rc != 0) return "errno " + std::to_string(errnum);
  return std::string(buf);
}
}  // namespace

std::string ErrnoText(int errnum) {
  char buf[256];
  buf[0] = '\0';
  return strerrorText(strerror_r(errnum, buf, sizeof buf), buf, errnum);
}

}  // namespace quillon::base
