#include <windows.h>

#include <utility>

#include "base/privatefile_windows.h"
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

base::Result<lockFileHandle> openLockFile(const std::string& path, fileKey* key, lockFileFound* found) {
  *found = {};
  auto sec = base::PrivateSecurity::Make(false);
  if (!sec.ok()) return sec.error().Wrap("open " + path);
  const std::wstring wide = base::Widen(path);
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  // FILE_FLAG_OPEN_REPARSE_POINT: a link planted at the path is opened itself, never followed, and refused
  // below. WRITE_DAC to make an existing file of ours private; a file that grants this process no WRITE_DAC
  // is opened without it (and is then another user's, or stays as it is).
  const DWORD flags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT;
  DWORD access = GENERIC_READ | GENERIC_WRITE | READ_CONTROL | WRITE_DAC;
  HANDLE h = CreateFileW(wide.c_str(), access, share, sec->Attributes(), OPEN_ALWAYS, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED) {
    access &= ~static_cast<DWORD>(WRITE_DAC);
    h = CreateFileW(wide.c_str(), access, share, sec->Attributes(), OPEN_ALWAYS, flags, nullptr);
  }
  if (h == INVALID_HANDLE_VALUE) return base::FromWin32(GetLastError(), "open " + path);
  lockFileHandle f(reinterpret_cast<intptr_t>(h));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return base::FromWin32(GetLastError(), "identify " + path);
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    found->what = lockFileFound::kind::kLink;
    return lockFileHandle();
  }
  auto state = base::TightenOpenFile(h, path);
  if (!state.ok()) return state.error();
  if (!usableLockFile(std::move(*state), found)) return lockFileHandle();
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
