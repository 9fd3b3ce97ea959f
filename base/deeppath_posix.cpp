#include "base/deeppath_posix.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>

namespace quillon::base {

PathAt::PathAt(const std::string& path) : dir_(AT_FDCWD), name_(path.c_str()) {
  if (path.size() < PATH_MAX) return;
  // Trailing slashes stay with the last element: "dir/" still demands a folder, as it would whole.
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') end--;
  const size_t slash = end == 0 ? std::string::npos : path.rfind('/', end - 1);
  if (slash == std::string::npos) return;  // a single element this long: the call itself refuses it
  name_ = path.c_str() + slash + 1;
  const size_t folderEnd = slash == 0 ? 1 : slash;  // the root keeps its slash

  int fd = AT_FDCWD;
  size_t pos = 0;
  while (pos < folderEnd) {
    size_t cut = folderEnd;
    if (cut - pos >= PATH_MAX) {
      cut = path.rfind('/', pos + PATH_MAX - 1);
      if (cut == std::string::npos || cut <= pos) {
        // One element longer than a piece may be: hand it over whole and let the kernel refuse it.
        cut = path.find('/', pos + 1);
        if (cut == std::string::npos || cut > folderEnd) cut = folderEnd;
      }
    }
    // Only the first piece may begin with a slash: the later ones are relative to the folder just opened.
    const std::string piece = path.substr(pos, cut - pos);
    const int next = ::openat(fd, piece.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    const int err = errno;
    if (fd >= 0) ::close(fd);
    if (next < 0) {
      err_ = err;
      return;
    }
    fd = next;
    pos = cut;
    while (pos < folderEnd && path[pos] == '/') pos++;
  }
  dir_ = fd;
}

PathAt::~PathAt() {
  if (dir_ >= 0) ::close(dir_);
}

}  // namespace quillon::base
