#include <windows.h>

#include <string>

#include "logger/level/rotating_writer.h"
#include "base/privatefile_windows.h"
#include "base/wide_windows.h"

namespace quillon::level {
namespace {

class WinAppendFile final : public AppendFile {
 public:
  explicit WinAppendFile(HANDLE h) : h_(h) {}
  ~WinAppendFile() override {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  base::Error Append(std::string_view data) override {
    while (!data.empty()) {
      DWORD written = 0;
      const DWORD chunk = static_cast<DWORD>(data.size() > 0x40000000 ? 0x40000000 : data.size());
      if (!WriteFile(h_, data.data(), chunk, &written, nullptr)) return base::FromWin32(GetLastError(), "write log file");
      data.remove_prefix(written);
    }
    return {};
  }
  base::Error Close() override {
    if (h_ == INVALID_HANDLE_VALUE) return {};
    const BOOL ok = CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
    return ok ? base::Error() : base::FromWin32(GetLastError(), "close log file");
  }

 private:
  HANDLE h_;
};

}  // namespace

base::Error OpenAppendFile(const std::string& path, std::unique_ptr<AppendFile>* out, int64_t* size) {
  // A new log is private (it names the files the scan met); an existing one keeps its DACL, which may have
  // been chosen for a log reader, until its rotation starts a new one.
  auto sec = base::PrivateSecurity::Make(false);
  if (!sec.ok()) return sec.error().Wrap("open " + path);
  // FILE_APPEND_DATA without FILE_WRITE_DATA makes every write land at the end, like O_APPEND.
  HANDLE h = CreateFileW(base::Widen(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         sec->Attributes(), OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return base::FromWin32(GetLastError(), "open " + path);
  LARGE_INTEGER sz{};
  if (!GetFileSizeEx(h, &sz)) {
    const DWORD e = GetLastError();
    CloseHandle(h);
    return base::FromWin32(e, "stat " + path);
  }
  *size = static_cast<int64_t>(sz.QuadPart);
  *out = std::make_unique<WinAppendFile>(h);
  return {};
}

}  // namespace quillon::level
