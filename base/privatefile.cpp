#include "base/privatefile.h"

#include <filesystem>
#include <system_error>
#include <vector>

#include "base/fspath.h"

namespace quillon::base {

Error MakePrivateDirs(const std::string& path) {
  namespace fs = std::filesystem;
  // The missing folders, deepest first; they are made top down so each one is private from its first moment.
  std::vector<fs::path> missing;
  for (fs::path cur = Utf8Path(path); !cur.empty(); cur = cur.parent_path()) {
    std::error_code ec;
    const fs::file_status st = fs::status(cur, ec);
    if (fs::is_directory(st)) break;
    if (fs::exists(st)) return Error(ErrorKind::kExists, PathUtf8(cur) + " is not a folder");
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
      return Error(ErrorKind::kOther, "examine " + PathUtf8(cur) + ": " + ec.message());
    }
    missing.push_back(cur);
    if (cur.parent_path() == cur) break;  // a root that does not exist: its creation says why
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    const std::string dir = PathUtf8(*it);
    auto made = MakePrivateDir(dir);
    if (!made.ok()) return made.error();
    if (!*made) {
      // Another process made it in the meantime: fine, as long as it is a folder.
      std::error_code ec;
      if (!fs::is_directory(*it, ec)) return Error(ErrorKind::kExists, dir + " is not a folder");
    }
  }
  return {};
}

}  // namespace quillon::base
