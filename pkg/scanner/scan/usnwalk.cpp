// The journal walk: instead of listing the volume, read the change journal and examine the files and folders
// it names. Its cost follows the number of changes, not the size of the volume.
//
// Three kinds of path meet here. The journal names files by their live path on the journaled volume; the
// state map and the result items know them by server path (the live path without its volume); the walk
// reads them at their disk path, FSetDir joined with the server path, which is where the uploader reads them
// too (a snapshot of the volume, typically). Everything the walk records about an entry is read at the disk
// path: reading the live volume instead would record a newer state than the one uploaded.
#include <algorithm>
#include <utility>

#include "base/paths.h"
#include "logger/level/level.h"
#include "pkg/fs/dircloser.h"
#include "pkg/scanner/pathfilter/pathfilter.h"
#include "pkg/scanner/scan/pathutil.h"
#include "pkg/scanner/scan/smapstat.h"
#include "pkg/scanner/scan/walker_internal.h"

namespace quillon::scan {

namespace tk = telemetry::key;

namespace {

constexpr const char* kLogKey = "USNWalk";

// The number of elements of a server path: the level of its folder in a folder walk.
int levelOf(std::string_view serverPath) {
  if (serverPath.empty()) return 0;
  return static_cast<int>(std::count(serverPath.begin(), serverPath.end(), '\\')) + 1;
}

}  // namespace

JournalOpener DeviceJournal(usn::DevicePtr dev) {
  return [dev = std::move(dev)](const std::string& volume, bool isReFS, uint64_t journalID, int64_t lastUSN) {
    usn::InitResult r = usn::Init(dev, volume, isReFS, journalID, lastUSN);
    // A journal that cannot be opened at all is no reason to skip the backup: the folder walk needs no
    // journal, so this too is reported to the uploader as a journal error and the scan goes ahead.
    const bool failed = !r.Err.ok();
    return JournalOpen{std::move(r.Reader), std::move(r.Err), failed};
  };
}

JournalOpener SystemJournal(fs::FileSystemPtr fsys) {
  JournalOpener open = DeviceJournal(usn::NewSystemDevice(std::move(fsys)));
  if (!usn::SystemIdentifiersAre128Bit()) return open;
  // Whatever the caller believes of the volume, this system's journal records carry 128-bit identifiers.
  return [open = std::move(open)](const std::string& volume, bool, uint64_t journalID, int64_t lastUSN) {
    return open(volume, true, journalID, lastUSN);
  };
}

base::Result<ResultQueuePtr> walkerImpl::usnWalk() {
  level::Info("scan", "Starting USNWalk");
  if (!journal) return base::Error::Invalid("a journal walk needs a journal reader");
  const std::string& root = params.FSetDir;
  if (base::Error err = noteFileSetDir(kLogKey); !err.ok()) return err;
  auto st = fs->Lstat(root);
  if (!st.ok()) {
    level::Error(kLogKey, "Unable to stat root path", "Path", root, "error", st.error());
    return st.error();
  }
  auto acl = calculateACL(**st);
  if (!acl.ok()) {
    level::Error(kLogKey, "Unable to calculate acl for fset", "Path", root, "error", acl.error());
    return acl.error();
  }
  // The root is always reported, as a folder walk reports it. The queue is empty: this does not wait.
  emitChange(root, "", std::move(st).value(), fs::Inode(), *acl, ChangeType::Added);
  finisher = std::thread([this] {
    processUSNJournal();
    pathsWG.Wait();  // nothing is queued once the loop returned; an abort may still be draining the queue
    closeWalk();
  });
  startWorkers();
  return itemsCh;
}

void walkerImpl::processUSNJournal() {
  level::Info(kLogKey, "Starting process usn");
  base::Error err;
  collectingStats([&] { err = processUSNRecords(); });
  if (!err.ok()) {
    AbortWalk("Got error in processing USN records. Error: " + err.message());
  }
  level::Info(kLogKey, "Process USN Finished");
}

base::Error walkerImpl::processUSNRecords() {
  // The journal is read to its end before anything is examined: one that cannot be read to the end (it
  // wrapped, was deleted or disabled meanwhile, or a read failed) turns the walk into a folder walk before any
  // item but the root went out. A file the journal names many times is examined once, in its state at the end.
  std::vector<usn::EntryPtr> named;
  std::unordered_set<inoKey, inoHash> seen;
  // The folders the records name their entries in: each changed with them, also where the entry itself is
  // gone or elsewhere by now (a file made and removed again, one moved on through it).
  std::vector<fs::Inode> folders;
  std::unordered_set<inoKey, inoHash> folderSeen;
  for (;;) {
    if (aborted()) {
      level::Error("scan", "Received abort. Exiting processDir");
      return {};
    }
    auto next = journal->Next();
    if (!next.ok()) return walkFoldersInstead(next.error());
    usn::EntryPtr entry = std::move(next).value();
    if (!entry) break;
    const fs::Inode parent = entry->ParentIno;
    if ((parent.Low() != 0 || parent.High() != 0) && folderSeen.insert(inoKey{parent.Low(), parent.High()}).second) {
      folders.push_back(parent);
    }
    if (seen.insert(inoKey{entry->Ino.Low(), entry->Ino.High()}).second) named.push_back(std::move(entry));
  }
  for (usn::EntryPtr& entry : named) {
    if (aborted()) {
      level::Error("scan", "Received abort. Exiting processDir");
      return {};
    }
    auto goOn = examineJournalEntry(*entry);
    if (!goOn.ok()) return goOn.error();
    if (!*goOn) return {};
    entry.reset();
  }
  for (const fs::Inode& folder : folders) {
    if (aborted()) {
      level::Error("scan", "Received abort. Exiting processDir");
      return {};
    }
    compareNamedFolder(folder);
  }
  return {};
}

void walkerImpl::compareNamedFolder(const fs::Inode& ino) {
  {
    std::lock_guard<std::mutex> lk(inoMutex);
    if (syncedDir.count(inoKey{ino.Low(), ino.High()}) != 0) return;  // compared already
  }
  usn::Entry folder;
  folder.Ino = ino;
  journal->UpdatePathAndStat(folder);
  // Gone, or not where the file set can reach it: a record of its own tells of it.
  if (folder.Filepath.empty()) return;
  auto serverPath = pathfilter::SplitDrive(folder.Filepath);
  if (!serverPath.ok() || serverPath->empty() || !folderStands(*serverPath)) return;
  compareFolders(diskPathOf(*serverPath), *serverPath);
}

base::Error walkerImpl::walkFoldersInstead(const base::Error& why) {
  level::Warn(kLogKey, "USN journal could not be read to the end, scanning as a folder walk", "error", why);
  journalLost = why.message();
  journalLostSet = true;
  const std::string& root = params.FSetDir;
  auto st = fs->Lstat(root);
  if (!st.ok()) return st.error();
  return folderWalkUSN(root, "", std::move(st).value());
}

std::string walkerImpl::JournalLost() const { return journalLostSet ? journalLost : std::string(); }

base::Result<bool> walkerImpl::examineJournalEntry(usn::Entry& entry) {
  const fs::Inode ino = entry.Ino;
  journal->UpdatePathAndStat(entry);

  std::string serverPath;
  if (!entry.Filepath.empty()) {
    auto sp = pathfilter::SplitDrive(entry.Filepath);
    if (!sp.ok()) {
      if (base::Error err = passOverUncarriedName(entry, sp.error()); !err.ok()) return err;
      return true;
    }
    serverPath = std::move(sp).value();
  }
  // Listed already, at this path, by the folder walk of a new folder that holds it.
  if (!serverPath.empty() && isInodeProcessed(ino, serverPath)) return true;
  sendStat(fs::IsDirMode(entry.Mode()) ? tk::FolderScanned : tk::FileScanned, 1);

  // Where the file is cannot be told now: nothing of it is taken for gone, and the next run looks at each
  // name it had again.
  if (serverPath.empty() && !entry.Unresolved.ok()) {
    level::Error(kLogKey, "Unable to find the file the journal names; kept for the next scan", "FRN", ino.Low(),
                 "FileName", entry.Filename, "error", entry.Unresolved);
    sendStat(tk::FileMissed, 1);
    auto records = stateMap->GetByIno(ino.Low(), ino.High());
    if (!records.ok()) return records.error();
    for (const smap::Entry& record : *records) {
      keepMissedEntry(record.Path, record.IsDir ? fs::ModeDir : 0, ino);
    }
    return true;
  }
  // Gone from the volume, or outside the file set: whatever the state map holds of it under a name where
  // it no longer stands goes.
  if (serverPath.empty()) {
    if (auto r = processSmapDelete(ino, ""); !r.ok()) {
      level::Error("scan", "Got error in deleting entries from smap", "FRN", ino.Low(), "error", r.error());
      return r.error();
    }
    return true;
  }
  // What stands at the disk path is judged as a folder walk judges what it lists there.
  const std::string diskPath = diskPathOf(serverPath);
  standing here = whatStands(diskPath, serverPath, true);
  switch (here.Kind) {
    case standing::kind::reported:
      break;
    case standing::kind::missing:
      // Not in the file set as the walk sees it (a snapshot taken before the change, or gone since it was
      // named): the next run looks again, for the journal will not name it again.
      level::Info(kLogKey, "Entry not found in the file set; kept for the next scan", "Path", diskPath);
      [[fallthrough]];
    case standing::kind::failed:
      sendStat(tk::FileMissed, 1);
      keepMissedEntry(serverPath, entry.Mode(), ino);
      if (auto r = processSmapDelete(ino, serverPath); !r.ok()) return r.error();
      return true;
    case standing::kind::passedOver: {
      // Nothing a folder walk reports stands here now, but the folder that holds it changed with it (unless
      // that folder is passed over too).
      if (folderStands(parentServerPath(serverPath))) checkParents(diskPath, serverPath);
      auto own = processSmapDelete(ino, serverPath);
      if (!own.ok()) return own.error();
      auto known = own->has_value() ? std::move(own) : stateMap->Get(serverPath);
      if (!known.ok()) return known.error();
      if (known->has_value()) issueDelete(std::move(**known), diskPath);
      return true;
    }
  }
  fs::StatPtr stat = std::move(here.Stat);
  const bool isDir = stat->IsDir();
  // A folder a parent climb compared already has its item; only its listing may still be due.
  const bool reported = isDir && !syncDir(ino);
  markProcessed(ino, serverPath);

  auto acl = calculateACL(*stat);
  if (!acl.ok()) {
    level::Error(kLogKey, "Unable to calculate checksum", "Path", serverPath, "error", acl.error());
    return acl.error();
  }
  auto smapEntry = processSmap(ino, serverPath);
  if (!smapEntry.ok()) return smapEntry.error();

  if (smapEntry->has_value()) {
    const smap::Entry& known = **smapEntry;
    // Another folder stands at the path: what it holds is new to the state map.
    const bool replaced = known.IsDir && isDir && (known.INo != ino.Low() || known.INoHigh != ino.High());
    const ChangeType ct = checkForModification(known, *stat, acl->Sum, ino);
    if (!reported && ct != ChangeType::NoChange &&
        !issueJournalChange(diskPath, serverPath, stat, ino, *acl, ct)) {
      return false;  // the queue was closed under the walk
    }
    if (replaced) {
      if (auto err = folderWalkUSN(diskPath, serverPath, stat); !err.ok()) return err;
    }
    if (aborted()) {
      level::Error("scan", "Received abort. Exiting processDir");
      return false;
    }
    return true;
  }
  if (!reported && !issueJournalChange(diskPath, serverPath, stat, ino, *acl, ChangeType::Added)) return false;
  if (isDir) {
    if (auto err = folderWalkUSN(diskPath, serverPath, stat); !err.ok()) return err;
  }
  return true;
}

base::Error walkerImpl::passOverUncarriedName(const usn::Entry& entry, const base::Error& why) {
  // A name no server path can carry is not listed by a folder walk either; the folder that holds it changed
  // with it all the same, and a record of the file under a name it had before goes.
  level::Info(kLogKey, "Name cannot be carried in a server path; skipped", "Path", entry.Filepath, "error", why);
  sendStat(tk::FileIneligible, 1);
  const fs::Inode ino = entry.Ino;
  if (auto r = processSmapDelete(ino, ""); !r.ok()) return r.error();
  auto folder = pathfilter::SplitDrive(base::nativepath::Dir(entry.Filepath));
  if (folder.ok() && folderStands(*folder)) compareFolders(diskPathOf(*folder), *folder);
  return {};
}

walkerImpl::standing walkerImpl::whatStands(const std::string& diskPath, const std::string& serverPath, bool count) {
  standing out;
  // Below a folder a folder walk does not enter, nothing is reported: below an excluded folder or a link
  // it is passed over with the folder, below one that went it is gone with it.
  out.Kind = folderBelow(parentServerPath(serverPath));
  if (out.Kind == standing::kind::passedOver && count) sendStat(tk::FileIneligible, 1);
  if (out.Kind != standing::kind::reported) return out;
  out.Kind = standing::kind::missing;
  auto st = fs->Lstat(diskPath);
  if (!st.ok()) {
    if (fs->IsExist(st.error())) {
      level::Error("scan", "Unable to stat path", "Path", serverPath, "error", st.error());
      out.Kind = standing::kind::failed;
    }
    return out;
  }
  const fs::EntryMode mode = (*st)->Mode();
  if (!isEligible(mode, serverPath)) {
    if (count) sendStat(fs::IsDirMode(mode) ? tk::FolderIneligible : tk::FileIneligible, 1);
    out.Kind = standing::kind::passedOver;
    return out;
  }
  auto allowed = fs->CheckReparsePointAllowed(diskPath);
  if (!allowed.ok()) {
    if (fs->IsExist(allowed.error())) {
      level::Error(kLogKey, "Failed to check Reparse point", "File", diskPath, "error", allowed.error());
      out.Kind = standing::kind::failed;
    }
    return out;
  }
  if (!*allowed) {
    if (count) {
      level::Info(kLogKey, "Found Reparse point. Skipping...", "File", diskPath);
      sendStat(tk::ReparsePointFiltered, 1);
    }
    out.Kind = standing::kind::passedOver;
    return out;
  }
  out.Kind = standing::kind::reported;
  out.Stat = std::move(st).value();
  return out;
}

walkerImpl::standing::kind walkerImpl::folderBelow(std::string_view serverPath) {
  using kind = standing::kind;
  if (serverPath == "." || serverPath.empty()) return kind::reported;
  const std::string key(serverPath);
  {
    std::lock_guard<std::mutex> lk(inoMutex);
    if (auto it = foldersStanding.find(key); it != foldersStanding.end()) return it->second;
  }
  const standing s = whatStands(diskPathOf(key), key, false);
  kind below = s.Kind;
  // A folder that cannot be examined is taken to stand: nothing below it is given up for that. Nothing
  // can be below a file.
  if (s.Kind == kind::failed) below = kind::reported;
  if (s.Kind == kind::reported && !s.Stat->IsDir()) below = kind::missing;
  std::lock_guard<std::mutex> lk(inoMutex);
  foldersStanding.emplace(key, below);
  return below;
}

bool walkerImpl::folderStands(std::string_view serverPath) { return folderBelow(serverPath) == standing::kind::reported; }

base::Result<std::optional<smap::Entry>> walkerImpl::processSmap(const fs::InodeInfo& ino,
                                                                 const std::string& serverPath) {
  auto own = processSmapDelete(ino, serverPath);
  if (!own.ok() || own->has_value()) return own;
  return stateMap->Get(serverPath);
}

base::Result<std::optional<smap::Entry>> walkerImpl::processSmapDelete(const fs::InodeInfo& ino,
                                                                       const std::string& serverPath) {
  auto records = stateMap->GetByIno(ino.Low(), ino.High());
  if (!records.ok()) return records.error();
  const fs::Inode id(ino.Low(), ino.High());
  std::optional<smap::Entry> own;
  for (smap::Entry& record : *records) {
    if (record.Path == serverPath) {
      own = std::move(record);
      continue;
    }
    const std::string diskPath = diskPathOf(record.Path);
    const standing there = whatStands(diskPath, record.Path, false);
    switch (there.Kind) {
      case standing::kind::missing:
      case standing::kind::passedOver:
        issueDelete(std::move(record), diskPath);
        break;
      case standing::kind::failed:
        // Cannot tell: the record stays, and the next run looks again.
        sendStat(tk::FileMissed, 1);
        keepMissedEntry(record.Path, record.IsDir ? fs::ModeDir : 0, id);
        break;
      case standing::kind::reported:
        // The file is gone, or another entry stands at the name now: that one tells of itself.
        if (serverPath.empty() || !(inoHelper->GetInodeInfo(diskPath) == id)) break;
        if (pathfilter::EqualFold(record.Path, serverPath)) {
          // The same file under the same name in other letters: on a volume that ignores case, the old
          // spelling still leads to it, yet the name changed.
          level::Debug(kLogKey, "smap path exists but case change. Issue deletion.", "File", diskPath);
          issueDelete(std::move(record), diskPath);
        } else if (base::Error err = examineOtherName(record, diskPath, there.Stat, id); !err.ok()) {
          return err;
        }
        break;
    }
  }
  return own;
}

base::Error walkerImpl::examineOtherName(const smap::Entry& record, const std::string& diskPath,
                                         const fs::StatPtr& st, const fs::Inode& ino) {
  if (isInodeProcessed(ino, record.Path)) return {};
  markProcessed(ino, record.Path);
  auto acl = calculateACL(*st);
  if (!acl.ok()) {
    level::Error(kLogKey, "Unable to calculate checksum", "Path", record.Path, "error", acl.error());
    return acl.error();
  }
  const ChangeType ct = checkForModification(record, *st, acl->Sum, ino);
  if (ct != ChangeType::NoChange) static_cast<void>(issueJournalChange(diskPath, record.Path, st, ino, *acl, ct));
  return {};
}

bool walkerImpl::issueJournalChange(const std::string& diskPath, const std::string& serverPath, fs::StatPtr st,
                                    const fs::Inode& ino, ACLResult& acl, ChangeType ct) {
  checkParents(diskPath, serverPath);
  const bool dir = st->IsDir();
  if (!emitChange(diskPath, serverPath, std::move(st), ino, acl, ct)) return false;
  if (ct == ChangeType::Added) {
    sendStat(dir ? tk::FolderAdded : tk::FileAdded, 1);
  } else {
    sendStat(dir ? tk::FolderModified : tk::FileModified, 1);
  }
  return true;
}

void walkerImpl::issueDelete(smap::Entry record, std::string diskPath) {
  // An entry gone with the whole file set is no deletion.
  if (!fileSetDirStands()) return;
  // A folder walk reports the highest folder that went, never what it held; where something else stands in
  // that folder's place now, its own change (a cross rename) replaces what the folder held.
  std::string top = record.Path;
  for (std::string_view p = parentServerPath(top); p != "." && !folderStands(p); p = parentServerPath(p)) {
    if (whatStands(diskPathOf(p), std::string(p), false).Kind == standing::kind::reported) return;
    top = p;
  }
  if (top != record.Path) {
    auto above = stateMap->Get(top);
    if (!above.ok()) {
      AbortWalk("Got error in getting smap entry for file " + top + " Error: " + above.error().message());
      return;
    }
    if (above->has_value()) {
      record = std::move(**above);
      diskPath = diskPathOf(top);
    }
  }
  if (!claimDeletion(record.Path)) return;
  checkParents(diskPath, record.Path);
  const bool dir = record.IsDir;
  ResultItem item;
  item.DiskPath = diskPath;
  item.ServerPath = record.Path;
  item.Age = record.Age;
  item.ChangeType = ChangeType::Deleted;
  item.Stat = std::make_shared<SMapStat>(std::move(record));
  if (emit(std::move(item))) sendStat(dir ? tk::FolderDeleted : tk::FileDeleted, 1);
}

bool walkerImpl::claimDeletion(const std::string& serverPath) {
  std::lock_guard<std::mutex> lk(inoMutex);
  for (std::string_view p = serverPath; p != ".";) {
    if (deletedPaths.count(std::string(p)) != 0) return false;
    p = parentServerPath(p);
  }
  deletedPaths.insert(serverPath);
  return true;
}

void walkerImpl::checkParents(const std::string& diskPath, const std::string& serverPath) {
  compareFolders(base::nativepath::Dir(diskPath), std::string(parentServerPath(serverPath)));
}

void walkerImpl::compareFolders(std::string path, std::string sPath) {
  namespace np = base::nativepath;
  const std::string fsetDir = np::Clean(params.FSetDir);
  // The file set's root is reported by every walk; the volume root (an empty server path) ends the climb
  // even where the disk path does not lead up to FSetDir.
  while (sPath != "." && !sPath.empty() && path != fsetDir) {
    // A folder whose identity can be read exists; only without one is existence asked separately. A folder
    // passed over (compared already) so costs one system call.
    const fs::Inode ino = inoHelper->GetInodeInfo(path);
    if (ino.Low() == 0 && ino.High() == 0 && !isExists(path)) return;
    sendStat(tk::FolderScanned, 1);
    if (syncDir(ino)) {
      auto smapEntry = stateMap->Get(sPath);
      if (!smapEntry.ok()) {
        AbortWalk("Got error in getting smap entry for file " + path + " Error: " + smapEntry.error().message());
        return;
      }
      auto st = fs->Lstat(path);
      if (!st.ok()) {
        level::Error("scan", "Unable to stat path. continue...", "Path", path, "error", st.error());
      } else if (auto acl = calculateACL(**st); !acl.ok()) {
        AbortWalk("Unable to calculate checksum. Path: " + path + " Error: " + acl.error().message());
      } else {
        const ChangeType ct = smapEntry->has_value() ? checkForModification(**smapEntry, **st, acl->Sum, ino)
                                                     : ChangeType::Added;
        if (ct == ChangeType::NoChange) return;
        if (!emitChange(path, sPath, std::move(st).value(), ino, *acl, ct)) return;
        sendStat(ct == ChangeType::Added ? tk::FolderAdded : tk::FolderModified, 1);
      }
    }
    path = np::Dir(path);
    sPath = std::string(parentServerPath(sPath));
  }
}

base::Error walkerImpl::folderWalkUSN(const std::string& diskPath, const std::string& serverPath, fs::StatPtr st) {
  level::Info(kLogKey, "folderWalkUSN", "File", diskPath);
  auto dir = fs->OpenDir(diskPath);
  if (!dir.ok()) return dir.error();
  workItem item;
  item.dir = std::move(dir).value();
  item.st = std::move(st);
  item.serverPath = serverPath;
  item.level = levelOf(serverPath);
  sendChildDir(std::move(item));
  // The journal loop goes on only once the folder and everything below it is done, so what the listing
  // handled is known to it.
  pathsWG.Wait();
  return {};
}

void walkerImpl::keepMissedEntry(const std::string& serverPath, fs::EntryMode mode, const fs::Inode& ino) {
  smap::Entry row;
  row.Path = serverPath;
  row.IsDir = fs::IsDirMode(mode);
  row.Age = MaxAge;
  row.INo = ino.Low();
  row.INoHigh = ino.High();
  // A replayed folder keeps its change type; a file always goes out again whole.
  auto known = stateMap->Get(serverPath);
  if (!known.ok()) {
    AbortWalk("Got error in getting smap entry for file " + serverPath + " Error: " + known.error().message());
    return;
  }
  row.ChType = static_cast<int32_t>(known->has_value() ? ChangeType::Modified : ChangeType::Added);
  // Unkept, the entry would be lost to the next scan too, which the journal no longer tells of it.
  if (base::Error err = stateMap->InsertTLog(std::span<const smap::Entry>(&row, 1)); !err.ok()) {
    level::Error(kLogKey, "Unable to keep the missed entry for the next scan", "Path", serverPath, "error", err);
    AbortWalk("Unable to keep the missed entry " + serverPath + " for the next scan. Error: " + err.message());
  }
}

bool walkerImpl::isExists(const std::string& path) const {
  auto st = fs->Lstat(path);
  return st.ok() || fs->IsExist(st.error());
}

}  // namespace quillon::scan
