// The journal device of Windows: a volume handle for the journal controls and the opens by identifier,
// file handles for the final paths. Only bytes move through here; the layouts are read by the reader.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <utility>

#include "pkg/scanner/usn/device.h"
#include "pkg/scanner/usn/layout.h"
#include "pkg/winapi/winhandle_windows.h"

namespace quillon::usn {

namespace {

using winapi::Handle;

static_assert(sizeof(FILE_ID_DESCRIPTOR) == FileIDDescriptorSize);
static_assert(sizeof(wchar_t) == sizeof(char16_t));

using openFileByIdFn = HANDLE(WINAPI*)(HANDLE, LPFILE_ID_DESCRIPTOR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD);
using finalPathFn = DWORD(WINAPI*)(HANDLE, LPWSTR, DWORD, DWORD);

// The two functions bound by name, each with the reason it is missing. kernel32.dll is taken from the
// system directory only, so a planted copy beside the program or in the working folder is never used; the
// module stays loaded for the life of the process (it always is), so its handle is not released.
struct kernelFunctions {
  openFileByIdFn openFileById = nullptr;
  finalPathFn finalPath = nullptr;
  base::Error openFileByIdErr;
  base::Error finalPathErr;
};

kernelFunctions bindKernel() {
  kernelFunctions k;
  HMODULE mod = ::LoadLibraryExW(L"kernel32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (mod == nullptr) {
    const base::Error err = winapi::LastError("load kernel32.dll from the system directory");
    k.openFileByIdErr = k.finalPathErr =
        base::Error(base::ErrorKind::kUnsupported, "OpenFileById and GetFinalPathNameByHandleW are not available: " +
                                                       err.message(), err.code());
    return k;
  }
  // A function pointer of one type is taken through void(*)() to another: GetProcAddress only knows one type.
  auto bind = [mod](const char* name, base::Error& missing) -> void (*)() {
    FARPROC p = ::GetProcAddress(mod, name);
    if (p == nullptr) {
      const base::Error err = winapi::LastError(std::string(name) + " in kernel32.dll");
      missing = base::Error(base::ErrorKind::kUnsupported,
                            std::string(name) + " is not available on this system: " + err.message(), err.code());
      return nullptr;
    }
    return reinterpret_cast<void (*)()>(p);
  };
  k.openFileById = reinterpret_cast<openFileByIdFn>(bind("OpenFileById", k.openFileByIdErr));
  k.finalPath = reinterpret_cast<finalPathFn>(bind("GetFinalPathNameByHandleW", k.finalPathErr));
  return k;
}

// Bound at first use, once for every thread (a function-local static is initialised exactly once).
const kernelFunctions& kernel() {
  static const kernelFunctions k = bindKernel();
  return k;
}

std::string controlName(uint32_t code) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%X", static_cast<unsigned>(code));
  return std::string("volume control ") + buf;
}

class windowsFile final : public OpenedFile {
 public:
  explicit windowsFile(Handle h) : h_(std::move(h)) {}

  base::Result<uint32_t> FinalPathName(std::span<char16_t> buf) override {
    const kernelFunctions& k = kernel();
    if (k.finalPath == nullptr) return k.finalPathErr;
    // A buffer the system cannot be told the size of is offered as far as it can be.
    const DWORD size = static_cast<DWORD>(std::min<size_t>(buf.size(), MAXDWORD));
    const DWORD n = k.finalPath(h_.get(), size == 0 ? nullptr : reinterpret_cast<LPWSTR>(buf.data()), size,
                                FILE_NAME_OPENED | VOLUME_NAME_DOS);
    if (n == 0) return winapi::LastError("GetFinalPathNameByHandleW");
    return static_cast<uint32_t>(n);
  }

 private:
  Handle h_;
};

class windowsVolume final : public Volume {
 public:
  windowsVolume(Handle h, std::string drive) : h_(std::move(h)), drive_(std::move(drive)) {}

  base::Result<size_t> Control(uint32_t code, std::span<const uint8_t> in, std::span<uint8_t> out) override {
    if (in.size() > MAXDWORD || out.size() > MAXDWORD) {
      return base::Error::Invalid(controlName(code) + " on " + drive_ + ": buffer too large");
    }
    DWORD n = 0;
    // The system does not write to the input buffer; the signature just does not say so.
    void* inPtr = in.empty() ? nullptr : const_cast<uint8_t*>(in.data());
    void* outPtr = out.empty() ? nullptr : out.data();
    if (!::DeviceIoControl(h_.get(), code, inPtr, static_cast<DWORD>(in.size()), outPtr,
                           static_cast<DWORD>(out.size()), &n, nullptr)) {
      return winapi::LastError(controlName(code) + " on " + drive_);
    }
    return std::min<size_t>(n, out.size());
  }

  base::Result<std::unique_ptr<OpenedFile>> OpenByID(std::span<const uint8_t> descriptor) override {
    auto d = DecodeFileIDDescriptor(descriptor);
    if (!d.ok()) return d.error();
    if (d->Size != FileIDDescriptorSize) {
      return base::Error::Invalid("file identifier descriptor of size " + std::to_string(d->Size));
    }
    FILE_ID_DESCRIPTOR fid{};
    fid.dwSize = sizeof fid;
    if (d->FileIDType == FileIDTypeNTFS) {
      fid.Type = FileIdType;
      fid.FileId.QuadPart = d->Ino.LowBytes;
    } else if (d->FileIDType == FileIDTypeExtended) {
      fid.Type = ExtendedFileIdType;
      // The 128-bit identifier as the journal records carry it: the low half in bytes 0-7, little-endian.
      const uint64_t halves[2] = {static_cast<uint64_t>(d->Ino.LowBytes), static_cast<uint64_t>(d->Ino.HighBytes)};
      for (int i = 0; i < 16; i++) {
        fid.ExtendedFileId.Identifier[i] = static_cast<BYTE>(halves[i / 8] >> (8 * (i % 8)));
      }
    } else {
      return base::Error::Invalid("file identifier type " + std::to_string(d->FileIDType));
    }
    const kernelFunctions& k = kernel();
    if (k.openFileById == nullptr) return k.openFileByIdErr;
    // Reading attributes takes part in no sharing check, so a file held open without sharing still opens;
    // the path query needs no more than that.
    HANDLE raw = k.openFileById(h_.get(), &fid, FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
    if (raw == INVALID_HANDLE_VALUE || raw == nullptr) {
      const DWORD code = ::GetLastError();
      const std::string context = "OpenFileById " + std::to_string(d->Ino.LowBytes) + " on " + drive_;
      // The descriptor was checked above, so the system's invalid parameter is an identifier that names no
      // file: the answer for a deleted file whose record may since have been reused.
      if (code == ERROR_INVALID_PARAMETER) {
        return base::Error(base::ErrorKind::kNotFound, base::FromWin32(code, context).message(), code);
      }
      return winapi::Win32Error(code, context);
    }
    return std::unique_ptr<OpenedFile>(std::make_unique<windowsFile>(Handle(raw)));
  }

 private:
  Handle h_;
  const std::string drive_;
};

class windowsDevice final : public Device {
 public:
  explicit windowsDevice(fs::FileSystemPtr fsys) : fsys_(std::move(fsys)) {}

  base::Result<std::unique_ptr<Volume>> OpenVolume(const std::string& drive) override {
    const std::wstring path = L"\\\\.\\" + winapi::Widen(drive);
    Handle h(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h.valid()) return winapi::LastError("open volume " + drive);
    return std::unique_ptr<Volume>(std::make_unique<windowsVolume>(std::move(h), drive));
  }

  base::Result<winfs::FileInformation> FileInfo(const std::string& path) override {
    return FileInfoByLstat(*fsys_, path);
  }

 private:
  const fs::FileSystemPtr fsys_;
};

}  // namespace

bool SystemIdentifiersAre128Bit() { return false; }

DevicePtr NewSystemDevice(fs::FileSystemPtr fsys) { return std::make_shared<windowsDevice>(std::move(fsys)); }

}  // namespace quillon::usn
