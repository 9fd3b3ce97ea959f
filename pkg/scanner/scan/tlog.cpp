// Replay of the transaction log an interrupted earlier run left behind.
#include <utility>

#include "logger/level/level.h"
#include "pkg/scanner/scan/smapstat.h"
#include "pkg/scanner/scan/walker_internal.h"

namespace quillon::scan {

namespace tk = telemetry::key;

// Turns the records left in the state map's log into result items, on a thread of its own. The
// caller gets the queue back at once and reads it while replayTLog fills it. For each record,
// processTLogEntry compares what the log says with what now stands on disk and pushes one item, or
// returns an error. This can be started once per walker.
base::Result<ResultQueuePtr> walkerImpl::ProcessTLog() {
  if (tlogStarted.exchange(true)) return base::Error::Invalid("the T-Log replay was already started");
  // What the replay finds gone is a deletion only while the file-set folder stands; the walk's start,
  // not the replay's, says that a folder missing from the start cannot be scanned (a look at the folder
  // later notes the first one it finds).
  sameFileSetDir().IgnoreError();
  auto it = stateMap->ReadTLog();
  if (!it.Err.ok()) {
    level::Error("scan", "Could not get TLog Iterator", "error", it.Err);
    return it.Err;
  }
  tlogTask = std::thread([this, iter = std::move(it.Iter)]() mutable { replayTLog(std::move(iter)); });
  return tlogCh;
}

void walkerImpl::replayTLog(std::unique_ptr<smap::Iterator> it) {
  for (;;) {
    auto next = it->Next();
    if (!next.ok()) {
      level::Error("scan", "Error getting next item from TLog", "error", next.error());
      AbortWalk("Error getting next item from TLog");
      break;
    }
    if (!next->has_value()) break;
    const smap::Entry& entry = **next;
    // An empty server path is the file set's root, which usnWalk reports itself.
    if (entry.Path.empty()) continue;
    if (auto err = processTLogEntry(entry); !err.ok()) {
      level::Error("scan", "Error processing TLog entry", "error", err);
      sendStat(tk::FileMissed, 1);
      continue;
    }
    if (aborted()) {
      level::Error("scan", "Received abort. Exiting ProcessTLog");
      break;
    }
  }
  // Reached from every way out of the loop, so a reader of the queue sees an end after an error or
  // abort too.
  tlogCh->Close();
}

base::Error walkerImpl::processTLogEntry(const smap::Entry& entry) {
  const std::string diskPath = diskPathOf(entry.Path);
  ResultItem ri;
  auto st = fs->Lstat(diskPath);
  if (!st.ok()) {
    // IsExist on the error separates a path that is there but unreadable, which counts as missed,
    // from one that is gone, which becomes a deletion.
    if (fs->IsExist(st.error())) {
      level::Error("scan", "Failed to get Tarsel stat", "error", st.error());
      return st.error();
    }
    if (!fileSetDirStands()) return scanAborted();
    // With nothing on disk to describe, the stat comes from the log record; the ACL fields stay
    // unset.
    ri.Stat = std::make_shared<SMapStat>(entry);
    ri.ChangeType = ChangeType::Deleted;
  } else {
    auto allowed = fs->CheckReparsePointAllowed(diskPath);
    if (!allowed.ok()) {
      level::Error("scan", "Failed to check Reparse point", "error", allowed.error());
      return allowed.error();
    }
    const fs::StatPtr& stat = *st;
    // An entry still on disk but now filtered out goes out as Deleted, carrying its current disk
    // stat.
    if (*allowed && isEligible(stat->Mode(), entry.Path)) {
      ri.ChangeType = getChangeTypeTLog(entry, *stat);
    } else {
      level::Info("scan", "Following TLog path got filtered", "path", entry.Path);
      ri.ChangeType = ChangeType::Deleted;
    }
    auto acl = calculateACL(*stat);
    if (!acl.ok()) {
      AbortWalk("Error calculating ACL for TLog entry");
      return acl.error();
    }
    ri.Stat = stat;
    if (ri.ChangeType != ChangeType::Deleted) ri.MDAttr = fs->MDAttr(*stat);
    ri.ACL = acl->ACL;
    ri.ACLSum = acl->Sum;
  }
  if (!ri.Stat->IsDir()) {
    addFileStats(ri.ChangeType, *ri.Stat, entry.Path);
  } else {
    addFolderStats(ri.ChangeType);
  }
  ri.DiskPath = diskPath;
  ri.ServerPath = entry.Path;
  // The identity is the one logged, even if another file has since taken the path.
  ri.Ino = fs::Inode(entry.INo, entry.INoHigh);
  ri.Age = entry.Age;
  if (!tlogCh->Push(std::move(ri))) return scanAborted();
  return {};
}

}  // namespace quillon::scan
