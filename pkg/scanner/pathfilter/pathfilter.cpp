/*
 * Turns the configured folders and wildcard lists into case-insensitive RE2 patterns and tests
 * server paths against them. Build cleans each folder, reduces an absolute one to a
 * volume-relative path with SplitDrive, has a pattern builder write the expression and compiles
 * it, so a bad pattern fails there and not during a test. Folder tests match the slash-wrapped
 * text of folderMatchText, on which the folder patterns rely, so the two must change together.
 * Extension lists match the path as given.
 */
#include "pkg/scanner/pathfilter/pathfilter.h"

#include <re2/re2.h>

#include <algorithm>
#include <utility>

#include "logger/level/level.h"
#include "base/paths.h"
#include "pkg/scanner/pathfilter/pathfilter_internal.h"

namespace quillon::pathfilter {
namespace {

std::string cleanPath(PathRules rules, std::string_view p) {
  return rules == PathRules::kWindows ? base::winpath::Clean(p) : base::posixpath::Clean(p);
}

bool isAbsPath(PathRules rules, std::string_view p) {
  return rules == PathRules::kWindows ? base::winpath::IsAbs(p) : base::posixpath::IsAbs(p);
}

void replaceAll(std::string& s, char from, char to) { std::replace(s.begin(), s.end(), from, to); }

// from must not be empty: it would be found at every position and pos would never advance.
// Inserted text is not searched again, so replacing "." by "\." ends.
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  for (size_t hit; (hit = s.find(from, pos)) != std::string_view::npos; pos = hit + from.size()) {
    out.append(s.substr(pos, hit - pos));
    out.append(to);
  }
  out.append(s.substr(pos));
  return out;
}

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t b = s.find_first_not_of(kSpace);
  // An all-blank element must leave here, since substr with npos as its start throws.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

base::Result<std::shared_ptr<const re2::RE2>> compile(const std::string& pattern) {
  RE2::Options opts;
  opts.set_log_errors(false);
  // Names on POSIX may hold a newline; ".*" must still span the whole name.
  opts.set_dot_nl(true);
  auto re = std::make_shared<const re2::RE2>(pattern, opts);
  if (!re->ok()) return base::Error::Invalid(re->error());
  return std::shared_ptr<const re2::RE2>(std::move(re));
}

// The search is unanchored, so a pattern that must hold at an end of the text carries its own ^ or
// $. An empty list matches nothing.
bool anyMatches(const std::vector<std::shared_ptr<const re2::RE2>>& regs, std::string_view text) {
  for (const auto& re : regs) {
    if (RE2::PartialMatch(text, *re)) return true;
  }
  return false;
}

std::vector<std::string> texts(const std::vector<std::shared_ptr<const re2::RE2>>& regs) {
  std::vector<std::string> out;
  out.reserve(regs.size());
  for (const auto& re : regs) out.push_back(re->pattern());
  return out;
}

}  // namespace

base::Result<std::string> SplitDrive(std::string_view path, PathRules rules) {
  const std::string cleaned = cleanPath(rules, path);
  if (!isAbsPath(rules, cleaned)) return base::Error::Invalid("Path should be absolute");
  if (rules == PathRules::kPosix) {
    if (cleaned.find('\\') != std::string::npos) {
      return base::Error::Invalid("Path has a backslash in a name, which a server path cannot carry");
    }
    std::string rel = cleaned.substr(1);
    replaceAll(rel, '/', '\\');
    return rel;
  }
  const std::string_view vol = base::winpath::VolumeName(cleaned);
  // A UNC root cleans to "\\server\share" without the separator; it is a volume root all the same.
  if (cleaned.size() <= vol.size() + 1) return std::string();
  // The extra one is the root separator: "C:\Users\x" has the volume "C:" and gives substr(3),
  // "Users\x".
  return cleaned.substr(vol.size() + 1);
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a == b) return true;
  // The regular-expression engine carries the Unicode case-folding tables; a quoted pattern matched without
  // regard to case is exactly a folded comparison.
  RE2::Options opts;
  opts.set_case_sensitive(false);
  opts.set_log_errors(false);
  // Text that is not valid UTF-8 makes a pattern that fails to compile, so ok() is false and only
  // the byte comparison above can find such paths equal.
  const RE2 re(RE2::QuoteMeta(a), opts);
  return re.ok() && RE2::FullMatch(b, re);
}

std::string convertPatternToWindows(std::string_view pattern) {
  std::string out = "(?i)";
  out.append(pattern);
  return out;
}

std::string ignoreRegexChars(std::string_view pattern, std::string_view ignoredChars) {
  std::string out;
  out.reserve(pattern.size() + 8);
  for (char c : pattern) {
    if (ignoredChars.find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string buildFolderPatternExc(std::string_view path, bool isAbs) {
  std::string p(path);
  // Separators change first, because the escapes added next are backslashes themselves. '*' is
  // expanded last, or the brackets of [^/]* would be escaped. Absolute a*.b gives ^/a[^/]*\.b/,
  // which finds /a1.b/c/ too: with no anchor at the end, everything below the folder matches.
  replaceAll(p, '\\', '/');
  p = replaceAll(ignoreRegexChars(p, IgnoredRegexChars), "*", "[^/]*");
  return (isAbs ? "^/" : "/") + p + "/";
}

std::string buildFolderPatternInc(std::string_view path) {
  std::string p(path);
  replaceAll(p, '\\', '/');
  p = ignoreRegexChars(p, IgnoredRegexChars);
  std::string out = "(";
  std::string base;
  size_t start = 0;
  // base grows by one component per turn, and each turn adds an alternative. Users\bob gives
  // (^/Users/$|^/Users/bob/): the $ keeps the ancestor from admitting its other children, and its
  // absence on the last alternative admits the whole subtree.
  for (;;) {
    const size_t slash = p.find('/', start);
    const bool last = slash == std::string::npos;
    base += '/';
    base.append(p, start, last ? std::string::npos : slash - start);
    if (start != 0) out += '|';
    out += '^';
    out += base;
    out += last ? "/" : "/$";
    if (last) break;
    start = slash + 1;
  }
  out += ')';
  return out;
}

std::string buildExcludeExtPattern(std::string_view ext) {
  std::string out;
  size_t start = 0;
  for (;;) {
    const size_t semi = ext.find(';', start);
    const std::string_view elem = trimSpace(ext.substr(start, semi == std::string_view::npos ? semi : semi - start));
    if (start != 0) out += '|';
    out += "(^";
    // Dots are escaped before '*' becomes ".*", otherwise the new dot would be escaped as well.
    // The list "*.tmp; ~*" ends as (^.*\.tmp$)|(^~.*$), and an empty element as (^$), which only
    // an empty path matches.
    out += replaceAll(replaceAll(elem, ".", "\\."), "*", ".*");
    out += "$)";
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  return out;
}

std::string folderMatchText(std::string_view serverPath) {
  std::string p(serverPath);
  replaceAll(p, '\\', '/');
  // The slashes at both ends make whole-component tests possible: /Cache/ is found in "/x/Cache/"
  // but not in "/x/Cache2/".
  std::string out = "/";
  out += base::posixpath::Clean(p);
  out += '/';
  return out;
}

bool Filter::FolderAllowed(std::string_view path) const {
  if (excludeFolderRegs.empty()) return true;
  return !anyMatches(excludeFolderRegs, folderMatchText(path));
}

bool Filter::PathAllowed(std::string_view path) const {
  // Needed for the result, not just for speed: anyMatches on an empty list is false, which would
  // refuse every path.
  if (includeFolderRegs.empty()) return true;
  return anyMatches(includeFolderRegs, folderMatchText(path));
}

bool Filter::ExtensionAllowed(std::string_view path) const {
  // Elements within a list are alternatives, but every include list has to match: one list
  // "*.tmp;*.txt" passes either kind, while two lists "*.tmp" and "*.txt" together pass no path at
  // all.
  for (const auto& re : ifilter) {
    if (!RE2::PartialMatch(path, *re)) return false;
  }
  return !anyMatches(efilter, path);
}

Filter::Patterns Filter::MatcherTexts() const {
  return Patterns{texts(ifilter), texts(efilter), texts(excludeFolderRegs), texts(includeFolderRegs)};
}

// The const& overload copies the builder and hands the temporary to the && one, so the original
// stays unchanged and the result must be kept. The && overload moves the builder's lists into the
// result.
FilterBuilder FilterBuilder::AddExcludeFolder(std::string s) const& { return FilterBuilder(*this).AddExcludeFolder(std::move(s)); }
FilterBuilder FilterBuilder::AddExcludeFolder(std::string s) && {
  excludeFolders.push_back(std::move(s));
  return std::move(*this);
}
FilterBuilder FilterBuilder::AddIncludeFolder(std::string s) const& { return FilterBuilder(*this).AddIncludeFolder(std::move(s)); }
FilterBuilder FilterBuilder::AddIncludeFolder(std::string s) && {
  includeFolders.push_back(std::move(s));
  return std::move(*this);
}
FilterBuilder FilterBuilder::AddExcludeExtensions(std::string s) const& { return FilterBuilder(*this).AddExcludeExtensions(std::move(s)); }
FilterBuilder FilterBuilder::AddExcludeExtensions(std::string s) && {
  efilterStrings.push_back(std::move(s));
  return std::move(*this);
}
FilterBuilder FilterBuilder::AddIncludeExtensions(std::string s) const& { return FilterBuilder(*this).AddIncludeExtensions(std::move(s)); }
FilterBuilder FilterBuilder::AddIncludeExtensions(std::string s) && {
  ifilterStrings.push_back(std::move(s));
  return std::move(*this);
}

base::Result<Filter> FilterBuilder::Build(PathRules rules) const {
  Filter f;
  for (const std::string& folder : excludeFolders) {
    const std::string cleaned = cleanPath(rules, folder);
    level::Info("pathfilter", "Adding exclude folder", "folder", cleaned);
    const bool isAbs = isAbsPath(rules, cleaned);
    std::string rel = cleaned;
    if (isAbs) {
      auto split = SplitDrive(cleaned, rules);
      if (!split.ok()) return split.error();
      rel = std::move(split).value();
    }
    auto re = compile(convertPatternToWindows(buildFolderPatternExc(rel, isAbs)));
    if (!re.ok()) return re.error();
    f.excludeFolderRegs.push_back(std::move(re).value());
  }
  for (const std::string& folder : includeFolders) {
    const std::string cleaned = cleanPath(rules, folder);
    level::Info("pathfilter", "Adding include folder", "folder", cleaned);
    if (!isAbsPath(rules, cleaned)) return base::Error::Invalid("Relative path not supported in include");
    auto split = SplitDrive(cleaned, rules);
    if (!split.ok()) return split.error();
    // Breaking off also leaves later folders unexamined, so a relative one after the root raises
    // no error. PathAllowed reads the emptied list as no restriction.
    if (split->empty()) {
      // A volume root includes everything, whatever narrower folders sit beside it in the list.
      f.includeFolderRegs.clear();
      break;
    }
    auto re = compile(convertPatternToWindows(buildFolderPatternInc(*split)));
    if (!re.ok()) return re.error();
    f.includeFolderRegs.push_back(std::move(re).value());
  }
  for (const auto& [strings, out] : {std::pair{&efilterStrings, &f.efilter}, std::pair{&ifilterStrings, &f.ifilter}}) {
    for (const std::string& ext : *strings) {
      auto re = compile(convertPatternToWindows(buildExcludeExtPattern(ext)));
      if (!re.ok()) return re.error();
      out->push_back(std::move(re).value());
    }
  }
  return f;
}

}  // namespace quillon::pathfilter
