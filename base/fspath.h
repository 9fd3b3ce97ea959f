// UTF-8 text to and from std::filesystem paths. std::string paths are read in the ANSI code page on Windows;
// these keep every name byte for byte as UTF-8 on both platforms.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace quillon::base {

inline std::filesystem::path Utf8Path(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

inline std::string PathUtf8(const std::filesystem::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

}  // namespace quillon::base
