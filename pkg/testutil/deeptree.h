// A chain of folders deeper than PATH_MAX for tests (POSIX builds only). No system call takes its full
// path, so it is made relative to open folders. base::TempDir removes it with everything else: the
// standard library's recursive removal works relative to open folders too.
#pragma once

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace quillon::testutil {

class DeepTree {
 public:
  // Folders named part, one inside the other below the existing folder base, until the path of the
  // deepest is longer than PATH_MAX.
  explicit DeepTree(const std::string& base, const std::string& part = std::string(200, 'p')) : path_(base) {
    fd_ = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (fd_ >= 0 && path_.size() <= PATH_MAX) {
      const int next = ::mkdirat(fd_, part.c_str(), 0755) == 0
                           ? ::openat(fd_, part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                           : -1;
      ::close(fd_);
      fd_ = next;
      path_ += "/" + part;
      elements_.push_back(part);
    }
  }
  ~DeepTree() {
    if (fd_ >= 0) ::close(fd_);
  }
  DeepTree(const DeepTree&) = delete;
  DeepTree& operator=(const DeepTree&) = delete;

  bool ok() const { return fd_ >= 0; }
  // The deepest folder: its full path, its descriptor for *at calls, the names leading to it from base.
  const std::string& Path() const { return path_; }
  int Fd() const { return fd_; }
  const std::vector<std::string>& Elements() const { return elements_; }

  // A file in the deepest folder; false when it cannot be written.
  bool WriteFile(const std::string& name, const std::string& data, mode_t mode = 0644) const {
    const int f = ::openat(fd_, name.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, mode);
    if (f < 0) return false;
    const bool written = ::write(f, data.data(), data.size()) == static_cast<ssize_t>(data.size());
    return ::close(f) == 0 && written;
  }

 private:
  std::string path_;
  int fd_ = -1;
  std::vector<std::string> elements_;
};

}  // namespace quillon::testutil
