// The walker: one scan of one file set. It compares the volume with the state map folder by folder on a
// small pool of worker threads and puts one ResultItem on its result queue for every difference.
//
// Lifecycle: the caller opens the state map, the telemetry and, for a journal walk, the journal reader ->
// NewWalker -> optionally ProcessTLog (drain its queue until closed) -> Walk (drain the result queue until
// closed) -> the caller closes what it opened and destroys the walker. Destroying a walker whose queues are
// still being filled aborts it and joins every thread it started.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/batchqueue.h"
#include "base/error.h"
#include "base/queue.h"
#include "base/result.h"
#include "pkg/fs/fs.h"
#include "pkg/scanner/scan/changetype.h"
#include "pkg/scanner/scan/walkparams.h"
#include "pkg/scanner/smap/smap.h"
#include "pkg/scanner/usn/usn.h"

namespace quillon::telemetry {
class Telemetry;
}

namespace quillon::scan {

// "{FSetDir:x RootPaths:[a b] ...}": every field as name:value in declaration order.
std::string FormatWalkParams(const WalkParams& p);

// One result of the walk. A plain value handed over whole: the receiver owns it, and needs nothing else
// (no file system call) to hand it on or record it.
struct ResultItem {
  std::string DiskPath;      // empty for AgeUpdation
  fs::StatPtr Stat;          // from disk; for deletions the state-map record seen through SMapStat
  fs::Inode Ino;             // (0, 0) for the root, folder-scan deletions and age updates
  int64_t Age = MaxAge;      // MaxAge for added/modified, stored age for deletions, new age for AgeUpdation
  std::string ACL;           // marshalled security descriptor; empty for deletions and age updates
  std::string ACLSum;        // 20-byte SHA-1 of ACL; empty when ACL is
  scan::ChangeType ChangeType = ChangeType::NoChange;
  std::string ServerPath;    // volume-relative, '\'-separated; empty for the file-set root
  uint32_t MDAttr = 0;       // the metadata attribute word of Stat read from disk; 0 for deletions and age updates
};

using ResultQueue = base::BatchQueue<ResultItem>;
using ResultQueuePtr = std::shared_ptr<ResultQueue>;

// The state-map row of a result item: the T-Log row it is recorded with when handed out (change type in
// ChType), which is also the row a commit of the item writes; for an AgeUpdation item the age row, for an
// IdentityUpdation item the path with its identifier (ChType IdentityUpdation).
smap::Entry RowOf(const ResultItem& item);

// The journal reader a journal walk reads its records from.
using JournalReader = usn::Helper;

// What opening the journal gives: a reader (may be present even with an error) and whether the error is
// the journal's own kind (the walk then falls back to a folder walk) or any other failure.
struct JournalOpen {
  std::shared_ptr<JournalReader> Reader;
  base::Error Err;
  bool IsJournalError = false;
};
using JournalOpener =
    std::function<JournalOpen(const std::string& volume, bool isReFS, uint64_t journalID, int64_t lastUSN)>;

// Opens the journal of a UseUSN walk with openJournal (nothing without UseUSN). A journal error turns the
// walk into a folder walk (params.WalkType, logged); with any other error the walk must not start. Without
// an opener the journal error is "USN journal reader not available".
JournalOpen OpenJournal(WalkParams& params, const JournalOpener& openJournal);

// The opener of the system's change journals, whose files fsys reads. Any failure to open the journal (the
// volume cannot be opened, its journal neither queried nor created, or it cannot continue where the last
// scan stopped) is a journal error: the scan goes ahead as a folder walk instead of not starting at all.
JournalOpener SystemJournal(fs::FileSystemPtr fsys);
// The same over any journal device.
JournalOpener DeviceJournal(usn::DevicePtr dev);

// What a walker uses and does not own. The caller opened these, keeps them open while the walker runs and
// closes them itself; the walker only stops using the state map once its queues are closed.
struct WalkResources {
  std::shared_ptr<smap::SMap> Smap;               // required
  std::shared_ptr<telemetry::Telemetry> Tm;       // null: the walk goes on without statistics
  std::shared_ptr<JournalReader> Journal;         // a journal walk's reader; null for a folder walk
};

class Walker {
 public:
  virtual ~Walker() = default;

  // Starts the walk and returns the result queue, closed exactly once after the last item, also after an
  // abort. Closes the telemetry once the last item is queued. Errors (nothing queued, no thread started):
  // the file-set folder cannot be identified, opened, stat-ed or its ACL computed. A file-set folder that
  // goes, or is replaced by another, while the walk (or the replay before it) runs aborts the walk with
  // "file set folder <path> disappeared during the scan" ("... was replaced during the scan"), and nothing
  // its listings no longer show is reported deleted. Call once.
  virtual base::Result<ResultQueuePtr> Walk() = 0;

  // Replays the transaction log of an earlier run on a task of its own and returns its queue, closed when
  // the replay ends, whatever the reason. Error: the T-Log iterator cannot be opened (no queue, no task).
  // Call once, before Walk.
  virtual base::Result<ResultQueuePtr> ProcessTLog() = 0;

  // Records reason unless an earlier call did, and signals every loop of the walk to stop. Any thread, any
  // number of times; never blocks on the walk.
  virtual void AbortWalk(std::string_view reason) = 0;

  // Whether the walk was aborted, and the first reason. Thread-safe.
  virtual bool Error() const = 0;
  // Why a journal walk could not read its journal to the end (it wrapped, was deleted or disabled, or a read
  // failed) and walked the folders instead; empty when it did not. Valid once the walk ended.
  virtual std::string JournalLost() const = 0;
  virtual std::string ErrMsg() const = 0;

  // The parameters with defaults applied.
  virtual const WalkParams& Params() const = 0;

  // The journal walk's record of entries already handled, so an entry its journal records and a folder
  // listing both reach is handled once. An entry is its identifier at its server path: another name of the
  // same file (a hard link) is an entry of its own, and (0, 0) identifies nothing. Only a journal walk keeps
  // the record (a folder walk meets every path once), so it grows with the changes, not with the tree.
  // Thread-safe.
  virtual bool isInodeProcessed(const fs::InodeInfo& ino, std::string_view serverPath) = 0;
  virtual void proccessInode(const fs::InodeInfo& ino, std::string_view serverPath) = 0;

 protected:
  Walker() = default;
  Walker(const Walker&) = delete;
  Walker& operator=(const Walker&) = delete;
};

// Builds a walker over fs with the defaults, the filter and the queues. Errors: "FileSystem not specified
// for the walk", "State map not specified for the walk", the filter's build error.
base::Result<std::unique_ptr<Walker>> NewWalker(fs::FileSystemPtr fs, const WalkParams& params, WalkResources res);

}  // namespace quillon::scan
