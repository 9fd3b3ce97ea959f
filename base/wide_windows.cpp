/*
 * Converts between UTF-8 and UTF-16 by calling the Windows functions twice: first without a buffer
 * to learn the length, then to fill a string of that size.
 */
#include "base/wide_windows.h"

#include <windows.h>

namespace quillon::base {

std::wstring Widen(std::string_view utf8) {
  // The API treats a zero length as an error, so empty text is answered here.
  if (utf8.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

bool NarrowExact(std::wstring_view wide, std::string& out) {
  out.clear();
  if (wide.empty()) return true;
  const int n = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), static_cast<int>(wide.size()),
                                      nullptr, 0, nullptr, nullptr);
  // WC_ERR_INVALID_CHARS makes the sizing call fail on an unpaired surrogate, before out is
  // resized.
  if (n <= 0) return false;
  out.resize(static_cast<size_t>(n));
  ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), static_cast<int>(wide.size()), out.data(), n,
                        nullptr, nullptr);
  return true;
}

}  // namespace quillon::base
