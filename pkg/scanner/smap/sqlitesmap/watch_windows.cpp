#include <windows.h>

#include "base/wide_windows.h"
#include "pkg/scanner/smap/sqlitesmap/watch.h"

namespace quillon::sqlitesmap {

// Without the times: for a file that is held open, NTFS may record a write's time later than the write,
// which would make the state map's own writes look like another program's. Size and identity tell a file
// copied over it or truncated.
base::Result<fileStamp> stampOf(const std::string& path) {
  // Reading attributes only, with every sharing mode: SQLite's own handle on the file is not disturbed.
  const HANDLE h = CreateFileW(base::Widen(path).c_str(), FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return base::FromWin32(GetLastError(), "open " + path);
  BY_HANDLE_FILE_INFORMATION info{};
  const bool ok = GetFileInformationByHandle(h, &info) != 0;
  const DWORD code = GetLastError();
  CloseHandle(h);
  if (!ok) return base::FromWin32(code, "examine " + path);
  return fileStamp{info.dwVolumeSerialNumber, (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow,
                   static_cast<int64_t>((static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow), 0, 0};
}

}  // namespace quillon::sqlitesmap
