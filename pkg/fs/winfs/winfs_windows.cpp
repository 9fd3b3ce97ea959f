// The Windows file system: directory searches for listings, attribute queries and backup-semantics handles
// for stat records and identifiers. Every path reaches the system through LongPath, in the \\?\ form that
// the system takes as it is: an entry whose disk path is 260 characters or longer, whose name ends in a dot
// or a space, or whose name is a device name ("con", "aux.txt") is read like any other instead of being
// missed. Paths handed out and stored keep their plain form; the prefix exists only in the calls.
#include <windows.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "logger/level/level.h"
#include "base/paths.h"
#include "pkg/fs/winfs/winfs.h"
#include "pkg/winapi/winhandle_windows.h"

namespace quillon::winfs {

namespace {

namespace wp = base::winpath;
using winapi::FindHandle;
using winapi::Handle;

std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out = dir;
  if (out.back() != '\\' && out.back() != '/') out += '\\';
  out += name;
  return out;
}

int64_t fileTimeTicks(const FILETIME& ft) {
  return static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}

FileInformation fromFindData(std::string name, const WIN32_FIND_DATAW& fd) {
  FileInformation fi;
  fi.Filename = std::move(name);
  fi.Data.FileAttributes = fd.dwFileAttributes;
  fi.Data.CreationTime = fileTimeTicks(fd.ftCreationTime);
  fi.Data.LastAccessTime = fileTimeTicks(fd.ftLastAccessTime);
  fi.Data.LastWriteTime = fileTimeTicks(fd.ftLastWriteTime);
  fi.Data.FileSizeHigh = fd.nFileSizeHigh;
  fi.Data.FileSizeLow = fd.nFileSizeLow;
  if (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) fi.ReparseTag = fd.dwReserved0;
  return fi;
}

// A search for exactly the path (no wildcard): the one query that reports reparse tags.
base::Result<WIN32_FIND_DATAW> findExact(const std::string& path) {
  WIN32_FIND_DATAW fd;
  FindHandle h(::FindFirstFileW(winapi::Widen(LongPath(path)).c_str(), &fd));
  if (!h.valid()) return winapi::LastError("find " + path);
  if (auto err = h.Close("find " + path); !err.ok()) return err;
  return fd;
}

// The file information of a path, as Lstat and dirEntry.Stat need it.
base::Result<FileInformation> fileInfoOfPath(const std::string& path) {
  if (path.empty()) return winapi::Win32Error(ERROR_PATH_NOT_FOUND, "empty path");
  std::string name = wp::Base(path);
  if (IsNulDevice(name)) {
    FileInformation fi;
    fi.Filename = std::move(name);
    return fi;
  }
  WIN32_FILE_ATTRIBUTE_DATA ad;
  if (::GetFileAttributesExW(winapi::Widen(LongPath(path)).c_str(), GetFileExInfoStandard, &ad)) {
    if ((ad.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
      FileInformation fi;
      fi.Filename = std::move(name);
      fi.Data = {ad.dwFileAttributes,         fileTimeTicks(ad.ftCreationTime), fileTimeTicks(ad.ftLastAccessTime),
                 fileTimeTicks(ad.ftLastWriteTime), ad.nFileSizeHigh,              ad.nFileSizeLow};
      return fi;
    }
  } else if (::GetLastError() == ERROR_INVALID_NAME) {
    return winapi::LastError("attributes of " + path);
  }
  // A reparse point (its tag comes only from a search) or any other failure: search for the path.
  auto fd = findExact(path);
  if (!fd.ok()) return fd.error();
  return fromFindData(std::move(name), *fd);
}

base::Result<fs::StatPtr> statPath(const std::string& path) {
  auto fi = fileInfoOfPath(path);
  if (!fi.ok()) return fi.error();
  return FromWinStat(path, *fi);
}

base::Result<fs::DirPtr> openDirPath(const std::string& path);

class dirEntry final : public fs::DirEntry {
 public:
  dirEntry(std::string parent, FileInformation info) : parent_(std::move(parent)), fileInfo(std::move(info)) {}

  fs::EntryMode Mode() const override { return fileInfo.Mode(); }
  const std::string& Name() const override { return fileInfo.Name(); }
  base::Result<fs::DirPtr> OpenDir() const override { return openDirPath(Path()); }
  std::string Path() const override { return joinPath(parent_, fileInfo.Name()); }
  base::Result<fs::StatPtr> Stat() const override { return statPath(Path()); }
  // The search data carries the same attribute word that CheckReparsePointAllowed reads.
  bool ListingShowsNoReparsePoint() const override {
    return (fileInfo.Data.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
  }
  tarselstat::NativeRecord Sys() const override { return fileInfo.Sys(); }

 private:
  // The parent's path rather than the parent object: an entry outlives the search handle it came from.
  const std::string parent_;
  const FileInformation fileInfo;
};

class dirObject final : public fs::Dir {
 public:
  // fd is invalid for a folder without any entry (a volume root has no "." and "..").
  dirObject(std::string path, FindHandle fd, const WIN32_FIND_DATAW& first)
      : path_(std::move(path)), fd_(std::move(fd)), first_(first), hasFirst_(fd_.valid()) {}

  base::Error Close() override {
    if (closed_) return base::Error::Closed("directory already closed: " + path_);
    closed_ = true;
    return fd_.Close("close " + path_);
  }

  std::string Path() const override { return path_; }

  base::Result<fs::DirEntryList> ReadDir() override {
    if (closed_) return base::Error::Closed("directory already closed: " + path_);
    std::vector<fs::DirEntryPtr> entries;
    if (!hasFirst_) return fs::DirEntryList(std::move(entries));
    WIN32_FIND_DATAW fd = first_;
    hasFirst_ = false;
    for (;;) {
      const std::wstring_view wname(fd.cFileName);
      if (wname != L"." && wname != L"..") {
        std::string name;
        if (winapi::NarrowExact(wname, name)) {
          entries.push_back(std::make_shared<dirEntry>(path_, fromFindData(std::move(name), fd)));
        } else {
          // An unpaired surrogate has no UTF-8 form; a replacement character would name another file.
          level::Warn("scan", "Skipping entry whose name cannot be a server path", "Path", path_);
        }
      }
      if (!::FindNextFileW(fd_.get(), &fd)) {
        const DWORD err = ::GetLastError();
        if (err == ERROR_NO_MORE_FILES) break;
        return winapi::Win32Error(err, "read directory " + path_);
      }
    }
    return fs::DirEntryList(std::move(entries));
  }

 private:
  const std::string path_;
  FindHandle fd_;
  WIN32_FIND_DATAW first_;
  bool hasFirst_;
  bool closed_ = false;
};

base::Result<fs::DirPtr> openDirPath(const std::string& path) {
  const std::wstring pattern = winapi::Widen(LongPath(joinPath(path, "*")));
  WIN32_FIND_DATAW fd;
  std::memset(&fd, 0, sizeof fd);
  HANDLE h = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr,
                                FIND_FIRST_EX_LARGE_FETCH);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = ::GetLastError();
    if (err != ERROR_FILE_NOT_FOUND) return winapi::Win32Error(err, "open directory " + path);
    // Nothing matched: only a volume root has no "." and "..", so this is an empty folder, but only once the
    // folder is seen to exist. An empty listing of a missing folder would let the walker sweep its
    // children away as deleted.
    WIN32_FILE_ATTRIBUTE_DATA ad;
    if (!::GetFileAttributesExW(winapi::Widen(LongPath(path)).c_str(), GetFileExInfoStandard, &ad)) {
      return winapi::LastError("open directory " + path);
    }
    if ((ad.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      return winapi::Win32Error(ERROR_DIRECTORY, "open directory " + path);
    }
  }
  return fs::DirPtr(std::make_shared<dirObject>(path, FindHandle(h), fd));
}

// openFile: the entry itself, with backup semantics, for the identifier queries. Reading attributes is all
// they need, and no sharing mode withholds it: asking for read access would fail for a file another program
// holds open without read sharing, whose identifier would then flap between scans.
base::Result<Handle> openFile(const std::string& path) {
  HANDLE h = ::CreateFileW(winapi::Widen(LongPath(path)).c_str(), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return winapi::LastError("open " + path);
  return Handle(h);
}

void logIdFailure(const std::string& path, const base::Error& err) {
  level::Error("scan", "Unable to get file id for file.", "Path", path, "error", err);
}

class ntfsInodeHelper final : public fs::InodeHelper {
 public:
  fs::Inode GetInodeInfo(const std::string& path) const override {
    auto h = openFile(path);
    if (!h.ok()) return {};
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(h->get(), &info)) {
      const DWORD err = ::GetLastError();
      if (err != 0) logIdFailure(path, winapi::Win32Error(err, "GetFileInformationByHandle"));
      return {};
    }
    return NtfsInode(info.nFileIndexHigh, info.nFileIndexLow);
  }
};

class refsInodeHelper final : public fs::InodeHelper {
 public:
  fs::Inode GetInodeInfo(const std::string& path) const override {
    auto h = openFile(path);
    if (!h.ok()) return {};
    FILE_ID_INFO info;
    if (!::GetFileInformationByHandleEx(h->get(), FileIdInfo, &info, sizeof info)) {
      const DWORD err = ::GetLastError();
      if (err != 0) logIdFailure(path, winapi::Win32Error(err, "GetFileInformationByHandleEx"));
      return {};
    }
    std::array<uint8_t, 16> id;
    static_assert(sizeof info.FileId.Identifier == 16);
    std::memcpy(id.data(), info.FileId.Identifier, 16);
    return RefsInode(id);
  }
};

}  // namespace

base::Result<bool> WinFS::CheckReparsePointAllowed(const std::string& path) const {
  auto fd = findExact(path);
  if (!fd.ok()) return fd.error();
  if ((fd->dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && fd->dwReserved0 != IoReparseTagDedup) return false;
  return true;
}

fs::InodeHelperPtr WinFS::GetInodeHelper(bool useUSN, bool isReFS) const {
  if (!useUSN) return std::make_shared<const inodeHelper>();
  if (isReFS) return std::make_shared<const refsInodeHelper>();
  return std::make_shared<const ntfsInodeHelper>();
}

base::Result<fs::EntryIdentity> WinFS::Identity(const std::string& path) const {
  auto h = openFile(path);
  if (!h.ok()) return h.error();
  // The 128-bit identifier where the file system has one (ReFS); else the 64-bit index, whose upper 16
  // bits are the record's sequence number on NTFS.
  FILE_ID_INFO id;
  if (::GetFileInformationByHandleEx(h->get(), FileIdInfo, &id, sizeof id)) {
    std::array<uint8_t, 16> bytes;
    static_assert(sizeof id.FileId.Identifier == 16);
    std::memcpy(bytes.data(), id.FileId.Identifier, 16);
    return fs::EntryIdentity{id.VolumeSerialNumber, RefsInode(bytes)};
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(h->get(), &info)) return winapi::LastError("identify " + path);
  return fs::EntryIdentity{info.dwVolumeSerialNumber, NtfsInode(info.nFileIndexHigh, info.nFileIndexLow)};
}

base::Result<fs::StatPtr> WinFS::Lstat(const std::string& path) const { return statPath(path); }

base::Result<fs::DirPtr> WinFS::OpenDir(const std::string& path) const { return openDirPath(path); }

base::Result<FileSetIdentity> IdentifyFileSet(const std::string& fsetDir) {
  auto h = openFile(fsetDir);
  if (!h.ok()) return h.error();
  DWORD serial = 0;
  if (!::GetVolumeInformationByHandleW(h->get(), nullptr, 0, &serial, nullptr, nullptr, nullptr, 0)) {
    return winapi::LastError("volume information of " + fsetDir);
  }
  char volume[32];
  std::snprintf(volume, sizeof volume, "serial %04X-%04X", static_cast<unsigned>(serial >> 16),
                static_cast<unsigned>(serial & 0xFFFF));
  return FileSetIdentity{volume, ""};
}

}  // namespace quillon::winfs
