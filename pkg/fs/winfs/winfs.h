// WinFS: the platform file system. On Windows the real one (backup semantics, security descriptors as
// SDDL, NTFS/ReFS identifiers); on POSIX our stand-in with the same contracts (see winfs_posix.cpp).
#pragma once

#include <memory>
#include <string>

#include "pkg/fs/fs.h"
#include "pkg/fs/winfs/fileinfo.h"

namespace quillon::winfs {

// Stateless; one instance per process, used by every thread without locks.
class WinFS final : public fs::FileSystem {
 public:
  // Not allowed: a symbolic link or junction, a mount point, any reparse point but a deduplicated file.
  base::Result<bool> CheckReparsePointAllowed(const std::string& path) const override;
  fs::InodeHelperPtr GetInodeHelper(bool useUSN, bool isReFS) const override;
  bool IsExist(const base::Error& err) const override { return IsExistError(err); }
  // POSIX: the device and the file handle (whose generation tells a re-made folder from the one it
  // replaces), or the inode number where the file system has no handles. Windows: the volume serial number
  // and the file identifier, whose sequence number does the same.
  base::Result<fs::EntryIdentity> Identity(const std::string& path) const override;
  // Fresh information for path plus its security text; kNotFound for a missing path.
  base::Result<fs::StatPtr> Lstat(const std::string& path) const override;
  uint32_t MDAttr(const tarselstat::Stat& st) const override { return MDAttrOf(st); }
  base::Result<fs::DirPtr> OpenDir(const std::string& path) const override;
  // Always fails (kUnsupported, "Set stat not implemented").
  base::Error SetStat(const std::string& path, const tarselstat::Stat& st) const override;
};

std::shared_ptr<WinFS> NewWinFS();

// What a file-set folder stands for, so that a state map can tell whether it is handed the file set it
// pictures. Volume names the volume the folder lies on (Windows: its serial number, which a snapshot of the
// volume shares; POSIX: the file system's f_fsid). Folder names the folder itself within that volume where
// the folder is not the volume's root by definition (POSIX: its inode number); empty on Windows, where the
// file-set folder is a new snapshot of the same volume each time. The system's error when fsetDir cannot be
// examined.
struct FileSetIdentity {
  std::string Volume;
  std::string Folder;
};
base::Result<FileSetIdentity> IdentifyFileSet(const std::string& fsetDir);

// The stat record of path from its file information: entity type, security text (the descriptor read from
// path), system mode. Fails when the descriptor cannot be read or the information is empty.
base::Result<fs::StatPtr> FromWinStat(const std::string& path, const FileInformation& info);

}  // namespace quillon::winfs
