// The smart scan: a folder stable for longer than the age threshold is not listed; only the child folders
// the state map knows are checked and descended.
#include <algorithm>
#include <utility>

#include "logger/level/level.h"
#include "pkg/fs/dircloser.h"
#include "pkg/scanner/scan/pathutil.h"
#include "pkg/scanner/scan/smapstat.h"
#include "pkg/scanner/scan/walker_internal.h"

namespace quillon::scan {

namespace tk = telemetry::key;

base::Result<bool> walkerImpl::checkForSmartScan(const workItem& item) {
  if (!params.SmartScan || params.ForceScan) return false;
  // A journal walk lists only folders that are new or replaced, whose old record says nothing of them.
  if (params.WalkType == walkTypeUSNWalk) return false;
  folderRecord e = item.record;
  if (!e.looked) {
    auto got = stateMap->Get(item.serverPath);
    if (!got.ok()) return got.error();
    e = got->has_value() ? folderRecord::Of(**got) : folderRecord::None();
  }
  if (!e.found) return false;
  const int64_t mtime = base::UnixSeconds(item.st->ModTime());
  const int64_t now = nowSeconds();
  return e.age >= mtime && now - std::max(e.age, mtime) >= params.AgeThreshold && e.isDir;
}

bool walkerImpl::willSmartScan(const workItem& item) {
  auto smart = checkForSmartScan(item);
  return smart.ok() && *smart;
}

base::Error walkerImpl::smartScanDir(workItem item) {
  // Never listed: the listing comes from the state map, so the folder is open only when it was opened
  // before the smart scan was chosen.
  const std::string folderPath = item.dir ? item.dir->Path() : item.entry->Path();
  const fs::DirCloser dir(std::move(item.dir));

  std::vector<fs::DirEntryPtr> children;
  if (auto err = smapListChildDirs(folderPath, item.serverPath, children); !err.ok()) {
    level::Error("scan", "Error in readDir from smap", "error", err);
    return err;
  }
  sendStat(tk::FolderSmartScanned, 1);
  sendStat(tk::MaxWidth, static_cast<int64_t>(children.size()));

  const int childLevel = item.level + 1;
  int64_t maxMtime = 0;
  for (const fs::DirEntryPtr& child : children) {
    const std::string serverPath = joinServerPath(item.serverPath, child->Name());
    const std::string diskPath = diskPathOf(serverPath);

    auto allowed = fs->CheckReparsePointAllowed(diskPath);
    if (!allowed.ok()) {
      level::Error("scan", "Failed to check Reparse point", "error", allowed.error());
      sendStat(tk::FileMissed, 1);
      continue;
    }
    if (!*allowed) {
      sendStat(tk::ReparsePointFiltered, 1);
      level::Info("scan", "Found Reparse point. Skipping...", "File", diskPath);
      continue;
    }
    auto st = child->Stat();
    if (!st.ok()) {
      level::Error("scan", "Unable to stat path", "Path", serverPath, "error", st.error());
      sendStat(tk::FileMissed, 1);
      continue;
    }
    const fs::StatPtr& stat = *st;
    maxMtime = std::max(maxMtime, base::UnixSeconds(stat->ModTime()));

    auto acl = calculateACL(*stat);
    if (!acl.ok()) {
      level::Error("scan", "Unable to calculate checksum", "Path", serverPath, "error", acl.error());
      sendStat(tk::FileMissed, 1);
      continue;
    }
    // smapListChildDirs hands out only its own entries, which carry the stored record.
    const smap::Entry& stored = static_cast<const dirEntry&>(*child).smapEntry;
    const fs::Inode ino = inoHelper->GetInodeInfo(diskPath);
    const ChangeType ct = checkForModification(stored, *stat, acl->Sum, ino);
    if (ct != ChangeType::NoChange && !emitChange(diskPath, serverPath, stat, ino, *acl, ct)) return scanAborted();
    if (!descendOrCount(child, stat, ct, serverPath, childLevel, folderRecord::Of(stored))) continue;
    if (aborted()) {
      level::Error("scan", "Received abort. Exiting processDir");
      return scanAborted();
    }
  }

  if (!emitAgeUpdate(item, maxMtime)) return scanAborted();
  return {};
}

}  // namespace quillon::scan
