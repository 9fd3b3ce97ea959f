// Runs the system's journal device for real (under Wine in CI) on the volume of the temporary folder: the
// journal controls either work or fail with an error that carries the system's code and text, an open by an
// identifier that names no file is an error (never a handle, never a crash), a malformed descriptor is
// refused before the system sees it, and Init over the device either reads or reports why not. Read-only: no
// journal is created. Exit code 0 when every check holds; each failure is printed.
#include <windows.h>

#include <array>
#include <cstdio>
#include <string>

#include "pkg/fs/winfs/winfs.h"
#include "pkg/scanner/usn/device.h"
#include "pkg/scanner/usn/layout.h"
#include "pkg/scanner/usn/usn.h"
#include "pkg/winapi/winapi.h"
#include "pkg/winapi/winhandle_windows.h"

namespace {

using namespace quillon;
using namespace quillon::usn;

int failures = 0;

void check(bool ok, const char* what, const std::string& detail = "") {
  std::printf("%s: %s %s\n", ok ? "ok" : "FAIL", what, detail.c_str());
  if (!ok) failures++;
}

// An error a caller can act on: not success, a message, and the system's code where the system failed.
bool clearError(const base::Error& err) { return !err.ok() && !err.message().empty(); }

std::string describe(const base::Error& err) {
  return "(kind " + std::to_string(static_cast<int>(err.kind())) + ", code " + std::to_string(err.code()) + ": " +
         err.message() + ")";
}

void checkControls(Volume& vol) {
  std::array<uint8_t, JournalDataSize> out{};
  auto n = vol.Control(FsctlQueryUsnJournal, {}, out);
  if (n.ok()) {
    check(*n <= out.size(), "query journal returns at most its buffer", std::to_string(*n));
    auto jd = DecodeJournalData(std::span<const uint8_t>(out.data(), *n));
    check(jd.ok(), "query journal returns a journal description", jd.ok() ? "" : jd.error().message());
    ReadRequest req;
    req.StartUsn = jd.ok() ? jd->FirstUsn : 0;
    req.ReasonMask = 0xFFFFFFFF;
    req.UsnJournalID = jd.ok() ? jd->UsnJournalID : 0;
    const auto in = EncodeReadRequestV0(req);
    std::array<uint8_t, 4096> buf{};
    auto r = vol.Control(FsctlReadUsnJournal, in, buf);
    check(r.ok() ? *r >= 8 && *r <= buf.size() : clearError(r.error()), "read journal",
          r.ok() ? std::to_string(*r) + " bytes" : describe(r.error()));
  } else {
    check(clearError(n.error()) && n.error().code() != 0, "query journal fails with the system's error",
          describe(n.error()));
    std::array<uint8_t, 4096> buf{};
    auto r = vol.Control(FsctlReadUsnJournal, EncodeReadRequestV0(ReadRequest{}), buf);
    check(!r.ok() && clearError(r.error()), "read journal of an unqueried journal fails",
          r.ok() ? std::to_string(*r) + " bytes" : describe(r.error()));
  }
}

void checkOpenByID(Volume& vol) {
  // Identifiers far beyond any file record of a small volume, in both forms.
  const FileIDDescriptor missing[] = {
      {24, FileIDTypeNTFS, FRN(0x00FFFFFFFFFFFF01, 0)},
      {24, FileIDTypeExtended, FRN(0x00FFFFFFFFFFFF01, 0x00FFFFFFFFFFFF02)},
  };
  for (const FileIDDescriptor& d : missing) {
    auto f = vol.OpenByID(EncodeFileIDDescriptor(d));
    check(!f.ok() && clearError(f.error()), "open by a missing identifier fails",
          "type " + std::to_string(d.FileIDType) + " " + (f.ok() ? "opened" : describe(f.error())));
  }
  const FileIDDescriptor malformed[] = {
      {16, FileIDTypeNTFS, FRN(5, 0)},
      {24, 1, FRN(5, 0)},  // an object identifier: not something a journal record carries
  };
  for (const FileIDDescriptor& d : malformed) {
    auto f = vol.OpenByID(EncodeFileIDDescriptor(d));
    check(!f.ok() && f.error().kind() == base::ErrorKind::kInvalid, "a malformed descriptor is refused",
          f.ok() ? "opened" : describe(f.error()));
  }
  const std::array<uint8_t, 8> shortDesc{};
  auto f = vol.OpenByID(shortDesc);
  check(!f.ok() && f.error().kind() == base::ErrorKind::kInvalid, "a short descriptor is refused",
        f.ok() ? "opened" : describe(f.error()));
}

// A real file opened by its identifier. Wine cannot always resolve an identifier through a volume handle,
// so a failure there is shown, not counted; a file that opens must report its path by the documented contract.
void checkLiveFile(Volume& vol, const std::string& path) {
  HANDLE raw = ::CreateFileW(winapi::Widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                             FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  winapi::Handle held(raw);  // held open without any sharing while it is opened by identifier
  BY_HANDLE_FILE_INFORMATION bhfi{};
  if (!held.valid() || !::GetFileInformationByHandle(held.get(), &bhfi)) {
    check(false, "create a file to open by identifier", describe(winapi::LastError(path)));
    return;
  }
  const int64_t id = static_cast<int64_t>((static_cast<uint64_t>(bhfi.nFileIndexHigh) << 32) | bhfi.nFileIndexLow);
  auto f = vol.OpenByID(EncodeFileIDDescriptor({24, FileIDTypeNTFS, FRN(id, 0)}));
  if (!f.ok()) {
    std::printf("info: open by the identifier of a live file: %s\n", describe(f.error()).c_str());
    return;
  }
  check(true, "open by the identifier of a file held open without sharing");
  std::u16string small(4, u'\0');
  auto need = (*f)->FinalPathName(small);
  check(need.ok() && *need >= small.size(), "a short buffer reports the size needed",
        need.ok() ? std::to_string(*need) : describe(need.error()));
  if (!need.ok() || *need < small.size()) return;
  std::u16string buf(*need, u'\0');
  auto len = (*f)->FinalPathName(buf);
  check(len.ok() && *len < buf.size() && *len + 1 == *need && buf[*len] == u'\0',
        "the path fits the size reported, NUL-terminated",
        len.ok() ? std::to_string(*len) : describe(len.error()));
  if (!len.ok() || *len >= buf.size()) return;
  const std::u16string_view got(buf.data(), *len);
  const std::wstring want = L"\\\\?\\" + winapi::Widen(path);
  check(::CompareStringOrdinal(reinterpret_cast<const wchar_t*>(got.data()), static_cast<int>(got.size()),
                               want.data(), static_cast<int>(want.size()), TRUE) == CSTR_EQUAL,
        "the final path is the file's path", winapi::Utf16ToUtf8(got));
}

}  // namespace

int main() {
  wchar_t tmpw[MAX_PATH + 1];
  const DWORD n = ::GetTempPathW(MAX_PATH + 1, tmpw);
  std::string tmp;
  check(n >= 2 && winapi::NarrowExact(std::wstring_view(tmpw, n), tmp), "temporary folder", tmp);
  if (tmp.size() < 2 || tmp[1] != ':') {
    std::printf("FAIL: temporary folder %s is not on a drive letter\n", tmp.c_str());
    return 1;
  }
  const std::string drive = tmp.substr(0, 2);
  const DevicePtr dev = NewSystemDevice(winfs::NewWinFS());

  auto vol = dev->OpenVolume(drive);
  if (vol.ok()) {
    check(true, "open volume", drive);
    checkControls(**vol);
    checkOpenByID(**vol);
    checkLiveFile(**vol, tmp + "quillon-usn-" + std::to_string(::GetCurrentProcessId()) + ".txt");
  } else {
    check(clearError(vol.error()) && vol.error().code() != 0, "open volume fails with the system's error",
          drive + " " + describe(vol.error()));
  }

  // The reader over the real device: a reader (possibly with its own code), or no reader and an error.
  const InitResult res = Init(dev, drive, false, 0, 0);
  if (res.Reader) {
    check(true, "Init gives a reader", res.Err.ok() ? "" : describe(res.Err));
    for (int i = 0; i < 16; i++) {  // a few records at most: the point is that reading works or fails cleanly
      auto e = res.Reader->Next();
      if (!e.ok() || *e == nullptr) {
        check(e.ok() || clearError(e.error()), "Next ends or fails cleanly", e.ok() ? "" : describe(e.error()));
        break;
      }
      res.Reader->UpdatePathAndStat(**e);
    }
  } else {
    check(clearError(res.Err), "Init without a journal fails with an error", describe(res.Err));
  }

  // A file's information through the device: the file system's own view of a real entry.
  auto info = dev->FileInfo(tmp.substr(0, tmp.size() - 1));
  check(info.ok() && (info->Data.FileAttributes & FILE_ATTRIBUTE_DIRECTORY), "file information of the temporary folder",
        info.ok() ? "" : describe(info.error()));
  check(dev->FileInfo(tmp + "quillon-usn-missing-" + std::to_string(::GetCurrentProcessId())).error().IsNotFound(),
        "file information of a missing path is not found");

  std::printf("%s\n", failures == 0 ? "PASS" : "FAILED");
  return failures == 0 ? 0 : 1;
}
