// The full directory scan: one sorted merge of a folder's disk listing with its state-map listing.
#include <algorithm>
#include <functional>
#include <optional>
#include <utility>

#include "logger/level/level.h"
#include "pkg/fs/dircloser.h"
#include "pkg/scanner/scan/pathutil.h"
#include "pkg/scanner/scan/walker_internal.h"

namespace quillon::scan {

namespace tk = telemetry::key;

base::Error walkerImpl::fullScanDir(workItem item) {
  fs::DirCloser dir(item.dir);
  auto listing = dir->ReadDir();
  if (!listing.ok()) {
    level::Error("scan", "Error in readDir", "error", listing.error());
    sendStat(tk::FolderMissed, 1);
    if (!fs->IsExist(listing.error())) fileSetDirStands();
    return {};
  }
  fs::DirEntryList& entries = listing.value();
  sendStat(tk::FolderScanned, 1);
  sendStat(tk::MaxWidth, static_cast<int64_t>(entries.Len()));
  if (!areEntriesSorted(entries)) entries.Sort();

  auto smapDir = stateMap->ReadDir(item.serverPath);
  if (!smapDir.Err.ok()) {
    level::Error("scan", "Unable to do ReadDir from smap", "Path", item.serverPath, "error", smapDir.Err);
    return smapDir.Err;
  }
  smap::Iterator& iter = *smapDir.Iter;

  const int childLevel = item.level + 1;
  int64_t maxMtime = 0;
  // Every file of this folder is tested against the same parent folder: the filter is asked once.
  std::optional<bool> parentAllowed;
  std::string serverPath;
  auto sortsBefore = [&serverPath](const smap::Entry& e) { return e.Path < serverPath; };

  // The listing of a folder that went with the whole file set reads empty: before this folder's first
  // deletion the walk makes sure that the file-set folder still stands, which the listing read before
  // this then pictures.
  bool groundChecked = false;
  auto deleteWhile = [&](const std::function<bool(const smap::Entry&)>& eligible) -> base::Error {
    if (!groundChecked) {
      auto next = iter.Peek();
      if (!next.ok()) return next.error();
      if (!next->has_value() || !eligible(**next)) return {};
      groundChecked = true;
      if (!fileSetDirStands()) return scanAborted();
    }
    return issueDeletions(iter, eligible);
  };

  // A record whose entry exists but cannot be examined must survive: first report what sorts before it (a
  // pending vanished sibling would otherwise sit in front of it), then consume its own record silently.
  auto keepRecord = [&]() -> base::Error {
    if (auto err = deleteWhile(sortsBefore); !err.ok()) return err;
    if (auto err = popInaccessibleChild(iter, serverPath); !err.ok()) {
      level::Error("scan", "Failed to adjust Smap Iterator", "error", err);
      return err;
    }
    return {};
  };

  for (const fs::DirEntryPtr& entry : entries.Entries()) {
    serverPath = joinServerPath(item.serverPath, entry->Name());
    const std::string diskPath = entry->Path();

    // The listing answers for most entries; only the rest cost the check, which the entry makes relative to
    // its folder where it can, so a folder deeper than any path the system takes is still checked.
    auto allowedR = entry->ListingShowsNoReparsePoint() ? base::Result<bool>(true)
                                                        : entry->CheckReparsePointAllowed(*fs);
    if (!allowedR.ok()) {
      level::Error("scan", "Failed to check Reparse point", "error", allowedR.error());
      if (fs->IsExist(allowedR.error())) {
        if (auto err = keepRecord(); !err.ok()) return err;
      }
      sendStat(tk::FileMissed, 1);
      continue;
    }
    const bool allowed = *allowedR;
    const fs::EntryMode mode = entry->Mode();
    const bool isDirEntry = fs::IsDirMode(mode);
    const bool eligible = allowed && isEligibleIn(mode, serverPath, &parentAllowed);
    if (!eligible) {
      if (!isDirEntry) {
        sendStat(tk::FileScanned, 1);
        sendStat(tk::MaxDepth, childLevel);
        if (allowed) sendStat(tk::FileIneligible, 1);
      } else if (allowed) {
        sendStat(tk::FolderIneligible, 1);
      }
      if (!allowed) {
        sendStat(tk::ReparsePointFiltered, 1);
        level::Info("scan", "Found Reparse point. Skipping...", "File", diskPath);
      }
      continue;
    }

    if (auto err = deleteWhile(sortsBefore); !err.ok()) return err;

    auto st = entry->Stat();
    if (!st.ok()) {
      level::Error("scan", "Unable to stat path", "Path", serverPath, "error", st.error());
      if (fs->IsExist(st.error())) {
        if (auto err = keepRecord(); !err.ok()) return err;
      }
      sendStat(tk::FileMissed, 1);
      continue;
    }
    const fs::StatPtr& stat = *st;

    auto acl = calculateACL(*stat);
    if (!acl.ok()) {
      level::Error("scan", "Unable to calculate checksum", "Path", serverPath, "error", acl.error());
      return acl.error();
    }
    maxMtime = std::max(maxMtime, base::UnixSeconds(stat->ModTime()));

    const fs::Inode ino = inoHelper->GetInodeInfo(diskPath);
    if (isInodeProcessed(ino, serverPath)) {
      // Handled at this path already, from its journal record: its own record is current and must not be
      // swept as deleted.
      if (auto err = popInaccessibleChild(iter, serverPath); !err.ok()) {
        level::Error("scan", "Failed to adjust Smap Iterator", "error", err);
        return err;
      }
      continue;
    }

    folderRecord record;
    auto kind = compareWithSmap(iter, *stat, serverPath, acl->Sum, ino, &record);
    if (!kind.ok()) {
      level::Error("scan", "Unable to compare file with smap", "Path", serverPath, "error", kind.error());
      return kind.error();
    }
    const ChangeType ct = *kind;
    if (ct != ChangeType::NoChange && !emitChange(diskPath, serverPath, stat, ino, *acl, ct)) return scanAborted();
    if (ct == ChangeType::NoChange && record.found && !record.identified && (ino.Low() != 0 || ino.High() != 0) &&
        !emitIdentity(serverPath, stat, ino)) {
      return scanAborted();
    }
    proccessInode(ino, serverPath);

    descendOrCount(entry, stat, ct, serverPath, childLevel, record);

    if (aborted()) {
      level::Error("scan", "Received abort. Exiting processDir");
      return scanAborted();
    }
  }

  if (auto err = deleteWhile([](const smap::Entry&) { return true; }); !err.ok()) return err;

  if (!emitAgeUpdate(item, maxMtime)) return scanAborted();
  return {};
}

}  // namespace quillon::scan
