#include "scanner/cmd/quillon/convert.h"

#include "pkg/base/text.h"
#include "scanner/cmd/quillon/base64.h"

namespace quillon::cmd {

std::string_view getChangeType(scan::ChangeType t) {
  switch (t) {
    case scan::ChangeType::Added: return ChangeTypeWord::Added;
    case scan::ChangeType::Modified: return ChangeTypeWord::Modified;
    case scan::ChangeType::Deleted: return ChangeTypeWord::Deleted;
    case scan::ChangeType::CrossRename: return ChangeTypeWord::CrossRename;
    default: return ChangeTypeWord::Unknown;
  }
}

UploadItem toUploadItem(const scan::ResultItem& item, const fs::FileSystem& fileSystem) {
  Stat st;
  if (item.Stat) {
    const tarselstat::Stat& s = *item.Stat;
    st.MDAttr = item.ChangeType == scan::ChangeType::Deleted ? 0 : fileSystem.MDAttr(s);
    st.MTime = base::UnixSeconds(s.ModTime());
    st.IsDir = s.IsDir();
    st.Mode = s.SystemMode();
    st.Size = s.Size();
  }
  st.Ino = item.Ino.Low();
  st.InoHigh = item.Ino.High();
  st.ACLSum = encodeByte(item.ACLSum);
  st.ACL = encodeByte(item.ACL);

  UploadItem out;
  out.ServerPath = item.ServerPath;
  out.DiskPath = item.DiskPath;
  out.ChangeType = std::string(getChangeType(item.ChangeType));
  out.Stat = std::move(st);
  return out;
}

smap::Entry toTlogEntry(const fs::FileSystem& fileSystem, const scan::ResultItem& item) {
  smap::Entry e;
  e.Path = item.ServerPath;
  e.Age = item.Age;
  if (item.ChangeType == scan::ChangeType::AgeUpdation) {
    e.IsDir = item.Stat && item.Stat->IsDir();
    return e;
  }
  if (item.Stat) {
    const tarselstat::Stat& s = *item.Stat;
    e.IsDir = s.IsDir();
    e.MTime = base::UnixSeconds(s.ModTime());
    e.Size = s.Size();
    e.Mode = s.SystemMode();
    e.Mdattr = item.ChangeType == scan::ChangeType::Deleted ? 0 : fileSystem.MDAttr(s);
  }
  e.INo = item.Ino.Low();
  e.INoHigh = item.Ino.High();
  e.ChType = static_cast<int32_t>(item.ChangeType);
  e.ACLSum = item.ACLSum;
  return e;
}

}  // namespace quillon::cmd
