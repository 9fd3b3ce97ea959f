#include "pkg/fs/winfs/winfs.h"

#include <string>

#include "pkg/fs/winfs/aclcache.h"
#include "pkg/winapi/winapi.h"

namespace quillon::winfs {

base::Error WinFS::SetStat(const std::string&, const tarselstat::Stat&) const {
  return base::Error(base::ErrorKind::kUnsupported, kSetStatUnsupported);
}

std::shared_ptr<WinFS> NewWinFS() { return std::make_shared<WinFS>(); }

base::Result<fs::StatPtr> FromWinStat(const std::string& path, const FileInformation& info) {
  const fs::EntryMode mode = info.Mode();
  const int entityType = getEntityType(mode);
  auto sd = winapi::GetNamedSecurityDescriptor(path);
  if (!sd.ok()) return sd.error();
  // The text follows from the parts read and the descriptor's bytes: entries with the same ones share it.
  std::string key(4, '\0');
  for (size_t i = 0; i < 4; i++) key[i] = static_cast<char>((sd->SecInfo >> (8 * i)) & 0xFF);
  key += sd->Bytes();
  auto acl = SharedACL(key, [&] { return sd->Encode(); });
  if (!acl.ok()) return acl.error();  // the descriptor is released by its owner on the way out
  if (!info.HasData) return base::Error::Invalid("no file information for " + path);
  auto st = std::make_shared<WinStat>(info, path, sysModeFromWindowsAttributes(info.Data.FileAttributes, mode),
                                      entityType, std::move(acl).value());
  if (auto err = sd->Free(); !err.ok()) return err;
  return fs::StatPtr(std::move(st));
}

}  // namespace quillon::winfs
