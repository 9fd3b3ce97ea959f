// Server-path helpers of the walker. Server paths are already clean ('\'-separated, no leading or trailing
// separator), so these only split and join; nothing here touches the disk.
#pragma once

#include <string>
#include <string_view>

#include "base/paths.h"

namespace quillon::scan {

// parent\name, or name for the root's children.
inline std::string joinServerPath(std::string_view parent, std::string_view name) {
  std::string out;
  out.reserve(parent.size() + 1 + name.size());
  out.append(parent);
  if (!parent.empty()) out += '\\';
  out.append(name);
  return out;
}

// The last element of a server path.
inline std::string_view lastElement(std::string_view serverPath) {
  const size_t i = serverPath.rfind('\\');
  return i == std::string_view::npos ? serverPath : serverPath.substr(i + 1);
}

// The parent folder of a server path; "." for an entry directly under the volume root.
inline std::string_view parentServerPath(std::string_view serverPath) {
  const size_t i = serverPath.rfind('\\');
  return i == std::string_view::npos ? std::string_view(".") : serverPath.substr(0, i);
}

// From the last '.' of the last element on, dot included; empty when the element has none.
inline std::string_view serverPathExt(std::string_view serverPath) {
  const std::string_view name = lastElement(serverPath);
  const size_t i = name.rfind('.');
  return i == std::string_view::npos ? std::string_view() : name.substr(i);
}

// A disk path below dir: dir, the platform's separator, then rel with its '\' turned into that separator.
inline std::string joinDiskPath(std::string_view dir, std::string_view rel) {
  constexpr char sep = base::nativepath::kSeparator;
  std::string out;
  out.reserve(dir.size() + 1 + rel.size());
  out.append(dir);
  if (!rel.empty()) {
    if (!out.empty() && !base::nativepath::IsSeparator(out.back())) out += sep;
    for (char c : rel) out += (c == '\\') ? sep : c;
  }
  return out;
}

}  // namespace quillon::scan
