// Security descriptors as SDDL text, and the process privileges that backup-semantics reads need.
//
// The constant names follow the system's, in camel case: the upper-case spellings are macros of <windows.h>
// and would be rewritten by the preprocessor in every file that includes both.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace quillon::winapi {

inline constexpr uint32_t SeFileObject = 1;
inline constexpr uint32_t OwnerSecurityInformation = 1;
inline constexpr uint32_t GroupSecurityInformation = 2;
inline constexpr uint32_t DaclSecurityInformation = 4;
inline constexpr uint32_t SaclSecurityInformation = 8;
inline constexpr uint16_t SeSelfRelative = 0x8000;
inline constexpr uint32_t ReadControl = 0x20000;
inline constexpr uint32_t AccessSystemSecurity = 0x1000000;
inline constexpr uint32_t FileShareRead = 1;
inline constexpr uint32_t OpenExisting = 3;
inline constexpr uint32_t FileFlagOpenReparsePoint = 0x200000;
inline constexpr uint32_t FileFlagBackupSemantics = 0x2000000;
inline constexpr uint32_t SddlRevision = 1;
// Owner, group and DACL; with the SACL added when SeSecurityPrivilege lets it be read.
inline constexpr uint32_t SecInfoNoSacl = 7;
inline constexpr uint32_t SecInfoAll = 15;

// The system's ACL header, returned by reference into a descriptor.
struct ACL {
  uint8_t Revision;
  uint8_t Sbz1;
  uint16_t Size;
  uint16_t AceCount;
  uint16_t Sbz2;
};

struct ControlInfo {
  uint16_t Bits = 0;
  uint32_t Revision = 0;
};

struct AclRef {
  const ACL* Acl = nullptr;  // points into the descriptor; valid while it lives
  bool Present = false;
};

// A self-relative security descriptor and the parts it holds (SecInfo). Move-only; it belongs to the
// thread that obtained it. The memory is released by Free, or by the destructor when Free was not called.
// On POSIX the descriptor is the security text built from owner, group, mode and ACLs; Owner, Group, Dacl,
// Sacl and ToBuffer have no meaning there and fail with kUnsupported.
class SecurityDescriptor {
 public:
  SecurityDescriptor() = default;
  SecurityDescriptor(void* sd, uint32_t secInfo) : sd_(sd), SecInfo(secInfo) {}
  SecurityDescriptor(SecurityDescriptor&& o) noexcept : sd_(o.sd_), SecInfo(o.SecInfo) { o.sd_ = nullptr; }
  SecurityDescriptor& operator=(SecurityDescriptor&& o) noexcept;
  SecurityDescriptor(const SecurityDescriptor&) = delete;
  SecurityDescriptor& operator=(const SecurityDescriptor&) = delete;
  ~SecurityDescriptor();

  base::Result<ControlInfo> Control() const;
  base::Result<AclRef> Dacl() const;
  // The SDDL text, a comma and SecInfo in decimal.
  base::Result<std::string> Encode() const;
  // Releases the memory; an error when the system does not release it. A second call does nothing.
  base::Error Free();
  base::Result<const void*> Group() const;
  // False with the error of Control when that fails.
  base::Result<bool> IsSelfRelative() const;
  bool IsValid() const;
  uint32_t Len() const;
  // The Len bytes of the descriptor (on POSIX its text), valid while it lives; empty once released. Equal
  // bytes with equal SecInfo give equal texts, so the text can be kept under them.
  std::string_view Bytes() const;
  base::Result<const void*> Owner() const;
  base::Result<AclRef> Sacl() const;
  // A copy of the Len bytes; descriptors longer than 65535 bytes are refused.
  base::Result<std::vector<uint8_t>> ToBuffer() const;
  // The SDDL text of the parts in SecInfo.
  base::Result<std::string> ToString() const;

  void* Handle() const { return sd_; }

 private:
  void* sd_ = nullptr;

 public:
  uint32_t SecInfo = 0;
};

// The self-relative descriptor of the entry at path (the entry itself, never a link's target), with as
// many parts as can be read. kNotFound for a missing path, kAccessDenied when it may not be read.
base::Result<SecurityDescriptor> GetNamedSecurityDescriptor(const std::string& path);

// Enables SeBackupPrivilege, SeRestorePrivilege and SeSecurityPrivilege in the process. Call before any
// thread is started. Windows: fails unless all three are granted. POSIX: enables the matching capabilities
// the process is permitted to use (CAP_DAC_READ_SEARCH; CAP_DAC_OVERRIDE and CAP_FOWNER; CAP_SYS_ADMIN);
// the ones it may not use are not an error but are listed by MissingPrivileges.
base::Error EnableBackupPriv();

// What the last EnableBackupPriv could not enable; always empty on Windows.
std::vector<std::string> MissingPrivileges();

// Logs one warning naming MissingPrivileges, if there are any. Called once the log file is installed.
void LogMissingPrivileges();

// The text of an ERROR_NOT_ALL_ASSIGNED failure: "Could not enable privileges " and the quoted names.
std::string NotAllAssignedText(const std::vector<std::string>& names);

// "WinError: Unable to allocate memory of <size> size".
std::string AllocFailureText(uint64_t size);

// The form in which every path reaches the Win32 calls of the file system. A drive-absolute path gets the
// prefix \\?\ and a UNC path \\?\UNC\, whatever their length, after lexical cleaning ('/' written as '\',
// "." and ".." resolved, repeated separators folded): the prefix turns off the system's own normalisation,
// which would strip a trailing dot or space from a name and turn "con" or "aux.txt" into a device, so that
// such entries, listed like any other, could not be read. Paths that already begin with \\?\ or \\.\ (either
// separator), and relative ones, are returned unchanged.
std::string LongPath(std::string_view path);

// UTF-16 text up to its first NUL but at most maxUnits units, as UTF-8; unpaired surrogates become U+FFFD.
std::string Utf16ToUtf8(std::u16string_view text, size_t maxUnits = 65535);

}  // namespace quillon::winapi
