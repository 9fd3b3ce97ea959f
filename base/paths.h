// Lexical path operations: Windows rules (winpath) and POSIX rules (posixpath). Nothing touches the disk.
//
// Both follow the same algorithms; they differ in the separators (Windows: '\' and '/', written as '\';
// POSIX: '/') and in the volume name, which POSIX paths never have. `nativepath` names the set of the
// platform being built.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillon::base {

namespace winpath {
inline constexpr char kSeparator = '\\';
bool IsSeparator(char c);
// Length of the leading volume name: "C:" (2) or a UNC root "\\server\share"; 0 when there is none.
size_t VolumeNameLen(std::string_view path);
std::string_view VolumeName(std::string_view path);
// A path with a volume and a leading separator (C:\x), or a UNC path. "C:" and "C:x" are relative.
bool IsAbs(std::string_view path);
// The shortest lexically equal path: repeated separators folded, "." removed, ".." resolved against the
// element before it (never above a root), '/' written as '\'. An empty path becomes ".".
std::string Clean(std::string_view path);
// Joins the non-empty elements with '\' and cleans the result; never turns two non-UNC parts into a UNC path.
std::string Join(std::initializer_list<std::string_view> elems);
std::string Join(const std::vector<std::string_view>& elems);
// The extension: from the last '.' of the final element on; empty when it has none.
std::string_view Ext(std::string_view path);
// The last element; "." for an empty path, "\" for a path of separators only.
std::string Base(std::string_view path);
// All but the last element, cleaned.
std::string Dir(std::string_view path);
// Splits after the last separator: dir keeps its trailing separator, dir + file == path.
std::pair<std::string_view, std::string_view> Split(std::string_view path);
}  // namespace winpath

namespace posixpath {
inline constexpr char kSeparator = '/';
bool IsSeparator(char c);
// POSIX paths have no volume name: always 0.
size_t VolumeNameLen(std::string_view path);
std::string_view VolumeName(std::string_view path);
bool IsAbs(std::string_view path);
std::string Clean(std::string_view path);
std::string Join(std::initializer_list<std::string_view> elems);
std::string Join(const std::vector<std::string_view>& elems);
std::string_view Ext(std::string_view path);
std::string Base(std::string_view path);
std::string Dir(std::string_view path);
std::pair<std::string_view, std::string_view> Split(std::string_view path);
}  // namespace posixpath

}  // namespace quillon::base

// `nativepath`: the build picks nativepath_windows.h or nativepath_posix.h.
#include QUILLON_NATIVEPATH_H
