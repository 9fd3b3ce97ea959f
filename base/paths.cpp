/*
 * Handles paths purely as text, without asking the file system, under Windows and POSIX rules side
 * by side on either platform. Each algorithm is written once and takes a Rules value; the
 * functions in winpath and posixpath pass in the matching one. Most build on volumeLen, which
 * finds the drive or UNC prefix that must stay intact, and on clean, which brings the rest to its
 * shortest form.
 */
#include "base/paths.h"

#include <vector>

namespace quillon::base {
namespace {

// The two rule sets share every algorithm; only these facts differ.
struct Rules {
  char sep;
  bool windows;
};
constexpr Rules kWin{'\\', true};
constexpr Rules kPosix{'/', false};

bool isSep(const Rules& r, char c) { return c == '/' || (r.windows && c == '\\'); }

// Length of the prefix that names a volume: 2 for "C:\a", 11 for "\\srv\share\x", and 0 when there
// is none or the rules are POSIX.
size_t volumeLen(const Rules& r, std::string_view p) {
  if (!r.windows || p.size() < 2) return 0;
  const char c = p[0];
  if (p[1] == ':' && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return 2;
  // UNC: two separators, a server name, one separator, a share name.
  const size_t l = p.size();
  if (l >= 5 && isSep(r, p[0]) && isSep(r, p[1]) && !isSep(r, p[2]) && p[2] != '.') {
    // Stopping before the last character leaves at least one for the share name, so p[n] after the
    // increment stays in range.
    for (size_t n = 3; n < l - 1; n++) {
      if (!isSep(r, p[n])) continue;
      n++;
      // An empty share name, or one that starts with a dot, makes this no UNC volume.
      if (isSep(r, p[n]) || p[n] == '.') break;
      for (; n < l; n++) {
        if (isSep(r, p[n])) break;
      }
      return n;
    }
  }
  return 0;
}

std::string fromSlash(const Rules& r, std::string s) {
  if (r.windows) {
    for (char& c : s) {
      if (c == '/') c = '\\';
    }
  }
  return s;
}

std::string clean(const Rules& r, std::string_view original) {
  const size_t volLen = volumeLen(r, original);
  const std::string_view vol = original.substr(0, volLen);
  const std::string_view path = original.substr(volLen);
  if (path.empty()) {
    // A bare UNC volume is already a root and stays as it is, while "C:" becomes "C:." and an
    // empty path becomes ".".
    if (volLen > 1 && isSep(r, original[0]) && isSep(r, original[1])) return fromSlash(r, std::string(original));
    return std::string(original) + ".";
  }
  const bool rooted = isSep(r, path[0]);
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  // dotdot is the length of out that a ".." may not remove: the root separator, or the leading
  // ".." elements kept so far.
  size_t i = 0, dotdot = 0;
  if (rooted) {
    out.push_back(r.sep);
    i = dotdot = 1;
  }
  while (i < n) {
    if (isSep(r, path[i])) {
      i++;
    } else if (path[i] == '.' && (i + 1 == n || isSep(r, path[i + 1]))) {
      i++;
    } else if (path[i] == '.' && path[i + 1] == '.' && (i + 2 == n || isSep(r, path[i + 2]))) {
      i += 2;
      // For "a/../../b" the first ".." removes "a"; the second finds nothing to remove and is
      // kept, giving "../b". In a rooted path such a ".." is dropped, as nothing lies above the
      // root.
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && !isSep(r, out[w])) w--;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back(r.sep);
        out += "..";
        dotdot = out.size();
      }
    } else {
      // A rooted path of length 1 is just its separator, so a second one must not follow.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back(r.sep);
      for (; i < n && !isSep(r, path[i]); i++) out.push_back(path[i]);
    }
  }
  if (out.empty()) out = ".";
  return fromSlash(r, std::string(vol) + out);
}

// A drive prefix is exactly 2 long and a UNC prefix at least 5, so the length tells them apart.
bool isUNC(const Rules& r, std::string_view p) { return volumeLen(r, p) > 2; }

std::string joinWith(std::vector<std::string_view>::const_iterator b, std::vector<std::string_view>::const_iterator e,
                     char sep) {
  std::string s;
  for (auto it = b; it != e; ++it) {
    if (it != b) s.push_back(sep);
    s.append(*it);
  }
  return s;
}

std::string join(const Rules& r, const std::vector<std::string_view>& v) {
  auto first = v.begin();
  while (first != v.end() && first->empty()) ++first;
  if (first == v.end()) return "";
  if (r.windows && first->size() == 2 && (*first)[1] == ':') {
    // A bare drive letter keeps the rest relative to that drive's current folder.
    auto next = first + 1;
    while (next != v.end() && next->empty()) ++next;
    // Thus "C:" and "a" give "C:a", not "C:\a".
    return clean(r, std::string(*first) + joinWith(next, v.end(), r.sep));
  }
  std::string p = clean(r, joinWith(first, v.end(), r.sep));
  if (!r.windows || !isUNC(r, p)) return p;
  // Joining two non-UNC parts must not produce a UNC path.
  std::string head = clean(r, *first);
  if (isUNC(r, head)) return p;
  std::string tail = clean(r, joinWith(first + 1, v.end(), r.sep));
  // For "\", "srv" and "share" the plain join would read as the UNC path "\\srv\share"; cleaning
  // head and tail apart gives "\srv\share".
  if (head.back() == r.sep) return head + tail;
  return head + r.sep + tail;
}

// Scans back to the last dot of the final element: ".gz" for "a.tar.gz", nothing for "a.b/c". The
// result is a view into p, so it lives no longer than the text behind p.
std::string_view ext(const Rules& r, std::string_view p) {
  for (size_t i = p.size(); i-- > 0 && !isSep(r, p[i]);) {
    if (p[i] == '.') return p.substr(i);
  }
  return {};
}

std::string base(const Rules& r, std::string_view p) {
  if (p.empty()) return ".";
  while (!p.empty() && isSep(r, p.back())) p.remove_suffix(1);
  // Trailing separators are already gone, so "C:\" is down to "C:" here and becomes empty, which
  // yields a lone separator below.
  p = p.substr(volumeLen(r, p));
  size_t i = p.size();
  while (i > 0 && !isSep(r, p[i - 1])) i--;
  p = p.substr(i);
  if (p.empty()) return std::string(1, r.sep);
  return std::string(p);
}

// The first part keeps its trailing separator, so the two parts put together give p again. The
// scan stops at the volume: "C:x" splits into "C:" and "x".
std::pair<std::string_view, std::string_view> split(const Rules& r, std::string_view p) {
  const size_t vol = volumeLen(r, p);
  size_t i = p.size();
  while (i > vol && !isSep(r, p[i - 1])) i--;
  return {p.substr(0, i), p.substr(i)};
}

std::string dir(const Rules& r, std::string_view p) {
  const size_t volLen = volumeLen(r, p);
  const std::string_view vol = p.substr(0, volLen);
  size_t i = p.size();
  while (i > volLen && !isSep(r, p[i - 1])) i--;
  // Without a separator the part is empty and cleans to ".", so the folder of "b" is "." and that
  // of "C:x" is "C:.".
  std::string d = clean(r, p.substr(volLen, i - volLen));
  if (d == "." && volLen > 2) return std::string(vol);  // a UNC root stays a root
  return std::string(vol) + d;
}

}  // namespace

namespace winpath {
bool IsSeparator(char c) { return isSep(kWin, c); }
size_t VolumeNameLen(std::string_view path) { return volumeLen(kWin, path); }
std::string_view VolumeName(std::string_view path) { return path.substr(0, volumeLen(kWin, path)); }
bool IsAbs(std::string_view path) {
  const size_t l = volumeLen(kWin, path);
  if (l == 0) return false;
  if (isSep(kWin, path[0]) && isSep(kWin, path[1])) return true;  // UNC
  // A drive alone is not enough: "C:x" depends on the current folder of that drive, and "C:\x"
  // does not.
  return path.size() > l && isSep(kWin, path[l]);
}
std::string Clean(std::string_view path) { return clean(kWin, path); }
std::string Join(std::initializer_list<std::string_view> elems) { return join(kWin, elems); }
std::string Join(const std::vector<std::string_view>& elems) { return join(kWin, elems); }
std::string_view Ext(std::string_view path) { return ext(kWin, path); }
std::string Base(std::string_view path) { return base(kWin, path); }
std::string Dir(std::string_view path) { return dir(kWin, path); }
std::pair<std::string_view, std::string_view> Split(std::string_view path) { return split(kWin, path); }
}  // namespace winpath

namespace posixpath {
bool IsSeparator(char c) { return c == '/'; }
// POSIX paths have no volume, so these two ignore their argument.
size_t VolumeNameLen(std::string_view) { return 0; }
std::string_view VolumeName(std::string_view) { return {}; }
bool IsAbs(std::string_view path) { return !path.empty() && path[0] == '/'; }
std::string Clean(std::string_view path) { return clean(kPosix, path); }
std::string Join(std::initializer_list<std::string_view> elems) { return join(kPosix, elems); }
std::string Join(const std::vector<std::string_view>& elems) { return join(kPosix, elems); }
std::string_view Ext(std::string_view path) { return ext(kPosix, path); }
std::string Base(std::string_view path) { return base(kPosix, path); }
std::string Dir(std::string_view path) { return dir(kPosix, path); }
std::pair<std::string_view, std::string_view> Split(std::string_view path) { return split(kPosix, path); }
}  // namespace posixpath

}  // namespace quillon::base
