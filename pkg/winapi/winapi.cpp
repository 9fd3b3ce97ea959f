/*
 * Holds the platform-neutral half of the descriptor class, plus text helpers for paths, UTF-16 and
 * error messages. Encode and IsSelfRelative build on ToString and Control and pass their errors on
 * unchanged, while assignment and destruction both go through Free. LogMissingPrivileges reports
 * what EnableBackupPriv recorded, so it has nothing to say before that call has run.
 */
#include "pkg/winapi/winapi.h"

#include <utility>

#include "logger/level/level.h"
#include "base/paths.h"

namespace quillon::winapi {

SecurityDescriptor& SecurityDescriptor::operator=(SecurityDescriptor&& o) noexcept {
  if (this != &o) {
    Free().IgnoreError();  // the old descriptor is being replaced; nobody is left to report to
    // Leaves o without a handle, so its destructor cannot release the memory this object now owns.
    sd_ = std::exchange(o.sd_, nullptr);
    SecInfo = o.SecInfo;
  }
  return *this;
}

SecurityDescriptor::~SecurityDescriptor() { Free().IgnoreError(); }

base::Result<std::string> SecurityDescriptor::Encode() const {
  auto text = ToString();
  if (!text.ok()) return text.error();
  std::string out = std::move(text).value();
  out += ',';
  out += std::to_string(SecInfo);
  return out;
}

base::Result<bool> SecurityDescriptor::IsSelfRelative() const {
  auto c = Control();
  if (!c.ok()) return c.error();
  return (c->Bits & SeSelfRelative) != 0;
}

// An empty list takes the plural wording with no names after it.
std::string NotAllAssignedText(const std::vector<std::string>& names) {
  std::string out = names.size() == 1 ? "Could not enable privilege " : "Could not enable privileges ";
  for (size_t i = 0; i < names.size(); i++) {
    if (i > 0) out += ", ";
    out += '"';
    out += names[i];
    out += '"';
  }
  return out;
}

std::string AllocFailureText(uint64_t size) {
  return "WinError: Unable to allocate memory of " + std::to_string(size) + " size";
}

namespace {
// Picks the length by value: U+20AC takes the three-byte branch and becomes E2 82 AC.
void appendUtf8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}
}  // namespace

// Hand-written: the standard converters are deprecated and none replaces unpaired surrogates.
std::string Utf16ToUtf8(std::u16string_view text, size_t maxUnits) {
  size_t n = 0;
  while (n < text.size() && n < maxUnits && text[n] != 0) n++;
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n; i++) {
    const char16_t u = text[i];
    // A pair counts only if both halves lie before n, so one cut in two by maxUnits ends in
    // U+FFFD. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      appendUtf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      // Skips the low half, which would otherwise be read again as an unpaired surrogate.
      i++;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      appendUtf8(out, 0xFFFD);
    } else {
      appendUtf8(out, u);
    }
  }
  return out;
}

std::string LongPath(std::string_view path) {
  namespace wp = base::winpath;
  const auto sep = [](char c) { return wp::IsSeparator(c); };
  // A device or extended path already says how the system is to read it.
  if (path.size() >= 4 && sep(path[0]) && sep(path[1]) && (path[2] == '?' || path[2] == '.') && sep(path[3])) {
    return std::string(path);
  }
  if (!wp::IsAbs(path)) return std::string(path);
  // Cleaned first: after the prefix the system no longer resolves "." and ".." or reads '/' as a separator.
  const std::string clean = wp::Clean(path);
  // A volume name of two characters is a drive such as C:, so C:\a becomes \\?\C:\a; any other
  // absolute path is treated as UNC.
  if (wp::VolumeNameLen(clean) == 2) return "\\\\?\\" + clean;
  return "\\\\?\\UNC" + clean.substr(1);  // \\server\share\x becomes \\?\UNC\server\share\x
}

void LogMissingPrivileges() {
  // A copy returned by value, so the loop below needs no lock.
  const auto missing = MissingPrivileges();
  if (missing.empty()) return;
  std::string names;
  for (const auto& m : missing) {
    if (!names.empty()) names += ", ";
    names += m;
  }
  level::Warn("quillon", "Running without backup privileges: entries this user may not read are missed",
              "missing", names);
}

}  // namespace quillon::winapi
