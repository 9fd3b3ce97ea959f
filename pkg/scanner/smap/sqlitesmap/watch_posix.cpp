#include <sys/stat.h>

#include <cerrno>

#include "pkg/scanner/smap/sqlitesmap/watch.h"

namespace quillon::sqlitesmap {

namespace {
int64_t nanoseconds(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }
}  // namespace

// The change time too: every write, truncation or copy sets it, and unlike the modification time no
// program can set it back.
base::Result<fileStamp> stampOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::FromErrno(errno, "stat " + path);
  return fileStamp{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), static_cast<int64_t>(st.st_size),
                   nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
}

}  // namespace quillon::sqlitesmap
