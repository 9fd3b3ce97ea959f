// Runs the Windows file system for real (under Wine in CI): listings, stat records, security text, the
// \\?\ rule (long paths, names ending in a dot or a space, device names), identifiers and errors on a small
// tree in the temporary folder. Exit code 0 when every check holds; each failure is printed.
#include <windows.h>

#include <algorithm>
#include <any>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "pkg/fs/pausefs/pausefs.h"
#include "pkg/fs/winfs/winfs.h"
#include "pkg/winapi/winapi.h"
#include "pkg/winapi/winhandle_windows.h"

namespace {

using namespace quillon;

int failures = 0;

void check(bool ok, const char* what, const std::string& detail = "") {
  if (ok) return;
  failures++;
  std::printf("FAIL: %s %s\n", what, detail.c_str());
}

std::string longPath(const std::string& p) { return "\\\\?\\" + p; }

bool makeFile(const std::string& path, const char* body) {
  HANDLE h = ::CreateFileW(winapi::Widen(longPath(path)).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD n = 0;
  ::WriteFile(h, body, static_cast<DWORD>(std::strlen(body)), &n, nullptr);
  ::CloseHandle(h);
  return true;
}

bool makeDir(const std::string& path) { return ::CreateDirectoryW(winapi::Widen(longPath(path)).c_str(), nullptr) != 0; }

// Removes the tree again; the prefix is kept between runs.
void removeTree(const std::wstring& path) {
  WIN32_FIND_DATAW fd;
  HANDLE h = ::FindFirstFileW((path + L"\\*").c_str(), &fd);
  if (h != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name(fd.cFileName);
      if (name == L"." || name == L"..") continue;
      const std::wstring child = path + L"\\" + name;
      ::SetFileAttributesW(child.c_str(), FILE_ATTRIBUTE_NORMAL);
      if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        removeTree(child);
      } else {
        ::DeleteFileW(child.c_str());
      }
    } while (::FindNextFileW(h, &fd));
    ::FindClose(h);
  }
  ::RemoveDirectoryW(path.c_str());
}

}  // namespace

int main() {
  const base::Error priv = winapi::EnableBackupPriv();
  check(priv.ok(), "EnableBackupPriv", priv.message());

  wchar_t tmpw[MAX_PATH + 1];
  const DWORD n = ::GetTempPathW(MAX_PATH + 1, tmpw);
  std::string tmp;
  check(n > 0 && winapi::NarrowExact(std::wstring_view(tmpw, n), tmp), "temporary folder");
  const std::string root = tmp + "quillon-winfs-" + std::to_string(::GetCurrentProcessId());
  check(makeDir(root), "create root", root);
  check(makeFile(root + "\\a.txt", "hello"), "create a.txt");
  check(makeFile(root + "\\ro.txt", "x"), "create ro.txt");
  ::SetFileAttributesW(winapi::Widen(root + "\\ro.txt").c_str(), FILE_ATTRIBUTE_READONLY);
  check(makeDir(root + "\\empty"), "create empty");
  // A folder whose files' paths pass 260 characters: reachable only through the \\?\ prefix.
  std::string deep = root;
  for (char c = 'a'; deep.size() < 300; c++) {
    deep += "\\" + std::string(50, c);
    check(makeDir(deep), "create deep folder", deep);
  }
  const std::string deepFile = deep + "\\deep.txt";
  check(makeFile(deepFile, "deep"), "create deep file");
  // Names that the system's own path normalisation would alter (a trailing dot or space dropped, a device
  // name opening the device). Each file holds its own name, so a size tells which file was read.
  const std::string odd = root + "\\odd";
  const std::string oddNames[] = {"name.", "sp ", "con", "aux.txt", "dir."};
  check(makeDir(odd) && makeDir(odd + "\\dir."), "create odd folders");
  for (const char* name : {"name.", "sp ", "con", "aux.txt", "dir.\\inner.txt"}) {
    check(makeFile(odd + "\\" + name, name), "create odd file", name);
  }

  auto wfs = winfs::NewWinFS();
  auto pfs = pausefs::CreatePauseFS(wfs);

  auto dir = pfs->OpenDir(root);
  check(dir.ok(), "OpenDir root", dir.ok() ? "" : dir.error().message());
  if (dir.ok()) {
    auto list = (*dir)->ReadDir();
    check(list.ok() && list->Len() == 5, "ReadDir root lists five entries");
    if (list.ok()) {
      for (const auto& e : list->Entries()) {
        const bool isDir =
            e->Name() == "empty" || e->Name() == "odd" || (e->Name()[0] == 'a' && e->Name().size() == 50);
        check(fs::IsDirMode(e->Mode()) == isDir, "listing mode", e->Name());
        check(e->Path() == root + "\\" + e->Name(), "entry path", e->Path());
      }
    }
    check((*dir)->Close().ok(), "Close");
  }

  struct statCase {
    std::string path;
    fs::EntryMode mode;
    uint32_t sysMode;
    int type;
    int64_t size;
  } cases[] = {
      {root + "\\a.txt", 0x1B6, 0100666, tarselstat::FileType, 5},
      {root + "\\ro.txt", 0x124, 0100444, tarselstat::FileType, 1},
      {root + "\\empty", 0x800001FF, 040777, tarselstat::DirType, 0},
      {deepFile, 0x1B6, 0100666, tarselstat::FileType, 4},
  };
  for (const auto& c : cases) {
    auto st = pfs->Lstat(c.path);
    check(st.ok(), "Lstat", c.path + (st.ok() ? "" : ": " + st.error().message()));
    if (!st.ok()) continue;
    check((*st)->Mode() == c.mode, "mode", c.path);
    check((*st)->SystemMode() == c.sysMode, "system mode", c.path);
    check((*st)->Type() == c.type, "entity type", c.path);
    check((*st)->Size() == c.size, "size", c.path);
    std::string acl;
    tarselstat::BufferWriter w(acl);
    check((*st)->ACL()->Marshal(w).ok() && acl.size() > 6, "ACL marshal", c.path);
    const bool tail = acl.ends_with(",15") || acl.ends_with(",7");
    check(tail && acl.substr(4, 2) == "O:", "security text", acl.size() > 4 ? acl.substr(4) : acl);
    const uint32_t attrs = pfs->MDAttr(**st);
    check(((attrs & FILE_ATTRIBUTE_READONLY) != 0) == (c.mode == 0x124), "attribute word", c.path);
    auto allowed = pfs->CheckReparsePointAllowed(c.path);
    check(allowed.ok() && *allowed, "reparse check", c.path);
  }

  auto deepDir = pfs->OpenDir(deep);
  check(deepDir.ok(), "OpenDir of a folder past 260 characters");
  if (deepDir.ok()) {
    auto l = (*deepDir)->ReadDir();
    check(l.ok() && l->Len() == 1, "ReadDir of a folder past 260 characters");
    if (l.ok() && l->Len() == 1) check(l->At(0)->Stat().ok(), "Stat of an entry past 260 characters");
  }
  const fs::Inode id = wfs->GetInodeHelper(true, false)->GetInodeInfo(deepFile);
  check(id.Low() != 0, "NTFS identifier past 260 characters");
  check(wfs->GetInodeHelper(false, false)->GetInodeInfo(deepFile) == fs::Inode(0, 0), "plain helper");
  {
    // A file another program holds open without sharing keeps its identifier: the query only reads
    // attributes, which no sharing mode withholds.
    const std::string held = root + "\\a.txt";
    const fs::Inode before = wfs->GetInodeHelper(true, false)->GetInodeInfo(held);
    HANDLE h = ::CreateFileW(winapi::Widen(longPath(held)).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                             OPEN_EXISTING, 0, nullptr);
    check(h != INVALID_HANDLE_VALUE, "hold a.txt without sharing");
    const fs::Inode during = wfs->GetInodeHelper(true, false)->GetInodeInfo(held);
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    check(before.Low() != 0 && during == before, "identifier of a file held open without sharing",
          std::to_string(before.Low()) + " then " + std::to_string(during.Low()));
  }

  // Every call of the file system reaches the odd names themselves: the listing, stat records with their
  // security text, the reparse check, the identifier and the listing of a folder named "dir.".
  auto oddDir = pfs->OpenDir(odd);
  auto oddList = oddDir.ok() ? (*oddDir)->ReadDir() : base::Result<fs::DirEntryList>(oddDir.error());
  check(oddList.ok() && oddList->Len() == 5, "ReadDir lists the odd names");
  for (size_t i = 0; oddList.ok() && i < oddList->Len(); i++) {
    const auto& e = oddList->At(i);
    const bool known = std::find(std::begin(oddNames), std::end(oddNames), e->Name()) != std::end(oddNames);
    check(known, "odd name", e->Name());
    check(e->Path() == odd + "\\" + e->Name(), "odd entry path", e->Path());
    auto st = e->Stat();
    check(st.ok(), "Stat of an odd name", e->Name() + (st.ok() ? "" : ": " + st.error().message()));
    if (st.ok() && e->Name() != "dir.") {
      check((*st)->Mode() == 0x1B6 && (*st)->Size() == static_cast<int64_t>(e->Name().size()), "odd file read",
            e->Name());
    }
    auto allowed = pfs->CheckReparsePointAllowed(e->Path());
    check(allowed.ok() && *allowed, "reparse check of an odd name", e->Name());
    check(wfs->GetInodeHelper(true, false)->GetInodeInfo(e->Path()).Low() != 0, "identifier of an odd name",
          e->Name());
  }
  auto dotDir = pfs->OpenDir(odd + "\\dir.");
  auto dotList = dotDir.ok() ? (*dotDir)->ReadDir() : base::Result<fs::DirEntryList>(dotDir.error());
  check(dotList.ok() && dotList->Len() == 1 && dotList->At(0)->Name() == "inner.txt" && dotList->At(0)->Stat().ok(),
        "listing and entries of a folder whose name ends in a dot");
  // The prefix turns the system's resolution of "." and ".." and of '/' off: they are resolved before it.
  auto viaDots = wfs->Lstat(odd + "/dir./.\\..\\name.");
  check(viaDots.ok() && (*viaDots)->Name() == "name." && (*viaDots)->Size() == 5, "Lstat through . and ..");

  auto empty = pfs->OpenDir(root + "\\empty");
  check(empty.ok() && (*empty)->ReadDir().ok() && (*empty)->ReadDir()->Len() == 0, "empty folder");

  for (const std::string& missing : {root + "\\missing", root + "\\missing\\below", std::string()}) {
    auto st = wfs->Lstat(missing);
    check(!st.ok() && !wfs->IsExist(st.error()), "missing entry is not found", missing);
  }
  auto missingDir = wfs->OpenDir(root + "\\missing");
  check(!missingDir.ok() && !wfs->IsExist(missingDir.error()), "missing folder is not found, not empty");
  auto rootCheck = wfs->CheckReparsePointAllowed("C:\\");
  check(!rootCheck.ok(), "reparse check of a volume root fails");
  auto nul = wfs->Lstat("NUL");
  if (nul.ok()) check((*nul)->Mode() == 0x042001B6, "NUL device mode");
  check(wfs->SetStat(root, **wfs->Lstat(root + "\\a.txt")).message() == "Set stat not implemented", "SetStat");

  // Each stat record holds the text of its own descriptor, in turns among entries with different ones (so
  // none took another's); an entry seen again, and a twin of a.txt with the same descriptor, share the text.
  check(makeFile(root + "\\twin.txt", "twin"), "create twin.txt");
  std::vector<const winfs::WinACL*> texts;
  std::vector<fs::StatPtr> held;  // keeps the texts, so that no address is used twice
  for (const char* name : {"a.txt", "empty", "ro.txt", "twin.txt", "ro.txt", "empty"}) {
    const std::string path = root + "\\" + name;
    auto st = wfs->Lstat(path);
    auto own = winapi::GetNamedSecurityDescriptor(path);
    auto want = own.ok() ? own->Encode() : base::Result<std::string>(own.error());
    const auto* acl = st.ok() ? std::any_cast<const winfs::WinACL*>((*st)->ACL()->Sys()) : nullptr;
    check(acl != nullptr && want.ok() && acl->StrSecDesc == *want, "security text of its own descriptor", name);
    if (!st.ok()) break;
    held.push_back(*st);
    texts.push_back(acl);
  }
  if (texts.size() == 6) {
    check(texts[0]->StrSecDesc != texts[1]->StrSecDesc && texts[0]->StrSecDesc != texts[2]->StrSecDesc &&
              texts[1]->StrSecDesc != texts[2]->StrSecDesc,
          "a file, a read-only file and a folder have different texts");
    check(texts[2] == texts[4] && texts[1] == texts[5], "an entry seen again shares its text");
    if (texts[3]->StrSecDesc == texts[0]->StrSecDesc) check(texts[3] == texts[0], "twins share one text");
  }

  auto sd = winapi::GetNamedSecurityDescriptor(root + "\\a.txt");
  check(sd.ok() && sd->IsValid() && sd->IsSelfRelative().value_or(false), "security descriptor");
  if (sd.ok()) {
    check(sd->ToBuffer().ok() && sd->ToBuffer()->size() == sd->Len(), "ToBuffer");
    check(sd->Dacl().ok() && sd->Dacl()->Present, "DACL present");
    check(sd->Free().ok(), "Free");
  }
  // A size no heap can give, refused at once (Wine searches its address space for a mere 64 TiB).
  auto big = winapi::LocalAlloc(0, 18446744073709547519ull);
  check(!big.ok() && big.error().message() == "WinError: Unable to allocate memory of 18446744073709547519 size",
        "LocalAlloc failure text");

  removeTree(winapi::Widen(longPath(root)));
  check(::GetFileAttributesW(winapi::Widen(root).c_str()) == INVALID_FILE_ATTRIBUTES, "tree removed", root);
  std::printf("%s: %d failure(s)\n", failures ? "FAILED" : "ok", failures);
  return failures ? 1 : 0;
}
