// Helpers of the tests that run the real quillon program over real folder trees (POSIX builds only): files and
// their times, results lines as the program writes them, and the summary line of quillon_fake_uploader.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace quillon::cmd::e2e {

inline std::vector<std::string> readLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

inline void writeFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline void setMTime(const std::string& path, int64_t unixSeconds) {
  const timespec times[2] = {{static_cast<time_t>(unixSeconds), 0}, {static_cast<time_t>(unixSeconds), 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The results line of an entry as it is on disk now (without its line feed). Folders have no size.
inline std::string resultLineOf(const std::string& change, const std::string& diskPath) {
  struct stat st {};
  if (lstat(diskPath.c_str(), &st) != 0) return "cannot stat " + diskPath;
  const bool dir = S_ISDIR(st.st_mode);
  char buf[4096];
  std::snprintf(buf, sizeof buf, "ChangeType: %s, ItemType: %s, Mode: %lld, MTime: %lld, Size: %lld, Path: %s",
                change.c_str(), dir ? "D" : "F", static_cast<long long>(st.st_mode),
                static_cast<long long>(st.st_mtime), static_cast<long long>(dir ? 0 : st.st_size), diskPath.c_str());
  return buf;
}

// The path at the end of a results line.
inline std::string pathOfLine(const std::string& line) {
  const size_t at = line.find(", Path: ");
  return at == std::string::npos ? "" : line.substr(at + 8);
}

// The one file whose name starts with prefix in folder; empty when there is none or more than one.
inline std::string onlyFileWithPrefix(const std::string& folder, const std::string& prefix) {
  std::string found;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
    if (e.path().filename().string().rfind(prefix, 0) != 0) continue;
    if (!found.empty()) return "";
    found = e.path().string();
  }
  return found;
}

// The summary line of quillon_fake_uploader as key=value pairs.
inline std::map<std::string, std::string> summaryOf(const std::string& out) {
  std::map<std::string, std::string> kv;
  std::istringstream in(out.substr(0, out.find('\n')));
  for (std::string word; in >> word;) {
    const size_t eq = word.find('=');
    if (eq != std::string::npos) kv[word.substr(0, eq)] = word.substr(eq + 1);
  }
  return kv;
}

}  // namespace quillon::cmd::e2e
