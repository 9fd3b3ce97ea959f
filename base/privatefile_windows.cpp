#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/privatefile.h"
#include "base/privatefile_windows.h"
#include "base/wide_windows.h"

namespace quillon::base {
namespace {

// Owns a kernel handle opened here.
class handleOwner {
 public:
  explicit handleOwner(HANDLE h) : h_(h) {}
  ~handleOwner() {
    if (h_ != INVALID_HANDLE_VALUE && h_ != nullptr) CloseHandle(h_);
  }
  handleOwner(const handleOwner&) = delete;
  handleOwner& operator=(const handleOwner&) = delete;
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }

 private:
  HANDLE h_;
};

// Memory the security functions hand out with LocalAlloc.
struct localFreer {
  void operator()(void* p) const noexcept { LocalFree(p); }
};
using localMemory = std::unique_ptr<void, localFreer>;

using sidBytes = std::vector<BYTE>;

sidBytes copySid(PSID sid) {
  const auto* p = static_cast<const BYTE*>(sid);
  return sidBytes(p, p + GetLengthSid(sid));
}

Result<sidBytes> wellKnownSid(WELL_KNOWN_SID_TYPE type) {
  sidBytes out(SECURITY_MAX_SID_SIZE);
  DWORD size = static_cast<DWORD>(out.size());
  if (!CreateWellKnownSid(type, nullptr, out.data(), &size)) return FromWin32(GetLastError(), "build a well-known SID");
  out.resize(size);
  return out;
}

Result<std::vector<BYTE>> tokenInfo(HANDLE token, TOKEN_INFORMATION_CLASS what) {
  DWORD size = 0;
  GetTokenInformation(token, what, nullptr, 0, &size);  // fails with the size it needs
  std::vector<BYTE> buf(size);
  if (size == 0 || !GetTokenInformation(token, what, buf.data(), size, &size)) {
    return FromWin32(GetLastError(), "read the process token");
  }
  return buf;
}

// Whom a private file or folder lets in, and whose files the process may make private.
struct identities {
  sidBytes user;    // the process's user
  sidBytes owner;   // the owner the token gives new objects (the Administrators for an elevated process)
  sidBytes system;  // SYSTEM
  sidBytes admins;  // the Administrators
};

Result<identities> processIdentities() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) {
    return FromWin32(GetLastError(), "open the process token");
  }
  handleOwner token(raw);
  auto user = tokenInfo(token.get(), TokenUser);
  if (!user.ok()) return user.error();
  auto owner = tokenInfo(token.get(), TokenOwner);
  if (!owner.ok()) return owner.error();
  auto system = wellKnownSid(WinLocalSystemSid);
  if (!system.ok()) return system.error();
  auto admins = wellKnownSid(WinBuiltinAdministratorsSid);
  if (!admins.ok()) return admins.error();
  return identities{copySid(reinterpret_cast<TOKEN_USER*>(user->data())->User.Sid),
                    copySid(reinterpret_cast<TOKEN_OWNER*>(owner->data())->Owner), std::move(*system),
                    std::move(*admins)};
}

bool isSid(PSID sid, const sidBytes& b) { return EqualSid(sid, const_cast<BYTE*>(b.data())) != 0; }

std::string sidText(PSID sid) {
  wchar_t* text = nullptr;
  if (sid == nullptr || !ConvertSidToStringSidW(sid, &text)) return "an unknown owner";
  localMemory owned(text);
  std::string out;
  if (!NarrowExact(text, out)) return "an unknown owner";
  return out;
}

// True when dacl lets in anyone but the process's user and owner, SYSTEM and the Administrators. Entries that
// are not plain allow or deny entries (conditional, object) count as letting others in: the private DACL
// replaces them rather than this reading them.
bool grantsOthers(const ACL* dacl, const identities& ids) {
  if (dacl == nullptr) return true;  // no DACL: everyone may do everything
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(const_cast<ACL*>(dacl), i, &ace)) return true;
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    if ((header->AceFlags & INHERIT_ONLY_ACE) != 0 || header->AceType == ACCESS_DENIED_ACE_TYPE) continue;
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) return true;
    PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
    if (!isSid(sid, ids.user) && !isSid(sid, ids.owner) && !isSid(sid, ids.system) && !isSid(sid, ids.admins)) {
      return true;
    }
  }
  return false;
}

}  // namespace

PrivateSecurity::PrivateSecurity(PSECURITY_DESCRIPTOR sd) : sd_(sd), sa_{sizeof(SECURITY_ATTRIBUTES), sd, FALSE} {}

PrivateSecurity::PrivateSecurity(PrivateSecurity&& o) noexcept : PrivateSecurity(std::exchange(o.sd_, nullptr)) {
  o.sa_.lpSecurityDescriptor = nullptr;
}

PrivateSecurity::~PrivateSecurity() {
  if (sd_ != nullptr) LocalFree(sd_);
}

Result<PrivateSecurity> PrivateSecurity::Make(bool folder) {
  auto ids = processIdentities();
  if (!ids.ok()) return ids.error();
  wchar_t* user = nullptr;
  if (!ConvertSidToStringSidW(ids->user.data(), &user)) return FromWin32(GetLastError(), "name the process's user");
  const std::wstring userText(user);
  LocalFree(user);
  // P: protected, so nothing the folder above passes on is mixed in; OICI: a folder passes the entries on to
  // the files (OI) and folders (CI) made in it.
  const std::wstring flags = folder ? L"OICI" : L"";
  const std::wstring sddl = L"D:P(A;" + flags + L";FA;;;" + userText + L")(A;" + flags + L";FA;;;SY)(A;" + flags +
                            L";FA;;;BA)";
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr)) {
    return FromWin32(GetLastError(), "build a private security descriptor");
  }
  return PrivateSecurity(sd);
}

Result<PrivateFileState> TightenOpenFile(HANDLE h, const std::string& path) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(h) != FILE_TYPE_DISK) return PrivateFileState{PrivateState::kNotAFile, {}, {}};
  if (!GetFileInformationByHandle(h, &info)) return FromWin32(GetLastError(), "examine " + path);
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return PrivateFileState{PrivateState::kNotAFile, {}, {}};
  }
  DWORD fsFlags = 0;
  if (GetVolumeInformationByHandleW(h, nullptr, 0, nullptr, nullptr, &fsFlags, nullptr, 0) &&
      (fsFlags & FILE_PERSISTENT_ACLS) == 0) {
    // FAT and the like: every user can open every file, and nothing here can change that.
    return PrivateFileState{PrivateState::kStaysOpen, {}, "the file system keeps no permissions"};
  }
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD rc = GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                                   nullptr, &dacl, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return FromWin32(rc, "read the security of " + path);
  localMemory held(sd);
  auto ids = processIdentities();
  if (!ids.ok()) return ids.error();
  if (owner == nullptr || (!isSid(owner, ids->user) && !isSid(owner, ids->owner))) {
    return PrivateFileState{PrivateState::kNotOurs, sidText(owner), {}};
  }
  if (!grantsOthers(dacl, *ids)) return PrivateFileState{PrivateState::kPrivate, {}, {}};
  auto sec = PrivateSecurity::Make(false);
  if (!sec.ok()) return sec.error();
  // The handle's own security call rather than SetSecurityInfo: a file has nothing below it to pass entries
  // on to, and Wine carries this one through to the file's mode, where it drops SetSecurityInfo's.
  if (!SetKernelObjectSecurity(h, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                               sec->Descriptor())) {
    return PrivateFileState{PrivateState::kStaysOpen, {}, FromWin32(GetLastError(), "change its DACL").message()};
  }
  return PrivateFileState{PrivateState::kTightened, {}, {}};
}

Result<bool> CreatePrivateFile(const std::string& path) {
  auto sec = PrivateSecurity::Make(false);
  if (!sec.ok()) return sec.error();
  // CREATE_NEW: only where nothing is; an existing file is not opened at all.
  handleOwner h(CreateFileW(Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            sec->Attributes(), CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (h.valid()) return true;
  const DWORD code = GetLastError();
  if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) return false;
  return FromWin32(code, "create " + path);
}

Result<PrivateFileState> TightenPrivateFile(const std::string& path) {
  const std::wstring wide = Widen(path);
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  // Backup semantics so that a folder opens too (and is reported as no file).
  HANDLE raw = CreateFileW(wide.c_str(), READ_CONTROL | WRITE_DAC | FILE_READ_ATTRIBUTES, share, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  DWORD code = raw == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
  if (code == ERROR_ACCESS_DENIED) {
    // Without WRITE_DAC the file can still be examined; it is then someone else's, or the change fails there.
    raw = CreateFileW(wide.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES, share, nullptr, OPEN_EXISTING,
                      FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    code = raw == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
  }
  handleOwner h(raw);
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
    return PrivateFileState{PrivateState::kMissing, {}, {}};
  }
  if (code != ERROR_SUCCESS) return FromWin32(code, "open " + path);
  return TightenOpenFile(h.get(), path);
}

Result<bool> MakePrivateDir(const std::string& path) {
  auto sec = PrivateSecurity::Make(true);
  if (!sec.ok()) return sec.error();
  if (CreateDirectoryW(Widen(path).c_str(), sec->Attributes())) return true;
  const DWORD code = GetLastError();
  if (code == ERROR_ALREADY_EXISTS) return false;
  return FromWin32(code, "create " + path);
}

}  // namespace quillon::base
