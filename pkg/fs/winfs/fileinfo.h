// The Windows file system's records and the derivations that need no system call: mode word, system mode
// and entity type from the attribute word and reparse tag, the ACL bytes, and file-identifier assembly.
// Portable, so that they are tested on every platform.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/text.h"
#include "pkg/fs/fs.h"
#include "pkg/tarselstat/tarselstat.h"
#include "pkg/winapi/winapi.h"

namespace quillon::winfs {

// FILE_ATTRIBUTE_* and IO_REPARSE_TAG_* values used here (camel case: the upper-case names are macros).
inline constexpr uint32_t FileAttributeReadonly = 0x1;
inline constexpr uint32_t FileAttributeHidden = 0x2;
inline constexpr uint32_t FileAttributeDirectory = 0x10;
inline constexpr uint32_t FileAttributeArchive = 0x20;
inline constexpr uint32_t FileAttributeReparsePoint = 0x400;
inline constexpr uint32_t IoReparseTagSymlink = 0xA000000C;
inline constexpr uint32_t IoReparseTagMountPoint = 0xA0000003;
inline constexpr uint32_t IoReparseTagDedup = 0x80000013;

// The native record of a stat record: the layout of WIN32_FILE_ATTRIBUTE_DATA, times as FILETIME ticks
// (100 ns since 1601-01-01 UTC).
struct FileAttributeData {
  uint32_t FileAttributes = 0;
  int64_t CreationTime = 0;
  int64_t LastAccessTime = 0;
  int64_t LastWriteTime = 0;
  uint32_t FileSizeHigh = 0;
  uint32_t FileSizeLow = 0;
};

// What the system reports about one entry without opening it. An empty information (HasData false) is
// what the journal reader holds for an entry it cannot resolve: mode 0, size 0, no native record.
struct FileInformation {
  std::string Filename;
  FileAttributeData Data;
  uint32_t ReparseTag = 0;  // only when the reparse-point attribute is set and it came from a search
  uint32_t FileType = 0;
  bool HasData = true;

  static FileInformation Empty(std::string name) {
    FileInformation fi;
    fi.Filename = std::move(name);
    fi.HasData = false;
    return fi;
  }

  bool IsDir() const { return fs::IsDirMode(Mode()); }
  base::TimePoint ModTime() const;
  fs::EntryMode Mode() const;
  const std::string& Name() const { return Filename; }
  int64_t Size() const;
  tarselstat::NativeRecord Sys() const;
};

// True for the reserved device name NUL in any letter case.
bool IsNulDevice(std::string_view name);
// The mode word of a file name, attribute word and reparse tag.
fs::EntryMode ModeFromAttributes(std::string_view name, uint32_t attributes, uint32_t reparseTag);
// POSIX st_mode of an entry from its attribute word and mode word.
uint32_t sysModeFromWindowsAttributes(uint32_t attributes, fs::EntryMode mode);
int getEntityType(fs::EntryMode mode);

// NTFS: the 64-bit file index from the two halves of BY_HANDLE_FILE_INFORMATION, HighBytes 0.
fs::Inode NtfsInode(uint32_t fileIndexHigh, uint32_t fileIndexLow);
// ReFS: the 128-bit identifier of FILE_ID_INFO (bytes as the system lays them out) as two little-endian
// signed halves.
fs::Inode RefsInode(const std::array<uint8_t, 16>& fileId);

// The helper of a scan without the journal: (0, 0) for every path.
class inodeHelper final : public fs::InodeHelper {
 public:
  fs::Inode GetInodeInfo(const std::string&) const override { return {}; }
};

// The encoded security descriptor of an entry: SDDL text, a comma, the SecInfo bits in decimal.
class WinACL final : public tarselstat::ACL {
 public:
  explicit WinACL(std::string strSecDesc) : StrSecDesc(std::move(strSecDesc)) {}
  // Length as unsigned 32-bit little-endian, then the text bytes.
  base::Error Marshal(tarselstat::Writer& out) const override;
  tarselstat::NativeRecord Sys() const override { return this; }

  const std::string StrSecDesc;
};

// The stat record of the Windows file system.
class WinStat final : public tarselstat::Stat {
 public:
  WinStat(FileInformation fileInfo, std::string path, uint32_t sysMode, int entityType,
          std::shared_ptr<const WinACL> acl)
      : FileInfo(std::move(fileInfo)), Path(std::move(path)), SysMode(sysMode), EntityType(entityType),
        winACL(std::move(acl)) {}

  std::shared_ptr<const tarselstat::ACL> ACL() const override { return winACL; }
  bool IsDir() const override { return FileInfo.IsDir(); }
  base::TimePoint ModTime() const override { return FileInfo.ModTime(); }
  fs::EntryMode Mode() const override { return FileInfo.Mode(); }
  const std::string& Name() const override { return FileInfo.Name(); }
  int64_t Size() const override { return FileInfo.Size(); }
  tarselstat::NativeRecord Sys() const override { return FileInfo.Sys(); }
  uint32_t SystemMode() const override { return SysMode; }
  int Type() const override { return EntityType; }

  const FileInformation FileInfo;
  const std::string Path;
  const uint32_t SysMode;
  const int EntityType;
  const std::shared_ptr<const WinACL> winACL;
};

// The attribute word of a stat record's FileAttributeData; 0 for a record of another file system.
uint32_t MDAttrOf(const tarselstat::Stat& st);

// False only for the not-found kinds.
inline bool IsExistError(const base::Error& err) { return !err.IsNotFound(); }

using winapi::LongPath;

// The error text of SetStat.
inline constexpr const char* kSetStatUnsupported = "Set stat not implemented";

}  // namespace quillon::winfs
