// The walker: one scan of one file set. It compares the volume with the state map folder by folder on a
// small pool of worker threads and puts one ResultItem on its result queue for every difference.
//
// Lifecycle: NewWalker -> optionally ProcessTLog (drain its queue until closed) -> Walk (drain the result
// queue until closed) -> the owner closes Smap and destroys the walker. Destroying a walker whose queues are
// still being filled aborts it and joins every thread it started.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "pkg/base/batchqueue.h"
#include "pkg/base/error.h"
#include "pkg/base/queue.h"
#include "pkg/base/result.h"
#include "pkg/base/sync.h"
#include "pkg/fs/fs.h"
#include "pkg/scanner/pathfilter/pathfilter.h"
#include "pkg/scanner/scan/changetype.h"
#include "pkg/scanner/smap/smap.h"
#include "pkg/scanner/telemetry/telemetry.h"

namespace quillon::scan {

inline constexpr int walkTypeFolderWalk = 0;
inline constexpr int walkTypeUSNWalk = 1;

// The parameters of one walk. Zero values get the defaults documented per field.
struct WalkParams {
  std::string FSetDir;                     // folder on disk that stands for the volume root
  std::vector<std::string> RootPaths;      // absolute include folders; the first names the journal volume
  std::vector<std::string> ExcludeFolders;
  std::string ExcludeExts;                 // ';'-separated, empty = none
  std::string IncludeExts;                 // ';'-separated, empty = none
  int WorkerCount = 0;                     // 0 means 2
  int TMWorkerCount = 0;                   // 0 means 4
  bool UseUSN = false;
  bool SmartScan = false;
  bool ForceScan = false;                  // every known entry is Modified; smart scan off
  int64_t AgeThreshold = 0;                // seconds
  bool SkipACL = false;
  std::string DBFilePath;
  int SqliteNConn = 0;                     // below 1 means 2
  int WalkType = walkTypeFolderWalk;
  bool IsReFS = false;
  uint64_t JournalID = 0;
  int64_t LastUSN = 0;
};

// "{FSetDir:x RootPaths:[a b] ...}": every field as name:value in declaration order.
std::string FormatWalkParams(const WalkParams& p);

// One result of the walk. A plain value handed over whole: the receiver owns it.
struct ACLResult;

struct ResultItem {
  std::string DiskPath;      // empty for AgeUpdation
  fs::StatPtr Stat;          // from disk; for deletions the state-map record seen through SMapStat
  fs::Inode Ino;             // (0, 0) for the root, folder-scan deletions and age updates
  int64_t Age = MaxAge;      // MaxAge for added/modified, stored age for deletions, new age for AgeUpdation
  std::string ACL;           // marshalled security descriptor; empty for deletions and age updates
  std::string ACLSum;        // 20-byte SHA-1 of ACL; empty when ACL is
  scan::ChangeType ChangeType = ChangeType::NoChange;
  std::string ServerPath;    // volume-relative, '\'-separated; empty for the file-set root
};

using ResultQueue = base::BatchQueue<ResultItem>;
using ResultQueuePtr = std::shared_ptr<ResultQueue>;

// One folder waiting for a worker. Whoever processes it closes dir.
// What the smart-scan decision needs of a folder's own state-map record, as its parent read it while
// comparing the folder, so the decision does not look the record up again.
struct folderRecord {
  bool looked = false;  // the parent read the state map for this folder
  bool found = false;   // ... and the folder had a record
  bool isDir = false;
  int64_t age = 0;
  static folderRecord Of(const smap::Entry& e) { return {true, true, e.IsDir, e.Age}; }
  static folderRecord None() { return {true, false, false, 0}; }
};

struct workItem {
  fs::DirPtr dir;         // the open folder; null for a folder put aside unopened (below)
  fs::DirEntryPtr entry;  // with dir null: the folder's listing entry, opened by whoever processes it
  ChangeType ct = ChangeType::NoChange;  // with entry: the folder's change, counted once it is opened
  fs::StatPtr st;
  std::string serverPath;
  int level = 0;  // root 0, child = parent + 1
  folderRecord record;
};

// The journal reader as the walker sees it (implemented by package usn). Thread-safe.
class JournalReader {
 public:
  virtual ~JournalReader() = default;
  virtual uint64_t JournalID() const = 0;
  virtual int64_t LastUSN() const = 0;
};

// What opening the journal gives: a reader (may be present even with an error) and whether the error is
// the journal's own kind (the walk then falls back to a folder walk) or any other failure.
struct JournalOpen {
  std::shared_ptr<JournalReader> Reader;
  base::Error Err;
  bool IsJournalError = false;
};
using JournalOpener =
    std::function<JournalOpen(const std::string& volume, bool isReFS, uint64_t journalID, int64_t lastUSN)>;

class Walker;

// NewWalker's answer: a walker, an error, or a walker together with an error. With IsJournalError the
// walker is usable and runs a folder walk; with any other error next to a walker, that walker must not be
// walked (the journal could not be opened for another reason).
struct [[nodiscard]] NewWalkerResult {
  std::unique_ptr<Walker> W;
  base::Error Err;
  bool IsJournalError = false;
};

// Builds a walker: defaults, filter, state map (owned by the walker from now on), telemetry, queues, and
// with UseUSN the inode sets and the journal reader from openJournal. Without an opener a UseUSN walk falls
// back to a folder walk with a journal error ("USN journal reader not available").
// Errors: "FileSystem not specified for the walk"; the filter's build error; the state map's open error.
NewWalkerResult NewWalker(fs::FileSystemPtr fs, const WalkParams& params, JournalOpener openJournal = {});

class Walker {
 public:
  ~Walker();
  Walker(const Walker&) = delete;
  Walker& operator=(const Walker&) = delete;

  // Starts the walk and returns the result queue, closed exactly once after the last item, also after an
  // abort. Errors (nothing queued, no thread started): the file-set folder cannot be opened, stat-ed or its
  // ACL computed. Call once.
  base::Result<ResultQueuePtr> Walk();

  // Replays the transaction log of an earlier run on a task of its own and returns its queue, closed when
  // the replay ends, whatever the reason. Error: the T-Log iterator cannot be opened (no queue, no task).
  // Call once, before Walk.
  base::Result<ResultQueuePtr> ProcessTLog();

  // Records reason unless an earlier call did, and signals every loop of the walk to stop. Any thread, any
  // number of times; never blocks on the walk.
  void AbortWalk(std::string_view reason);

  // Whether the walk was aborted, and the first reason. Thread-safe.
  bool Error() const;
  std::string ErrMsg() const;

  // The parameters with defaults applied.
  const WalkParams& Params() const { return params; }

  // Shared with the commit pipeline; closed by the scan control service, not by the walker.
  const std::shared_ptr<smap::SMap> Smap;
  // Null only when telemetry could not be started (logged; the walk goes on without it).
  const std::unique_ptr<telemetry::Telemetry> Tm;
  // The journal reader; set only with UseUSN.
  std::shared_ptr<JournalReader> UsnHelper;

  // ---- Internal to the package (the directory scans, the journal walk, the T-Log replay) and its tests.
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

  // Journal identity bookkeeping (completed by the journal walk). (0, 0) is never "processed".
  bool isInodeProcessed(const fs::InodeInfo& ino);
  void proccessInode(const fs::InodeInfo& ino);

  bool aborted() const { return abortCh.IsSet(); }
  void sendStat(std::string_view key, int64_t value);
  void sendStat(std::string_view key, std::string text);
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
  // Journal walk hook: runs the walk of walkTypeUSNWalk.
  base::Result<ResultQueuePtr> usnWalk();

 private:
  friend NewWalkerResult NewWalker(fs::FileSystemPtr, const WalkParams&, JournalOpener);
  Walker(fs::FileSystemPtr fs, WalkParams params, pathfilter::Filter filter, std::shared_ptr<smap::SMap> sm,
         std::unique_ptr<telemetry::Telemetry> tm);

  void walkWorker();
  // One folder taken from the work queue or the worker's own list: opened if it was put aside unopened,
  // scanned, and its count lowered.
  void runFolder(workItem item);
  // Opens a folder put aside unopened and counts its statistics; false (logged, counted missed) on failure.
  bool openFolder(workItem& item);
  // Lowers the folder count for a folder that is done (or dropped).
  void folderDone();
  void finishWalk();
  void replayTLog(std::unique_ptr<smap::Iterator> it);
  void startWorkers();

  struct inoKey {
    int64_t low, high;
    bool operator==(const inoKey&) const = default;
  };
  struct inoHash {
    size_t operator()(const inoKey& k) const noexcept {
      return std::hash<int64_t>()(k.low) ^ (std::hash<int64_t>()(k.high) * 0x9e3779b97f4a7c15ULL);
    }
  };

  const fs::FileSystemPtr fs;
  const ResultQueuePtr itemsCh;
  base::Event abortCh;
  base::Event workerShutdown;
  base::BoundedQueue<workItem> dirCh;
  const ResultQueuePtr tlogCh;
  base::WaitGroup pathsWG;
  WalkParams params;
  const pathfilter::Filter filter;

  mutable std::mutex mutex;  // guards errorSet, errMsg
  bool errorSet = false;
  std::string errMsg;

  std::unordered_set<inoKey, inoHash> processedInode;  // guarded by inoMutex
  std::unordered_set<inoKey, inoHash> syncedDir;       // guarded by inoMutex
  fs::InodeHelperPtr inoHelper;
  std::mutex inoMutex;

  std::atomic<bool> walkStarted{false};
  std::atomic<bool> tlogStarted{false};
  std::vector<std::thread> workers;
  std::thread finisher;
  std::thread tlogTask;
};

// The error of a scan step that found the result queue closed under it.
base::Error scanAborted();

// The 20-byte SHA-1 checksum of a stat's marshalled ACL, and the marshalled bytes.
struct ACLResult {
  std::string ACL;
  std::string Sum;
};
base::Result<ACLResult> calculateACL(const tarselstat::Stat& st);

// Whether the entries are in non-decreasing byte order of name.
bool areEntriesSorted(const fs::DirEntryList& entries);

// The change kind a replayed T-Log record gets from what is on disk now.
ChangeType getChangeTypeTLog(const smap::Entry& entry, const tarselstat::Stat& st);

}  // namespace quillon::scan
