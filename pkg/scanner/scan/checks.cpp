// Per-entry decisions shared by the folder scans, the T-Log replay and the journal walk.
#include <algorithm>
#include <utility>

#include "base/perthread.h"
#include "base/recentcache.h"
#include "logger/level/level.h"
#include "pkg/scanner/scan/digest.h"
#include "pkg/scanner/scan/pathutil.h"
#include "pkg/scanner/scan/smapstat.h"
#include "pkg/scanner/scan/walker_internal.h"

namespace quillon::scan {

namespace tk = telemetry::key;

fs::EntryMode modeFromStored(uint32_t stored) {
  fs::EntryMode m = stored & 0x1FF;
  switch (stored & 0xF000) {
    case 0x4000: m |= fs::ModeDir; break;
    case 0xA000: m |= fs::ModeSymlink; break;
    default: break;
  }
  return m;
}

SMapStat::SMapStat(smap::Entry e) : entry(std::move(e)), name(lastElement(entry.Path)) {}

base::TimePoint SMapStat::ModTime() const { return base::FromUnixSeconds(entry.MTime); }

std::string dirEntry::Path() const { return joinDiskPath(ppath, name); }

bool walkerImpl::isEligible(fs::EntryMode mode, std::string_view serverPath) const {
  return isEligibleIn(mode, serverPath, nullptr);
}

bool walkerImpl::isEligibleIn(fs::EntryMode mode, std::string_view serverPath, std::optional<bool>* parentAllowed) const {
  const bool dir = fs::IsDirMode(mode);
  constexpr fs::EntryMode special = fs::ModeDevice | fs::ModeNamedPipe | fs::ModeSocket | fs::ModeIrregular;
  if (!dir && (mode & special) != 0) return false;
  if (!filter.PathAllowed(serverPath)) {
    level::Debug("scan", "Following path got filtered against include", "path", serverPath);
    return false;
  }
  bool folderAllowed;
  if (dir) {
    folderAllowed = filter.FolderAllowed(serverPath);
  } else if (parentAllowed != nullptr) {
    if (!parentAllowed->has_value()) *parentAllowed = filter.FolderAllowed(parentServerPath(serverPath));
    folderAllowed = **parentAllowed;
  } else {
    folderAllowed = filter.FolderAllowed(parentServerPath(serverPath));
  }
  if (!folderAllowed) {
    level::Debug("scan", "Following path got filtered against exclude", "path", serverPath);
    return false;
  }
  if (fs::IsRegularMode(mode) && !filter.ExtensionAllowed(serverPath)) {
    level::Debug("scan", "Following extension got filtered", "path", serverPath);
    return false;
  }
  return true;
}

ChangeType walkerImpl::checkForModification(const smap::Entry& smapEntry, const tarselstat::Stat& curStat,
                                        std::string_view aclSum, const fs::InodeInfo& ino) {
  if (curStat.IsDir() != smapEntry.IsDir) return ChangeType::CrossRename;
  if (params.ForceScan) return ChangeType::Modified;
  if (base::UnixSeconds(curStat.ModTime()) != smapEntry.MTime) return ChangeType::Modified;
  const fs::EntryMode curMode = curStat.Mode();
  if (fs::IsRegularMode(curMode) && curStat.Size() != smapEntry.Size) return ChangeType::Modified;
  // An identifier of (0, 0) on either side is one that was not read (a walk without the journal reads
  // none): it says nothing about the entry, so switching between walk types re-reports nothing.
  const bool bothKnown = (ino.Low() != 0 || ino.High() != 0) && (smapEntry.INo != 0 || smapEntry.INoHigh != 0);
  if (bothKnown && (ino.Low() != smapEntry.INo || ino.High() != smapEntry.INoHigh)) return ChangeType::Modified;
  if (fs->MDAttr(curStat) != smapEntry.Mdattr) return ChangeType::Modified;
  if (fs::IsRegularMode(modeFromStored(smapEntry.Mode)) != fs::IsRegularMode(curMode)) return ChangeType::Modified;
  if (params.SkipACL) return ChangeType::NoChange;
  if (aclSum == smapEntry.ACLSum) return ChangeType::NoChange;
  sendStat(tk::ACLChangeOnly, 1);
  return ChangeType::Modified;
}

namespace {

// Most entries of a volume share a few descriptors, and the entries of one folder, which one worker takes
// in a row, nearly always share one or two: a thread's own short list finds nearly all of them again
// without a lock per entry, and holds at most this many whatever the volume has.
constexpr size_t kRecentDigests = 8;
using recentDigests = base::RecentCache<std::shared_ptr<const aclDigest>, kRecentDigests>;

}  // namespace

base::Result<ACLResult> calculateACL(const tarselstat::Stat& st) {
  const auto acl = st.ACL();
  if (acl == nullptr) return base::Error::Invalid("no security descriptor for " + st.Name());
  // Never destroyed: a worker may still be at an entry while the process exits.
  static auto* const perThread = new base::PerThread<recentDigests>();
  std::string bytes;
  tarselstat::BufferWriter w(bytes);
  // A marshalling error is not examined on purpose: the checksum covers what was written, so the entry is
  // still compared and sent rather than failing its whole folder.
  acl->Marshal(w).IgnoreError();
  recentDigests* recent = perThread->Get();
  if (recent != nullptr) {
    if (const auto* hit = recent->Find(bytes)) return ACLResult{*hit, (*hit)->ACL, (*hit)->Sum};
  }
  auto sum = SHA1Digest(bytes);
  if (!sum.ok()) return sum.error();
  auto digest = std::make_shared<const aclDigest>(aclDigest{std::move(bytes), std::move(sum).value()});
  if (recent != nullptr) recent->Put(digest->ACL, digest);
  return ACLResult{digest, digest->ACL, digest->Sum};
}

base::Result<ChangeType> walkerImpl::compareWithSmap(smap::Iterator& smapIter, const tarselstat::Stat& curStat,
                                                 std::string_view serverPath, std::string_view aclSum,
                                                 const fs::InodeInfo& ino, folderRecord* record) {
  auto next = smapIter.Peek();
  if (!next.ok()) return next.error();
  if (!next->has_value() || (*next)->Path != serverPath) {
    if (record) *record = folderRecord::None();
    return ChangeType::Added;
  }
  if (record) *record = folderRecord::Of(**next);
  const ChangeType ct = checkForModification(**next, curStat, aclSum, ino);
  auto consumed = smapIter.Next();
  if (!consumed.ok()) return consumed.error();
  return ct;
}

base::Error walkerImpl::issueDeletions(smap::Iterator& smapIter,
                                   const std::function<bool(const smap::Entry&)>& eligible) {
  for (;;) {
    auto next = smapIter.Peek();
    if (!next.ok()) return next.error();
    if (!next->has_value() || !eligible(**next)) return {};
    auto taken = smapIter.Next();
    if (!taken.ok()) return taken.error();
    smap::Entry e = std::move(**taken);
    // A journal walk may have deleted the record already, from the file's own journal entry.
    if (params.WalkType == walkTypeUSNWalk && !claimDeletion(e.Path)) continue;
    const bool dir = e.IsDir;
    ResultItem item;
    item.DiskPath = diskPathOf(e.Path);
    item.Age = e.Age;
    item.ChangeType = ChangeType::Deleted;
    item.ServerPath = e.Path;
    item.Stat = std::make_shared<SMapStat>(std::move(e));
    if (!emit(std::move(item))) return scanAborted();
    sendStat(dir ? tk::FolderDeleted : tk::FileDeleted, 1);
  }
}

base::Error walkerImpl::popInaccessibleChild(smap::Iterator& smapIter, std::string_view serverPath) {
  auto next = smapIter.Peek();
  if (!next.ok()) return next.error();
  if (!next->has_value() || (*next)->Path != serverPath) return {};
  auto taken = smapIter.Next();
  if (!taken.ok()) return taken.error();
  return {};
}

void walkerImpl::addFileStats(ChangeType chType, const tarselstat::Stat& st, std::string_view serverPath) {
  const int64_t size = st.Size();
  const std::string_view ext = serverPathExt(serverPath);
  if (chType != ChangeType::NoChange) {
    switch (chType) {
      case ChangeType::Added: sendStat(tk::FileAdded, 1); break;
      case ChangeType::Modified: sendStat(tk::FileModified, 1); break;
      case ChangeType::CrossRename:
        sendStat(tk::FolderDeleted, 1);
        sendStat(tk::FileAdded, 1);
        break;
      default: break;
    }
    sendStat(tk::ChangedData, size);
    sendStat(tk::FileDistributionChanged, size);
    sendStat(tk::FileExtensionChanged, std::string(ext));
  }
  sendStat(tk::FileScanned, 1);
  sendStat(tk::FileDistribution, size);
  sendStat(tk::FileExtension, std::string(ext));
}

void walkerImpl::addFolderStats(ChangeType chType) {
  switch (chType) {
    case ChangeType::Added: sendStat(tk::FolderAdded, 1); break;
    case ChangeType::Modified: sendStat(tk::FolderModified, 1); break;
    case ChangeType::CrossRename:
      sendStat(tk::FileDeleted, 1);
      sendStat(tk::FolderAdded, 1);
      break;
    default: break;
  }
}

bool areEntriesSorted(const fs::DirEntryList& entries) { return entries.IsSorted(); }

base::Result<fs::DirEntryPtr> walkerImpl::smapEntToDirEnt(const std::string& absDirPath, const smap::Entry& entry) {
  std::string name(lastElement(entry.Path));
  auto st = fs->Lstat(joinDiskPath(absDirPath, name));
  if (!st.ok()) return st.error();
  return fs::DirEntryPtr(std::make_shared<dirEntry>(fs, std::move(name), absDirPath, std::move(st).value(), entry));
}

base::Error walkerImpl::smapListChildDirs(const std::string& absDirPath, std::string_view relPath,
                                      std::vector<fs::DirEntryPtr>& out) {
  auto dirs = stateMap->GetDirs(relPath);
  if (!dirs.Err.ok()) return dirs.Err;
  for (;;) {
    auto next = dirs.Iter->Next();
    if (!next.ok()) return next.error();
    if (!next->has_value()) return {};
    const smap::Entry& e = **next;
    auto de = smapEntToDirEnt(absDirPath, e);
    if (!de.ok()) {
      sendStat(tk::FolderMissed, 1);
      level::Warn("scan", "Conversion from smap to directory entry failed. Skipping directory", "path", e.Path,
                  "error", de.error());
      continue;
    }
    out.push_back(std::move(de).value());
  }
}

ChangeType getChangeTypeTLog(const smap::Entry& entry, const tarselstat::Stat& st) {
  if (entry.IsDir != st.IsDir()) return ChangeType::CrossRename;
  if (entry.IsDir) return static_cast<ChangeType>(entry.ChType);
  // A file that was a folder when it was handed out still has the folder's subtree in the state map: only a
  // cross rename makes the commit remove it. Every other file goes out again as a complete new copy.
  if (static_cast<ChangeType>(entry.ChType) == ChangeType::CrossRename) return ChangeType::CrossRename;
  return ChangeType::Added;
}

}  // namespace quillon::scan
