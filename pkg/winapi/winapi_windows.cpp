/*
 * Reads the security descriptor of a file system entry through Win32 calls, answers questions
 * about it, and enables the privileges that a backup uses. GetNamedSecurityDescriptor opens the
 * entry, requests the parts that the open gained access to, closes the handle and returns one
 * self-relative block, which the SecurityDescriptor methods read until Free. EnableBackupPriv
 * changes the process token, so it has to run before the reads for them to include the SACL. Most
 * failures travel through the thread's last error, which must be fetched before another system
 * call replaces it.
 */
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <cstring>
#include <string>
#include <vector>

#include "pkg/winapi/winapi.h"
#include "pkg/winapi/winhandle_windows.h"

namespace quillon::winapi {

// Code 0 means success in Win32, so passing it on could hide a failure. It becomes an error of its
// own instead: context "open x" gives "open x: invalid argument".
base::Error Win32Error(DWORD code, std::string_view context) {
  if (code == 0) {
    std::string msg(context);
    msg += msg.empty() ? "invalid argument" : ": invalid argument";
    return base::Error(base::ErrorKind::kInvalid, std::move(msg), ERROR_INVALID_PARAMETER);
  }
  return base::FromWin32(code, context);
}

base::Error LastError(std::string_view context) { return Win32Error(::GetLastError(), context); }

// The member is reset before the result is examined, so the destructor cannot close the same
// handle again, even after a failure. Closing an empty or already closed owner succeeds.
base::Error Handle::Close(std::string_view context) {
  if (!valid()) return {};
  const BOOL ok = ::CloseHandle(h_);
  h_ = INVALID_HANDLE_VALUE;
  return ok ? base::Error() : LastError(context);
}

// Same pattern as Handle::Close, but a search handle must be released with FindClose, not
// CloseHandle.
base::Error FindHandle::Close(std::string_view context) {
  if (!valid()) return {};
  const BOOL ok = ::FindClose(h_);
  h_ = INVALID_HANDLE_VALUE;
  return ok ? base::Error() : LastError(context);
}

base::Result<BackupHandle> openFileForBackup(const std::string& path) {
  // The backup flag is what lets CreateFileW open folders, and the reparse flag opens a link
  // itself instead of its target.
  const std::wstring wpath = Widen(LongPath(path));
  const DWORD flags = FileFlagBackupSemantics | FileFlagOpenReparsePoint;
  HANDLE h = ::CreateFileW(wpath.c_str(), AccessSystemSecurity | ReadControl, FileShareRead, nullptr, OpenExisting,
                           flags, nullptr);
  if (h != INVALID_HANDLE_VALUE) return BackupHandle{Handle(h), SecInfoAll};
  // Without SeSecurityPrivilege the SACL may not be read: leave it out rather than fail the entry.
  h = ::CreateFileW(wpath.c_str(), ReadControl, FileShareRead, nullptr, OpenExisting, flags, nullptr);
  // The first open's error is dropped whatever it was, so a missing path is reported from this
  // second attempt.
  if (h == INVALID_HANDLE_VALUE) return LastError("open " + path);
  return BackupHandle{Handle(h), SecInfoNoSacl};
}

base::Result<void*> LocalAlloc(uint32_t flags, uint64_t size) {
  // Where SIZE_T has 32 bits the cast would cut the size: 4294967296 would become 0 and appear to
  // succeed. Such a size is treated as a failed allocation.
  HLOCAL mem = size > SIZE_MAX ? nullptr : ::LocalAlloc(flags, static_cast<SIZE_T>(size));
  if (mem == nullptr) return base::Error(base::ErrorKind::kOther, AllocFailureText(size));
  return static_cast<void*>(mem);
}

base::Result<SecurityDescriptor> MakeSelfRelativeSD(const SecurityDescriptor& sd) {
  DWORD length = sd.Len();
  auto mem = LocalAlloc(LMEM_FIXED, length);
  if (!mem.ok()) return mem.error();
  SecurityDescriptor out(*mem, sd.SecInfo);  // owns the memory from here on
  // On failure the last error is read before out is destroyed, so releasing the memory cannot
  // overwrite the code.
  if (!::MakeSelfRelativeSD(sd.Handle(), *mem, &length)) return LastError("MakeSelfRelativeSD");
  return out;
}

base::Result<ControlInfo> SecurityDescriptor::Control() const {
  SECURITY_DESCRIPTOR_CONTROL bits = 0;
  DWORD revision = 0;
  if (!::GetSecurityDescriptorControl(sd_, &bits, &revision)) return LastError("GetSecurityDescriptorControl");
  return ControlInfo{static_cast<uint16_t>(bits), static_cast<uint32_t>(revision)};
}

// The pointer leads into the descriptor and lasts no longer than it. The flag matters beside it: a
// DACL that is present but null grants everyone full access, which differs from having no DACL.
base::Result<AclRef> SecurityDescriptor::Dacl() const {
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL acl = nullptr;
  if (!::GetSecurityDescriptorDacl(sd_, &present, &acl, &defaulted)) return LastError("GetSecurityDescriptorDacl");
  return AclRef{reinterpret_cast<const ACL*>(acl), present != FALSE};
}

// With SecInfoNoSacl the SACL was never requested, so its absence here does not prove that the
// entry has none.
base::Result<AclRef> SecurityDescriptor::Sacl() const {
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL acl = nullptr;
  if (!::GetSecurityDescriptorSacl(sd_, &present, &acl, &defaulted)) return LastError("GetSecurityDescriptorSacl");
  return AclRef{reinterpret_cast<const ACL*>(acl), present != FALSE};
}

// The pointer is cleared first, so a second call does nothing, even if the release failed.
// LocalFree returns null on success.
base::Error SecurityDescriptor::Free() {
  if (sd_ == nullptr) return {};
  void* sd = sd_;
  sd_ = nullptr;
  if (::LocalFree(sd) != nullptr) return LastError("LocalFree");
  return {};
}

// Points into the descriptor, so it must not be freed or kept beyond it; null when no group is
// set.
base::Result<const void*> SecurityDescriptor::Group() const {
  PSID sid = nullptr;
  BOOL defaulted = FALSE;
  if (!::GetSecurityDescriptorGroup(sd_, &sid, &defaulted)) return LastError("GetSecurityDescriptorGroup");
  return static_cast<const void*>(sid);
}

base::Result<const void*> SecurityDescriptor::Owner() const {
  PSID sid = nullptr;
  BOOL defaulted = FALSE;
  if (!::GetSecurityDescriptorOwner(sd_, &sid, &defaulted)) return LastError("GetSecurityDescriptorOwner");
  return static_cast<const void*>(sid);
}

bool SecurityDescriptor::IsValid() const { return sd_ != nullptr && ::IsValidSecurityDescriptor(sd_) != FALSE; }

uint32_t SecurityDescriptor::Len() const { return sd_ ? ::GetSecurityDescriptorLength(sd_) : 0; }

// A view, not a copy: it ends with Free. Only a self-relative descriptor keeps all its parts in
// this one block.
std::string_view SecurityDescriptor::Bytes() const {
  return sd_ ? std::string_view(static_cast<const char*>(sd_), Len()) : std::string_view();
}

base::Result<std::vector<uint8_t>> SecurityDescriptor::ToBuffer() const {
  const uint32_t n = Len();
  // 65535 bytes are still accepted, 65536 are not.
  if (n > 65535) return base::Error::Invalid("security descriptor of " + std::to_string(n) + " bytes is too long");
  std::vector<uint8_t> out(n);
  if (n > 0) std::memcpy(out.data(), sd_, n);
  return out;
}

base::Result<std::string> SecurityDescriptor::ToString() const {
  LPWSTR text = nullptr;
  ULONG len = 0;
  // SecInfo selects which parts are written, so the text covers only what was requested when
  // reading.
  if (!::ConvertSecurityDescriptorToStringSecurityDescriptorW(sd_, SDDL_REVISION_1, SecInfo, &text, &len)) {
    return LastError("ConvertSecurityDescriptorToStringSecurityDescriptorW");
  }
  static_assert(sizeof(wchar_t) == sizeof(char16_t));
  // The length may include the closing NUL; the conversion stops there, so none ends up in the
  // result.
  std::string out = Utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(text), len));
  ::LocalFree(text);  // the copy is made; a failure to release changes nothing for the caller
  return out;
}

base::Result<SecurityDescriptor> GetNamedSecurityDescriptor(const std::string& path) {
  auto bh = openFileForBackup(path);
  if (!bh.ok()) return bh.error();
  PSECURITY_DESCRIPTOR raw = nullptr;
  // This call returns its error code directly instead of setting the last error, so rc is what
  // gets reported. The separate part pointers stay null because only the whole descriptor is
  // wanted.
  const DWORD rc = ::GetSecurityInfo(bh->File.get(), SE_FILE_OBJECT, bh->SecInfo, nullptr, nullptr, nullptr,
                                     nullptr, &raw);
  if (rc != ERROR_SUCCESS) return Win32Error(rc, "GetSecurityInfo " + path);
  SecurityDescriptor sd(raw, bh->SecInfo);  // released on every way out from here on
  if (auto err = bh->File.Close("close " + path); !err.ok()) return err;
  auto rel = sd.IsSelfRelative();
  if (!rel.ok()) return rel.error();
  // Bytes and ToBuffer depend on a single block, so any other layout is copied into one first.
  if (*rel) return sd;
  return MakeSelfRelativeSD(sd);
}

base::Error EnableBackupPriv() {
  static const wchar_t* const kNames[] = {L"SeBackupPrivilege", L"SeRestorePrivilege", L"SeSecurityPrivilege"};
  constexpr DWORD kCount = 3;
  LUID luids[kCount];
  for (DWORD i = 0; i < kCount; i++) {
    if (!::LookupPrivilegeValueW(nullptr, kNames[i], &luids[i])) return LastError("LookupPrivilegeValueW");
  }
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &raw)) {
    return LastError("OpenProcessToken");
  }
  Handle token(raw);
  // TOKEN_PRIVILEGES declares one entry; the list of three is laid out in a buffer of the full size.
  const DWORD size = sizeof(DWORD) + kCount * sizeof(LUID_AND_ATTRIBUTES);
  // 4 bytes for the count plus 3 * 12 for the entries make 40. The fields are copied in with
  // memcpy because no declared type has this layout.
  std::vector<unsigned char> list(size);
  std::vector<unsigned char> previous(size);
  DWORD count = kCount;
  std::memcpy(list.data(), &count, sizeof count);
  for (DWORD i = 0; i < kCount; i++) {
    LUID_AND_ATTRIBUTES la{luids[i], SE_PRIVILEGE_ENABLED};
    std::memcpy(list.data() + sizeof(DWORD) + i * sizeof la, &la, sizeof la);
  }
  DWORD needed = 0;
  if (!::AdjustTokenPrivileges(token.get(), FALSE, reinterpret_cast<PTOKEN_PRIVILEGES>(list.data()), size,
                               reinterpret_cast<PTOKEN_PRIVILEGES>(previous.data()), &needed)) {
    return LastError("AdjustTokenPrivileges");
  }
  // The call reports success even if the token lacks some of the privileges; only the last error
  // tells, so it is read at once. Those that the token does hold stay enabled although an error is
  // returned.
  if (::GetLastError() == ERROR_NOT_ALL_ASSIGNED) {
    std::vector<std::string> names;
    // The message lists the privileges requested, not just the refused ones; a name that cannot be
    // looked up or converted is left out.
    for (DWORD i = 0; i < kCount; i++) {
      wchar_t buf[64];
      DWORD n = 64;
      std::string name;
      if (::LookupPrivilegeNameW(nullptr, &luids[i], buf, &n) && NarrowExact(std::wstring_view(buf, n), name)) {
        names.push_back(name);
      }
    }
    return base::Error(base::ErrorKind::kAccessDenied, NotAllAssignedText(names), ERROR_NOT_ALL_ASSIGNED);
  }
  return {};
}

// Empty because a shortfall on Windows is already reported as the error of EnableBackupPriv.
std::vector<std::string> MissingPrivileges() { return {}; }

}  // namespace quillon::winapi
