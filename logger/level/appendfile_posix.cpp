#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/privatefile_posix.h"
#include "logger/level/rotating_writer.h"

namespace quillon::level {
namespace {

class PosixAppendFile final : public AppendFile {
 public:
  explicit PosixAppendFile(int fd) : fd_(fd) {}
  ~PosixAppendFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  base::Error Append(std::string_view data) override {
    while (!data.empty()) {
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::FromErrno(errno, "write log file");
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }
  base::Error Close() override {
    if (fd_ < 0) return {};
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0 ? base::Error() : base::FromErrno(errno, "close log file");
  }

 private:
  int fd_;
};

}  // namespace

base::Error OpenAppendFile(const std::string& path, std::unique_ptr<AppendFile>* out, int64_t* size) {
  // A new log is private (it names the files the scan met); an existing one keeps its mode, which may have
  // been chosen for a log reader, until its rotation starts a new one.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, base::kPrivateFileMode);
  if (fd < 0) return base::FromErrno(errno, "open " + path);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return base::FromErrno(e, "stat " + path);
  }
  *size = static_cast<int64_t>(st.st_size);
  *out = std::make_unique<PosixAppendFile>(fd);
  return {};
}

}  // namespace quillon::level
