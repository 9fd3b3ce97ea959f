/*
 * Turns the text of the mount table into Mount values and answers two questions about them: which
 * mount is visible at a path, and how a known mount differs in a newer table. Each line is split
 * into fields, checked and unescaped on its own, so a bad line costs just that line. Nothing here
 * reads files or keeps state; the caller supplies the text and holds on to the earlier Mount to
 * compare with.
 */
#include "recorder/mountinfo.h"

#include <climits>
#include <cstdlib>

#include "base/text.h"

namespace quillon::recorder {

namespace {

// The kernel writes space, tab, newline and backslash in paths as \ and three octal digits.
std::string unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    // A first digit of at most 3 keeps the value within one byte (\377 is 255). For \040 the sum
    // is 0 * 64 + 4 * 8 + 0 = 32, a space. A backslash without three such digits is copied as it
    // is.
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' && s[i + 2] <= '7' && s[i + 3] >= '0' &&
        s[i + 3] <= '7') {
      out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The views point into line, so they must not outlive the text. Runs of spaces give no empty
// fields.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') i++;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ') i++;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// A field that is a decimal number without a sign, at most max.
template <typename T>
bool number(std::string_view s, T& out, int64_t max) {
  if (s.empty() || s[0] == '+' || s[0] == '-') return false;
  const std::optional<int64_t> v = base::ParseInt64(s);
  // The limit is checked before the cast, which would otherwise wrap: 4294967297 would become 1 as
  // an int and could match another mount's ID.
  if (!v || *v > max) return false;
  out = static_cast<T>(*v);
  return true;
}

std::optional<Mount> parseLine(std::string_view line) {
  const auto f = fields(line);
  // id parent major:minor root point options [optional fields...] - fstype source superoptions
  size_t sep = 6;
  while (sep < f.size() && f[sep] != "-") sep++;
  // The number of optional fields varies, so type and source are found from the "-". Without one,
  // sep ends at f.size() and the line is refused here.
  if (f.size() < 6 || sep + 2 >= f.size()) return std::nullopt;
  Mount m;
  const size_t colon = f[2].find(':');
  if (colon == std::string_view::npos || !number(f[0], m.ID, INT_MAX) || !number(f[1], m.Parent, INT_MAX) ||
      !number(f[2].substr(0, colon), m.Major, UINT_MAX) || !number(f[2].substr(colon + 1), m.Minor, UINT_MAX)) {
    return std::nullopt;
  }
  m.Root = unescape(f[3]);
  m.Point = unescape(f[4]);
  m.Options = std::string(f[5]);
  m.FsType = unescape(f[sep + 1]);
  m.Source = unescape(f[sep + 2]);
  m.SuperOptions = sep + 3 < f.size() ? std::string(f[sep + 3]) : std::string();
  return m;
}

}  // namespace

std::vector<Mount> ParseMountInfo(std::string_view text) {
  std::vector<Mount> out;
  size_t i = 0;
  while (i < text.size()) {
    size_t end = text.find('\n', i);
    if (end == std::string_view::npos) end = text.size();
    if (auto m = parseLine(text.substr(i, end - i))) out.push_back(std::move(*m));
    // For a last line without a newline this goes one past the size, which ends the loop.
    i = end + 1;
  }
  return out;
}

std::optional<Mount> MountAt(const std::vector<Mount>& mounts, const std::string& point) {
  std::optional<Mount> found;
  for (const auto& m : mounts) {
    // No stop at the first match: a later mount at the same point hides the earlier one. Paths are
    // compared byte for byte, so "/srv/" does not find "/srv".
    if (m.Point == point) found = m;
  }
  return found;
}

// The ID alone decides which mount is compared, so a new mount at the same point counts as
// unmounted. Parent, root and point are not compared.
std::optional<Change> MountChange(const Mount& before, const std::vector<Mount>& now) {
  for (const auto& m : now) {
    if (m.ID != before.ID) continue;
    std::string what;
    auto differs = [&](const char* name, const std::string& a, const std::string& b) {
      if (a == b) return;
      if (!what.empty()) what += "; ";
      what += std::string(name) + " " + a + " -> " + b;
    };
    differs("mount options", before.Options, m.Options);
    differs("file system options", before.SuperOptions, m.SuperOptions);
    differs("source", before.Source, m.Source);
    differs("type", before.FsType, m.FsType);
    if (m.Major != before.Major || m.Minor != before.Minor) {
      differs("device", std::to_string(before.Major) + ":" + std::to_string(before.Minor),
              std::to_string(m.Major) + ":" + std::to_string(m.Minor));
    }
    if (what.empty()) return std::nullopt;
    return Change{false, what};
  }
  return Change{true, ""};
}

}  // namespace quillon::recorder
