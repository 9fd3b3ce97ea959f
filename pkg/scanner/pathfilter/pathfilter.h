// Path filter: decides which entries of a scanned volume belong to the file set.
//
// A FilterBuilder collects exclude folders, include folders and extension lists; Build compiles them once
// into case-insensitive regular expressions. The compiled Filter answers three questions about server paths
// (volume-relative, components joined by '\', no leading separator, the root itself empty and never tested).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/paths.h"
#include "base/result.h"

namespace re2 {
class RE2;
}

namespace quillon::pathfilter {

// The lexical rules that configured folders (and SplitDrive's input) follow.
//   kWindows: "C:\Users" and "\\server\share\x" are absolute; the volume name is "C:" or "\\server\share".
//   kPosix:   a path is absolute when it starts with '/'; the volume name is always empty and '/' is the
//             root, so "/home/user" names the folder home\user of the scanned tree.
// Tested paths are server paths and read the same under both.
enum class PathRules { kWindows, kPosix };
inline constexpr PathRules kNativeRules =
    base::nativepath::kSeparator == '\\' ? PathRules::kWindows : PathRules::kPosix;

// The characters escaped with a backslash when a folder path becomes a pattern. '*' and '\' are not among
// them: '*' is a wildcard of exclude folders and '\' is a separator.
inline constexpr std::string_view IgnoredRegexChars = "?.{}+$[]()^|";

// Turns an absolute path into a server path: cleaned, without its volume name and root separator, components
// joined by '\'; a volume root gives the empty path. A relative path fails (kInvalid) with
// "Path should be absolute". Under kPosix a path with a backslash inside a name fails too (kInvalid): a
// server path cannot carry that name.
base::Result<std::string> SplitDrive(std::string_view path, PathRules rules = kNativeRules);

// Whether two UTF-8 paths are equal ignoring letter case, by Unicode simple case folding (as a case-insensitive
// volume compares names). Invalid UTF-8 compares byte for byte.
bool EqualFold(std::string_view a, std::string_view b);

// The compiled filter. Immutable; copies share the compiled matchers, and every method is safe to call from
// any number of threads at once.
class Filter {
 public:
  // False when an exclude folder matches the folder `path` (or one of its ancestors).
  bool FolderAllowed(std::string_view path) const;
  // True when there is no include folder, or `path` lies in one or is an ancestor folder of one.
  bool PathAllowed(std::string_view path) const;
  // True when every include-extension list and no exclude-extension list matches the whole `path`.
  bool ExtensionAllowed(std::string_view path) const;

  // The matcher texts, in list order (diagnostics and tests).
  struct Patterns {
    std::vector<std::string> ifilter;
    std::vector<std::string> efilter;
    std::vector<std::string> excludeFolderRegs;
    std::vector<std::string> includeFolderRegs;
  };
  Patterns MatcherTexts() const;

 private:
  friend class FilterBuilder;
  using Matcher = std::shared_ptr<const re2::RE2>;

  std::vector<Matcher> ifilter;
  std::vector<Matcher> efilter;
  std::vector<Matcher> excludeFolderRegs;
  std::vector<Matcher> includeFolderRegs;
};

// A value holding the four configured lists. Each Add returns the extended builder and validates nothing;
// Build does the work.
class FilterBuilder {
 public:
  FilterBuilder AddExcludeFolder(std::string path) const&;
  FilterBuilder AddExcludeFolder(std::string path) &&;
  FilterBuilder AddIncludeFolder(std::string path) const&;
  FilterBuilder AddIncludeFolder(std::string path) &&;
  FilterBuilder AddExcludeExtensions(std::string ext) const&;
  FilterBuilder AddExcludeExtensions(std::string ext) &&;
  FilterBuilder AddIncludeExtensions(std::string ext) const&;
  FilterBuilder AddIncludeExtensions(std::string ext) &&;

  // Compiles exclude folders, include folders, exclude-extension lists, include-extension lists, in that
  // order; the first failure is returned (kInvalid): "Relative path not supported in include", an error of
  // SplitDrive, or the regular-expression engine's message for a pattern that does not compile. Logs each
  // folder it adds. Never throws.
  base::Result<Filter> Build(PathRules rules = kNativeRules) const;

 private:
  std::vector<std::string> excludeFolders;
  std::vector<std::string> includeFolders;
  std::vector<std::string> efilterStrings;
  std::vector<std::string> ifilterStrings;
};

}  // namespace quillon::pathfilter
