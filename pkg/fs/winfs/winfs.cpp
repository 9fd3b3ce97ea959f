#include "pkg/fs/winfs/winfs.h"

namespace quillon::winfs {

base::Error WinFS::SetStat(const std::string&, const tarselstat::Stat&) const {
  return base::Error(base::ErrorKind::kUnsupported, kSetStatUnsupported);
}

std::shared_ptr<WinFS> NewWinFS() { return std::make_shared<WinFS>(); }

}  // namespace quillon::winfs
