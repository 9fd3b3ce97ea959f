#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "pkg/scanner/smap/sqlitesmap/hold.h"

namespace quillon::sqlitesmap {

// flock, not fcntl: an fcntl lock belongs to the process and goes when any descriptor of the file is
// closed, and SQLite's own fcntl locks never meet a flock lock on another file anyway.
lockFileHandle::~lockFileHandle() {
  if (native_ != kInvalid) ::close(static_cast<int>(native_));
}

base::Result<lockFileHandle> openLockFile(const std::string& path, fileKey* key) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return base::FromErrno(errno, "open " + path);
  lockFileHandle f(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::FromErrno(errno, "stat " + path);
  *key = fileKey{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  return f;
}

base::Result<bool> tryLockFile(const lockFileHandle& f, const std::string& path) {
  int rc;
  do {
    rc = ::flock(static_cast<int>(f.native()), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return true;
  if (errno == EWOULDBLOCK) return false;
  return base::FromErrno(errno, "lock " + path);
}

}  // namespace quillon::sqlitesmap
