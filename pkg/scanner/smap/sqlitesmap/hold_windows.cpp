#include <windows.h>

#include "base/wide_windows.h"
#include "pkg/scanner/smap/sqlitesmap/hold.h"

namespace quillon::sqlitesmap {

namespace {
HANDLE handleOf(intptr_t native) { return reinterpret_cast<HANDLE>(native); }
}  // namespace

lockFileHandle::~lockFileHandle() {
  if (native_ == kInvalid) return;
  // Unlocked before the close: Windows releases the locks of a closed handle only at some later time, and
  // a state map opened again at once must not find its own old lock.
  OVERLAPPED ov{};
  UnlockFileEx(handleOf(native_), 0, MAXDWORD, MAXDWORD, &ov);  // fails harmlessly when nothing is locked
  CloseHandle(handleOf(native_));
}

base::Result<lockFileHandle> openLockFile(const std::string& path, fileKey* key) {
  const HANDLE h = CreateFileW(base::Widen(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return base::FromWin32(GetLastError(), "open " + path);
  lockFileHandle f(reinterpret_cast<intptr_t>(h));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return base::FromWin32(GetLastError(), "identify " + path);
  *key = fileKey{info.dwVolumeSerialNumber,
                 (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
  return f;
}

base::Result<bool> tryLockFile(const lockFileHandle& f, const std::string& path) {
  OVERLAPPED ov{};
  if (LockFileEx(handleOf(f.native()), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD,
                 &ov)) {
    return true;
  }
  const DWORD code = GetLastError();
  if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) return false;
  return base::FromWin32(code, "lock " + path);
}

}  // namespace quillon::sqlitesmap
