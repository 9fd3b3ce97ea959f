// Windows only: move-only owners of system handles and UTF-8 <-> UTF-16 text for the W functions.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>
#include <utility>

#include "base/wide_windows.h"
#include "base/error.h"
#include "base/result.h"
#include "pkg/winapi/winapi.h"

namespace quillon::winapi {

// Owns a kernel handle (CreateFileW, OpenProcessToken); closes it on every way out.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, INVALID_HANDLE_VALUE)) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, INVALID_HANDLE_VALUE);
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  HANDLE get() const { return h_; }
  bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  // Closes now and reports the failure (the destructor can only drop it).
  base::Error Close(std::string_view context);

 private:
  void reset() {
    if (valid()) ::CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
  }
  HANDLE h_ = INVALID_HANDLE_VALUE;
};

// Owns a directory-search handle (FindFirstFileW); FindClose on every way out.
class FindHandle {
 public:
  FindHandle() = default;
  explicit FindHandle(HANDLE h) : h_(h) {}
  FindHandle(FindHandle&& o) noexcept : h_(std::exchange(o.h_, INVALID_HANDLE_VALUE)) {}
  FindHandle& operator=(FindHandle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, INVALID_HANDLE_VALUE);
    }
    return *this;
  }
  FindHandle(const FindHandle&) = delete;
  FindHandle& operator=(const FindHandle&) = delete;
  ~FindHandle() { reset(); }

  HANDLE get() const { return h_; }
  bool valid() const { return h_ != INVALID_HANDLE_VALUE; }
  base::Error Close(std::string_view context);

 private:
  void reset() {
    if (valid()) ::FindClose(h_);
    h_ = INVALID_HANDLE_VALUE;
  }
  HANDLE h_ = INVALID_HANDLE_VALUE;
};

// UTF-8 to UTF-16 for the W functions, and back (false for an unpaired surrogate).
using base::NarrowExact;
using base::Widen;

// The last Win32 error as an error value; a failure that set no code is the generic invalid-argument error.
base::Error LastError(std::string_view context);
base::Error Win32Error(DWORD code, std::string_view context);

// openFileForBackup: the entry itself (never a link's target) with backup semantics, read for its
// security descriptor; SecInfo 15 when the SACL may be read, else 7.
struct BackupHandle {
  Handle File;
  uint32_t SecInfo = SecInfoNoSacl;
};
base::Result<BackupHandle> openFileForBackup(const std::string& path);

// The system's LocalAlloc; a null result is "WinError: Unable to allocate memory of <size> size".
base::Result<void*> LocalAlloc(uint32_t flags, uint64_t size);

// A self-relative copy of sd in new local memory, with the same SecInfo.
base::Result<SecurityDescriptor> MakeSelfRelativeSD(const SecurityDescriptor& sd);

}  // namespace quillon::winapi
