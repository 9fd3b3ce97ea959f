// The results file, the console check and local time on Windows.
#include <windows.h>

#include <ctime>
#include <limits>

#include "base/privatefile_windows.h"
#include "base/wide_windows.h"
#include "scanner/cmd/quillon/standalone.h"

namespace quillon::cmd {

namespace {

class winResultsFile final : public ResultsFile {
 public:
  explicit winResultsFile(HANDLE h) : h_(h) {}
  ~winResultsFile() override { CloseHandle(h_); }
  winResultsFile(const winResultsFile&) = delete;
  winResultsFile& operator=(const winResultsFile&) = delete;

  base::Result<size_t> Write(std::string_view data) override {
    // One WriteFile call takes at most 4 GiB; anything beyond that is reported as a short write.
    const DWORD want = data.size() > std::numeric_limits<DWORD>::max() ? std::numeric_limits<DWORD>::max()
                                                                       : static_cast<DWORD>(data.size());
    DWORD written = 0;
    if (!WriteFile(h_, data.data(), want, &written, nullptr)) {
      return base::FromWin32(GetLastError(), "write results file");
    }
    return static_cast<size_t>(written);
  }
  base::Error Sync() override {
    if (!FlushFileBuffers(h_)) return base::FromWin32(GetLastError(), "sync results file");
    return {};
  }

 private:
  HANDLE h_;
};

}  // namespace

base::Result<std::unique_ptr<ResultsFile>> CreateResultsFile(const std::string& path) {
  // Private from its creation: it lists every changed path of the volume.
  auto sec = base::PrivateSecurity::Make(false);
  if (!sec.ok()) return sec.error().Wrap("create results file " + path);
  HANDLE h = CreateFileW(base::Widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                         sec->Attributes(), CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return base::FromWin32(GetLastError(), "create results file " + path);
  return std::unique_ptr<ResultsFile>(std::make_unique<winResultsFile>(h));
}

bool StderrIsTerminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

std::tm LocalTime(std::time_t t) {
  std::tm out{};
  localtime_s(&out, &t);
  return out;
}

}  // namespace quillon::cmd
