/*
 * Turns one result of the walk into the record handed to the uploader. toUploadItem fills a local
 * Stat from the item, takes the change word from getChangeType and moves the Stat into the result.
 */
#include "scanner/cmd/quillon/convert.h"

#include "base/text.h"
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

UploadItem toUploadItem(const scan::ResultItem& item) {
  Stat st;
  // Without a stat record, time, folder flag, mode and size keep their defaults; the fields below
  // are still copied from the item.
  if (item.Stat) {
    const tarselstat::Stat& s = *item.Stat;
    st.MTime = base::UnixSeconds(s.ModTime());
    st.IsDir = s.IsDir();
    st.Mode = s.SystemMode();
    st.Size = s.Size();
  }
  st.MDAttr = item.MDAttr;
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

}  // namespace quillon::cmd
