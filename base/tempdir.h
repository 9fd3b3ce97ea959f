// A temporary folder removed with everything in it when the owner goes (tests and benchmarks).
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

#include "base/fspath.h"

namespace quillon::base {

class TempDir {
 public:
  explicit TempDir(const std::string& tag = "quillon") {
    static std::atomic<uint64_t> counter{0};
    std::random_device rd;
    const auto root = std::filesystem::temp_directory_path();
    for (;;) {
      const std::string name = tag + "-" + std::to_string(rd()) + "-" + std::to_string(counter++);
      path_ = root / name;
      std::error_code ec;
      if (std::filesystem::create_directory(path_, ec)) break;
    }
  }
  ~TempDir() {
    std::error_code ec;
    // Restore permissions that tests took away so everything can be removed.
    for (auto it = std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      std::error_code pec;
      if (it->is_directory(pec) && !it->is_symlink(pec)) {
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, pec);
      }
    }
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return PathUtf8(path_); }
  // path() joined with a relative name whose elements may be separated by '/': a native path (on Windows
  // every '/' becomes '\', so the result names the file as the system reports it).
  std::string sub(const std::string& rel) const { return PathUtf8((path_ / Utf8Path(rel)).make_preferred()); }

 private:
  std::filesystem::path path_;
};

}  // namespace quillon::base
