// The Windows forms of privatefile.h, for code that creates its files itself (Windows builds only).
#pragma once

#include <windows.h>

#include <string>

#include "base/privatefile.h"
#include "base/result.h"

namespace quillon::base {

// Security attributes that make what CreateFileW or CreateDirectoryW creates private: a protected DACL
// granting full access to the process's user, SYSTEM and the Administrators. Owns its security descriptor;
// move-only. Attributes() is valid while this object lives and is not inherited by child processes.
class PrivateSecurity {
 public:
  // folder: the entries also pass to every file and folder made inside.
  static Result<PrivateSecurity> Make(bool folder);
  ~PrivateSecurity();
  PrivateSecurity(PrivateSecurity&& o) noexcept;
  PrivateSecurity& operator=(PrivateSecurity&&) = delete;
  PrivateSecurity(const PrivateSecurity&) = delete;
  PrivateSecurity& operator=(const PrivateSecurity&) = delete;

  SECURITY_ATTRIBUTES* Attributes() { return &sa_; }
  PSECURITY_DESCRIPTOR Descriptor() const { return sd_; }

 private:
  explicit PrivateSecurity(PSECURITY_DESCRIPTOR sd);
  PSECURITY_DESCRIPTOR sd_;  // LocalAlloc'ed by the SDDL conversion
  SECURITY_ATTRIBUTES sa_;
};

// TightenPrivateFile for a handle the caller opened: examining it takes READ_CONTROL, tightening it WRITE_DAC
// (without it the change gives kStaysOpen).
// A file is the process's when its owner is the process's user or the token's default owner (the
// Administrators for an elevated process); it is private when its DACL grants nobody but those, SYSTEM and
// the Administrators. path names the file in errors.
Result<PrivateFileState> TightenOpenFile(HANDLE h, const std::string& path);

}  // namespace quillon::base
