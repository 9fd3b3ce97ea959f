// The results file, the terminal check and local time on POSIX.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "base/privatefile_posix.h"
#include "scanner/cmd/quillon/standalone.h"

namespace quillon::cmd {

namespace {

// Owns the descriptor it is given: the destructor closes it, and copying is deleted because two
// owners would close the same number twice.
class posixResultsFile final : public ResultsFile {
 public:
  explicit posixResultsFile(int fd) : fd_(fd) {}
  ~posixResultsFile() override { ::close(fd_); }
  posixResultsFile(const posixResultsFile&) = delete;
  posixResultsFile& operator=(const posixResultsFile&) = delete;

  // Retries only when a signal interrupted the call before it wrote anything. A short count is
  // returned as a success, so the caller has to compare it with data.size().
  base::Result<size_t> Write(std::string_view data) override {
    for (;;) {
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return base::FromErrno(errno, "write results file");
    }
  }
  base::Error Sync() override {
    if (::fdatasync(fd_) != 0) return base::FromErrno(errno, "sync results file");
    return {};
  }

 private:
  int fd_;
};

}  // namespace

base::Result<std::unique_ptr<ResultsFile>> CreateResultsFile(const std::string& path) {
  // Private from its creation: it lists every changed path of the volume.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, base::kPrivateFileMode);
  // O_EXCL makes the open fail when the path already exists, so an earlier run's results are
  // neither truncated nor appended to.
  if (fd < 0) return base::FromErrno(errno, "create results file " + path);
  return std::unique_ptr<ResultsFile>(std::make_unique<posixResultsFile>(fd));
}

bool StderrIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

// localtime_r fills the caller's buffer instead of the static one localtime shares between
// threads.
std::tm LocalTime(std::time_t t) {
  std::tm out{};
  ::localtime_r(&t, &out);
  return out;
}

}  // namespace quillon::cmd
