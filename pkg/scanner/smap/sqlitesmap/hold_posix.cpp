#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/privatefile_posix.h"
#include "pkg/scanner/smap/sqlitesmap/hold.h"

namespace quillon::sqlitesmap {

namespace {

int openNoFollow(const std::string& path, int flags) {
  int fd;
  do {
    // O_NOFOLLOW: a link planted at the path would have this process, often root, create, lock or change a
    // file of the planter's choosing. O_NONBLOCK: a FIFO planted there is reported instead of waited on.
    fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, base::kPrivateFileMode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

bool isLink(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

// flock, not fcntl: an fcntl lock belongs to the process and goes when any descriptor of the file is
// closed, and SQLite's own fcntl locks never meet a flock lock on another file anyway.
lockFileHandle::~lockFileHandle() {
  if (native_ != kInvalid) ::close(static_cast<int>(native_));
}

base::Result<lockFileHandle> openLockFile(const std::string& path, fileKey* key, lockFileFound* found) {
  *found = {};
  int fd = openNoFollow(path, O_RDWR | O_CREAT);
  if (fd < 0 && errno == EACCES) {
    // Another user's file that this user may not write: read-only is enough to say whose it is.
    fd = openNoFollow(path, O_RDONLY);
    if (fd < 0) errno = EACCES;
  }
  if (fd < 0) {
    const int e = errno;
    if (e == ELOOP && isLink(path)) {
      found->what = lockFileFound::kind::kLink;
      return lockFileHandle();
    }
    if (e == EISDIR) {
      found->what = lockFileFound::kind::kNotAFile;
      return lockFileHandle();
    }
    return base::FromErrno(e, "open " + path);
  }
  lockFileHandle f(fd);
  auto state = base::TightenOpenFile(fd, path);
  if (!state.ok()) return state.error();
  if (!usableLockFile(std::move(*state), found)) return lockFileHandle();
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
