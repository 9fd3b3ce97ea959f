#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/errnotext.h"
#include "base/privatefile.h"
#include "base/privatefile_posix.h"

namespace quillon::base {
namespace {

// Owns a descriptor opened here.
class fdOwner {
 public:
  explicit fdOwner(int fd) : fd_(fd) {}
  ~fdOwner() {
    if (fd_ >= 0) ::close(fd_);
  }
  fdOwner(const fdOwner&) = delete;
  fdOwner& operator=(const fdOwner&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The mode of the file fd refers to. A descriptor opened with O_PATH has no fchmod; its link under /proc names
// the same file, wherever the path now leads.
int chmodFd(int fd, mode_t mode) {
  if (::fchmod(fd, mode) == 0) return 0;
  if (errno != EBADF) return -1;
  return ::chmod(("/proc/self/fd/" + std::to_string(fd)).c_str(), mode);
}

int openRetrying(const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC | O_NOCTTY, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

Result<bool> CreatePrivateFile(const std::string& path) {
  // O_EXCL creates only where nothing is, and never through a link; no existing file is opened for writing.
  fdOwner made(openRetrying(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, kPrivateFileMode));
  if (made.get() >= 0) return true;
  if (errno != EEXIST) return FromErrno(errno, "create " + path);
  // O_EXCL also refuses a dangling symbolic link. The open that follows (SQLite's) would create its target
  // with the default mode, so the target is created here instead.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return false;
  if (::stat(path.c_str(), &st) == 0 || errno != ENOENT) return false;
  fdOwner target(openRetrying(path.c_str(), O_RDONLY | O_CREAT | O_NONBLOCK, kPrivateFileMode));
  if (target.get() < 0) return FromErrno(errno, "create " + path);
  return true;
}

Result<PrivateFileState> TightenOpenFile(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return FromErrno(errno, "stat " + path);
  if (!S_ISREG(st.st_mode)) return PrivateFileState{PrivateState::kNotAFile, {}, {}};
  if (st.st_uid != ::geteuid()) {
    return PrivateFileState{PrivateState::kNotOurs, "uid " + std::to_string(st.st_uid), {}};
  }
  if ((st.st_mode & 077) == 0) return PrivateFileState{PrivateState::kPrivate, {}, {}};
  // The owner's own bits stay as they are: a file its owner made read-only stays read-only.
  if (chmodFd(fd, st.st_mode & 0700) != 0) {
    return PrivateFileState{PrivateState::kStaysOpen, {}, ErrnoText(errno)};
  }
  return PrivateFileState{PrivateState::kTightened, {}, {}};
}

Result<PrivateFileState> TightenPrivateFile(const std::string& path) {
  // O_PATH, never a descriptor that reads: closing any descriptor of a file drops every POSIX lock this process
  // holds on it, SQLite's on the state map files of its open connections included, and another process's
  // SQLite would then take itself for the only user and truncate the shared memory under our mapping. An
  // O_PATH descriptor's close leaves the locks alone (and a FIFO at the path is not waited on).
  fdOwner f(openRetrying(path.c_str(), O_PATH, 0));
  if (f.get() < 0) {
    if (errno == ENOENT) return PrivateFileState{PrivateState::kMissing, {}, {}};
    return FromErrno(errno, "open " + path);
  }
  return TightenOpenFile(f.get(), path);
}

Result<bool> MakePrivateDir(const std::string& path) {
  if (::mkdir(path.c_str(), kPrivateDirMode) == 0) return true;
  if (errno == EEXIST) return false;
  return FromErrno(errno, "create " + path);
}

}  // namespace quillon::base
