// The pattern builders behind FilterBuilder::Build, exposed for the package's own tests.
#pragma once

#include <string>
#include <string_view>

namespace quillon::pathfilter {

// "(?i)" + pattern: every matcher of the filter ignores letter case.
std::string convertPatternToWindows(std::string_view pattern);

// Puts a backslash before every occurrence of each character of ignoredChars. The backslash itself must not
// be in ignoredChars, so nothing is escaped twice.
std::string ignoreRegexChars(std::string_view pattern, std::string_view ignoredChars);

// An exclude folder as a pattern, without the case flag. `path` is cleaned and, when isAbs, already
// volume-relative; '*' matches within one component. Absolute folders anchor at the volume root, relative
// ones match a run of whole components anywhere.
std::string buildFolderPatternExc(std::string_view path, bool isAbs);

// A non-empty volume-relative include folder as a pattern, without the case flag: its ancestors match as
// exactly themselves, the folder matches with everything below it.
std::string buildFolderPatternInc(std::string_view path);

// A ';'-separated list of wildcard elements as a pattern over whole paths, without the case flag.
std::string buildExcludeExtPattern(std::string_view ext);

// The text a folder test matches against: "/" + the cleaned server path with '/' separators + "/".
std::string folderMatchText(std::string_view serverPath);

}  // namespace quillon::pathfilter
