// The walker's implementation, shared by the files of the package (the folder scans, the journal walk, the
// T-Log replay) and its tests. Nothing outside the package includes it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/sync.h"
#include "pkg/scanner/pathfilter/pathfilter.h"
#include "pkg/scanner/scan/walker.h"
#include "pkg/scanner/telemetry/telemetry.h"

namespace quillon::scan {

// What the smart-scan decision needs of a folder's own state-map record, as its parent read it while
// comparing the folder, so the decision does not look the record up again.
struct folderRecord {
  bool looked = false;  // the parent read the state map for this folder
  bool found = false;   // ... and the folder had a record
  bool isDir = false;
  int64_t age = 0;
  bool identified = false;  // ... and the record carries a file identifier
  static folderRecord Of(const smap::Entry& e) { return {true, true, e.IsDir, e.Age, e.INo != 0 || e.INoHigh != 0}; }
  static folderRecord None() { return {true, false, false, 0, false}; }
};

// One folder waiting for a worker. Whoever processes it closes dir.
struct workItem {
  fs::DirPtr dir;         // the open folder; null for a folder put aside unopened (below)
  fs::DirEntryPtr entry;  // with dir null: the folder's listing entry, opened by whoever processes it
  ChangeType ct = ChangeType::NoChange;  // with entry: the folder's change, counted once it is opened
  fs::StatPtr st;
  std::string serverPath;
  int level = 0;  // root 0, child = parent + 1
  folderRecord record;
};

// A marshalled ACL and its checksum, shared by every entry whose ACL marshals to the same bytes.
struct aclDigest {
  std::string ACL;
  std::string Sum;
};

// The 20-byte SHA-1 checksum of a stat's marshalled ACL, and the marshalled bytes: views of a shared
// digest, valid as long as this result or a copy of it lives.
struct ACLResult {
  std::shared_ptr<const aclDigest> Digest;
  std::string_view ACL;
  std::string_view Sum;
};
// Entries with the same ACL bytes as one of the few the thread saw last share that one's digest instead
// of hashing again. Thread-safe.
base::Result<ACLResult> calculateACL(const tarselstat::Stat& st);

class walkerImpl final : public Walker {
 public:
  walkerImpl(fs::FileSystemPtr fs, WalkParams params, pathfilter::Filter filter, WalkResources res);
  ~walkerImpl() override;

  base::Result<ResultQueuePtr> Walk() override;
  base::Result<ResultQueuePtr> ProcessTLog() override;
  void AbortWalk(std::string_view reason) override;
  bool Error() const override;
  std::string ErrMsg() const override;
  std::string JournalLost() const override;
  const WalkParams& Params() const override { return params; }
  bool isInodeProcessed(const fs::InodeInfo& ino, std::string_view serverPath) override;
  void proccessInode(const fs::InodeInfo& ino, std::string_view serverPath) override;

  // Queues an open folder for the workers. When the work queue is full, a worker puts it on its own list of
  // folders to do next instead of waiting (it is the queue's taker); any other thread waits for room.
  void sendChildDir(workItem item);
  // After an examined entry's own item: a folder is opened and queued with its folder statistics (false,
  // logged and counted as missed, when it cannot be opened); a file gets its file statistics. A worker that
  // finds the work queue full puts the folder aside unopened, which is true at once.
  bool descendOrCount(const fs::DirEntryPtr& entry, const fs::StatPtr& stat, ChangeType ct,
                      const std::string& serverPath, int childLevel, folderRecord record);
  base::Error processDir(workItem item);
  base::Error fullScanDir(workItem item);
  base::Result<bool> checkForSmartScan(const workItem& item);
  // checkForSmartScan without its error (false): for a folder whose record was looked up already.
  bool willSmartScan(const workItem& item);
  base::Error smartScanDir(workItem item);
  base::Error processTLogEntry(const smap::Entry& entry);

  bool isEligible(fs::EntryMode mode, std::string_view serverPath) const;
  // isEligible for entries of one folder: the parent-folder answer for files is cached in *parentAllowed.
  bool isEligibleIn(fs::EntryMode mode, std::string_view serverPath, std::optional<bool>* parentAllowed) const;
  ChangeType checkForModification(const smap::Entry& smapEntry, const tarselstat::Stat& curStat,
                                  std::string_view aclSum, const fs::InodeInfo& ino);
  // record, when given, receives what the comparison read of the entry's own record.
  base::Result<ChangeType> compareWithSmap(smap::Iterator& smapIter, const tarselstat::Stat& curStat,
                                           std::string_view serverPath, std::string_view aclSum,
                                           const fs::InodeInfo& ino, folderRecord* record = nullptr);
  base::Error issueDeletions(smap::Iterator& smapIter, const std::function<bool(const smap::Entry&)>& eligible);
  base::Error popInaccessibleChild(smap::Iterator& smapIter, std::string_view serverPath);
  void addFileStats(ChangeType chType, const tarselstat::Stat& st, std::string_view serverPath);
  void addFolderStats(ChangeType chType);
  base::Result<fs::DirEntryPtr> smapEntToDirEnt(const std::string& absDirPath, const smap::Entry& entry);
  // The entries gathered before a failing page are returned with the error through `out`.
  base::Error smapListChildDirs(const std::string& absDirPath, std::string_view relPath,
                                std::vector<fs::DirEntryPtr>& out);

  bool aborted() const { return abortCh.IsSet(); }
  void sendStat(std::string_view key, int64_t value);
  void sendStat(std::string_view key, std::string text);
  // Hands a run of statistics to the telemetry (nothing without one).
  void putStats(std::vector<telemetry::Item>& items);
  // Runs work with the statistics this thread sends handed over in runs rather than one by one.
  void collectingStats(const std::function<void()>& work);
  // FSetDir joined with a server path by the platform's rules.
  std::string diskPathOf(std::string_view serverPath) const;
  // Puts an item on the result queue, waiting while it is full. False once the queue is closed.
  bool emit(ResultItem item) { return itemsCh->Push(std::move(item)); }
  // emit for an entry found added, modified or cross-renamed on disk: age MaxAge, the ACL moved out of acl.
  bool emitChange(std::string diskPath, std::string serverPath, fs::StatPtr stat, const fs::Inode& ino,
                  ACLResult& acl, ChangeType ct);
  // The age update a scanned folder gets after its direct items: the later of its own modification time and
  // maxMtime of its children. The root gets none (true at once).
  bool emitAgeUpdate(const workItem& folder, int64_t maxMtime);
  // The identifier of an unchanged entry whose record was written without one (by a walk that did not
  // read identifiers), so that a journal walk finds the entry by it. Nothing is handed out for it.
  bool emitIdentity(std::string serverPath, const fs::StatPtr& stat, const fs::Inode& ino);
  // The journal walk (walkTypeUSNWalk): the root item, then the journal's records on a task of its own, with
  // the workers listing the folders it finds new or replaced.
  base::Result<ResultQueuePtr> usnWalk();
  void processUSNJournal();
  base::Error processUSNRecords();
  // Examines one entry the journal named, in its state now. False: the walk stops (aborted, or its queue
  // was closed).
  base::Result<bool> examineJournalEntry(usn::Entry& entry);
  // A folder a journal record names an entry in, compared with its record (and the folders above it, up to
  // an unchanged one) unless it was compared already.
  void compareNamedFolder(const fs::Inode& ino);
  // The journal could not be read to its end: the whole file set is walked as a folder walk instead.
  base::Error walkFoldersInstead(const base::Error& why);
  // The state-map record of a journal entry's file at serverPath: the one of its identifier at that path,
  // or else whatever record the path has. Records of the identifier at paths that are gone are deleted.
  base::Result<std::optional<smap::Entry>> processSmap(const fs::InodeInfo& ino, const std::string& serverPath);
  // Deletes the records of ino whose path no longer exists, or that differs from serverPath only in letter
  // case; returns the record at serverPath itself, if any.
  base::Result<std::optional<smap::Entry>> processSmapDelete(const fs::InodeInfo& ino, const std::string& serverPath);
  // An added or modified entry of the journal walk: its changed parents first, then its own item. False
  // once the result queue is closed.
  bool issueJournalChange(const std::string& diskPath, const std::string& serverPath, fs::StatPtr st,
                          const fs::Inode& ino, ACLResult& acl, ChangeType ct);
  // The deletion of a state-map record (once per path and scan, and not below a folder deleted already); a
  // record below a folder that went is reported as that folder's deletion.
  void issueDelete(smap::Entry record, std::string diskPath);
  // A journal walk deletes a path once per scan, and nothing below a folder deleted already (that deletion
  // removes what the folder held): true for the first claim of serverPath, false when it is deleted already.
  bool claimDeletion(const std::string& serverPath);
  // Compares the parents of an entry with the state map, nearest first, up to the first unchanged one.
  void checkParents(const std::string& diskPath, const std::string& serverPath);
  // The same from the folder at (path, sPath) up.
  void compareFolders(std::string path, std::string sPath);
  // A journal entry whose live path holds a name that no server path can carry: passed over as a folder walk
  // passes it over, with the folder that holds it compared.
  base::Error passOverUncarriedName(const usn::Entry& entry, const base::Error& why);
  // Lists a new or replaced folder in full through the workers and waits until they are done with it.
  base::Error folderWalkUSN(const std::string& diskPath, const std::string& serverPath, fs::StatPtr st);
  // A T-Log row for a journal entry the walk could not examine, so the next run's replay looks at it again.
  void keepMissedEntry(const std::string& serverPath, fs::EntryMode mode, const fs::Inode& ino);
  // What a folder walk would find at a server path, read at its disk path: an entry it reports (with its
  // stat record), one it passes over (a special file, a link, an excluded name: counted when count is
  // set), nothing (the path is not found, or a folder above it is not one a folder walk enters), or a
  // failure to tell (logged), after which the record of the path is kept.
  struct standing {
    enum class kind { reported, passedOver, missing, failed };
    kind Kind = kind::missing;
    fs::StatPtr Stat;
  };
  standing whatStands(const std::string& diskPath, const std::string& serverPath, bool count);
  // What a folder walk finds below the folder at serverPath: reported when it enters it (the root always;
  // else it and every folder above it stand as folders it reports, or cannot be examined), passedOver below
  // a folder it passes over, missing below one that is not there or is no folder. Remembered for the rest of
  // the walk.
  standing::kind folderBelow(std::string_view serverPath);
  bool folderStands(std::string_view serverPath);
  // A record of ino at another path than the entry's own, where the same file stands: another name of it (a
  // hard link), compared and reported like the entry itself when it differs from its record.
  base::Error examineOtherName(const smap::Entry& record, const std::string& diskPath, const fs::StatPtr& st,
                               const fs::Inode& ino);
  // False only when path is known not to exist.
  bool isExists(const std::string& path) const;
  // Whether the file-set folder is the one the scan first found there (noted by the first look that finds
  // it); false when another folder stands there now, the system's error when none can be identified.
  base::Result<bool> sameFileSetDir();
  // At the start of a walk, before the file-set folder is opened: notes its identity (a folder put in its
  // place in between is then listed and found replaced, instead of an old one that is gone being listed as
  // empty under the new one's identity). Errors: it cannot be identified, or it was replaced since the T-Log
  // replay noted it. Logged under logKey.
  base::Error noteFileSetDir(std::string_view logKey);
  // Whether the file-set folder still stands where the walk began. When it has gone or been replaced, the
  // walk is aborted with the reason and false returned: the listings of a tree that went read empty, and
  // nothing in them may be taken for a deletion. One look at the folder, so it is asked only where
  // something suggests that the folder went: a folder that is not found, a folder scan about to report
  // deletions, a replayed entry that is gone, and the end of the walk.
  bool fileSetDirStands();

 private:
  void walkWorker();
  // One folder taken from the work queue or the worker's own list: opened if it was put aside unopened,
  // scanned, and its count lowered.
  void runFolder(workItem item);
  // Opens a folder put aside unopened and counts its statistics; false (logged, counted missed) on failure.
  bool openFolder(workItem& item);
  // Lowers the folder count for a folder that is done (or dropped).
  void folderDone();
  void finishWalk();
  // Ends the item stream and stops the workers: the telemetry, the result queue, then the work queue.
  void closeWalk();
  // Records the entry ino at serverPath as handled in this scan (and, for a folder, as compared).
  void markProcessed(const fs::InodeInfo& ino, std::string_view serverPath);
  // Records a folder as compared with the state map in this scan; false when it was already.
  bool syncDir(const fs::InodeInfo& ino);
  void replayTLog(std::unique_ptr<smap::Iterator> it);
  void startWorkers();

  struct inoKey {
    int64_t low, high;
    bool operator==(const inoKey&) const = default;
  };
  struct inoHash {
    size_t operator()(const inoKey& k) const noexcept { return fs::HashInode(k.low, k.high); }
  };

  const fs::FileSystemPtr fs;
  // Used, not owned: the caller closes them once the walk is over.
  const std::shared_ptr<smap::SMap> stateMap;
  const std::shared_ptr<telemetry::Telemetry> tm;  // may be null
  const std::shared_ptr<JournalReader> journal;    // a journal walk's reader, else null

  const ResultQueuePtr itemsCh;
  base::Event abortCh;
  base::Event workerShutdown;
  base::BoundedQueue<workItem> dirCh;
  const ResultQueuePtr tlogCh;
  base::WaitGroup pathsWG;
  const WalkParams params;
  const pathfilter::Filter filter;

  mutable std::mutex mutex;         // serialises AbortWalk; guards errMsg
  std::atomic<bool> errorSet{false};  // written under mutex, once errMsg is set
  std::string errMsg;

  // The identifier's 16 bytes followed by the server path, for each entry handled by a journal walk.
  std::unordered_set<std::string> processedInode;      // guarded by inoMutex
  std::unordered_set<inoKey, inoHash> syncedDir;       // guarded by inoMutex
  std::unordered_set<std::string> deletedPaths;        // guarded by inoMutex
  // Set, with the reason, before a journal walk that lost its journal walks the folders instead; from then on
  // nothing is recorded as handled by the journal.
  std::atomic<bool> journalLostSet{false};
  std::string journalLost;                             // written before journalLostSet
  std::unordered_map<std::string, standing::kind> foldersStanding;  // guarded by inoMutex
  const fs::InodeHelperPtr inoHelper;
  std::mutex inoMutex;

  std::mutex rootMu;
  std::optional<fs::EntryIdentity> rootID;  // guarded by rootMu

  std::atomic<bool> walkStarted{false};
  std::atomic<bool> tlogStarted{false};
  std::vector<std::thread> workers;
  std::thread finisher;
  std::thread tlogTask;
};

// The error of a scan step that found the result queue closed under it.
base::Error scanAborted();

// The wall clock in whole seconds since 1970, the unit folder ages are compared in.
int64_t nowSeconds();

// Whether the entries are in non-decreasing byte order of name.
bool areEntriesSorted(const fs::DirEntryList& entries);

// The change kind a replayed T-Log record gets from what is on disk now.
ChangeType getChangeTypeTLog(const smap::Entry& entry, const tarselstat::Stat& st);

}  // namespace quillon::scan
