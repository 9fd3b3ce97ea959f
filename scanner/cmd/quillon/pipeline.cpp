// The tasks of a scan run: the result pipeline (walker results -> T-Log -> batches handed out) and the
// commit pipeline (posted outcomes and quiet updates -> state map).
#include <utility>

#include "logger/level/level.h"
#include "scanner/cmd/quillon/base64.h"
#include "scanner/cmd/quillon/convert.h"
#include "scanner/cmd/quillon/scanrun.h"

namespace quillon::cmd {

namespace {

constexpr std::string_view kComponent = "scanner-restsrv";

}  // namespace

// ---- Result pipeline ----

void scanRun::readAndBufferItems() {
  struct closing {
    batchStream& out;
    ~closing() {
      level::Info(kComponent, "Waiting for scan items to finish before closing output channel");
      out.EndOnceTaken();
    }
  } closeOutput{outputCh};
  readAndBufferItemsBody().IgnoreError();  // logged and recorded in the walker where it arose
}

base::Error scanRun::readAndBufferItemsBody() {
  scan::Walker* w = walker.get();
  base::Result<scan::ResultQueuePtr> tlog = w->ProcessTLog();
  if (!tlog.ok()) {
    level::Error(kComponent, "Error initializing TLog Processing", "error", tlog.error());
    AbortWalk("Error initializing TLog Processing");
    return tlog.error();
  }
  processTLogItems(**tlog);

  level::Info(kComponent, "Waiting for TLog items to be committed by uploader");
  // Replayed items that can no longer be answered (an aborted run) must not hold the pipeline: an abort
  // releases this wait, and an aborted walk is not started.
  if (!w->Error()) tLog.Wait();
  if (w->Error()) {
    level::Info(kComponent, "TLog processing ended by an abort; the walk is not started", "reason", w->ErrMsg());
    return {};
  }
  level::Info(kComponent, "TLog processing completed successfully");

  base::Result<scan::ResultQueuePtr> items = w->Walk();
  if (!items.ok()) {
    level::Error(kComponent, "Error starting the scan process", "error", items.error());
    AbortWalk("Error starting the scan process");
    return items.error();
  }
  if (base::Error err = processWalkItems(**items); !err.ok()) {
    level::Error(kComponent, "Error processing walk items", "error", err);
    AbortWalk("Error processing walk items");
    return err;
  }
  return {};
}

bool scanRun::queueBatch(Batch batch) {
  const auto n = static_cast<int64_t>(batch.size());
  tLog.Expect(n);
  if (outputCh.Queue(std::move(batch))) return true;
  tLog.Withdraw(n);
  return false;
}

void scanRun::queueAgeList(std::vector<smap::Entry> ages) {
  // Refused only once End closed the queue, after the pipeline ended: nothing is lost that could be kept.
  static_cast<void>(ageUpdateCh.Push(std::move(ages)));
}

void scanRun::processTLogItems(scan::ResultQueue& tlogQueue) {
  scan::Walker* w = walker.get();
  const size_t limit = threshold;
  Batch batch;
  int64_t count = 0;
  // After an abort the queue is still drained, so the replay task can end; nothing more is handed out.
  while (std::optional<scan::ResultItem> item = tlogQueue.Pop()) {
    if (w->Error()) continue;
    batch.push_back(toUploadItem(*item));
    count++;
    if (batch.size() >= limit) {
      queueBatch(std::move(batch));
      batch = Batch();
    }
  }
  if (!batch.empty() && !w->Error()) queueBatch(std::move(batch));
  level::Info(kComponent, "Total number of items processed from TLog", "Count", count);
}

base::Error scanRun::processWalkItems(scan::ResultQueue& itemsQueue) {
  scan::Walker* w = walker.get();
  smap::SMap& sm = *stateMap;
  const size_t limit = threshold;
  Batch batch;
  std::vector<smap::Entry> tlogList;
  std::vector<smap::Entry> ages;
  std::vector<smap::Entry> identities;
  base::Error failure;

  // A batch becomes visible only once its items are in the T-Log, in one write.
  auto flush = [&]() -> bool {
    if (base::Error err = sm.InsertTLog(tlogList); !err.ok()) {
      level::Error(kComponent, "Error inserting into T-Log", "error", err);
      AbortWalk("Error inserting into T-Log: " + err.message());
      failure = err;
      return false;
    }
    queueBatch(std::move(batch));
    batch = Batch();
    tlogList.clear();
    return true;
  };

  // After a failure or an abort the walk's queue is still drained: its workers wait on it and the walk
  // must end before the state map may be closed. What arrives then is dropped; the next walk finds it again.
  while (std::optional<scan::ResultItem> item = itemsQueue.Pop()) {
    if (!failure.ok() || w->Error()) continue;
    smap::Entry entry = scan::RowOf(*item);
    // Age and identifier updates are quiet writes of the age task, never handed out. An age goes only after
    // the T-Log holds the changes found below its folder (a smart walk trusts the age); an identifier can go
    // at any time, and goes as soon as a list is full, so an unchanged tree does not pile them up.
    if (item->ChangeType == scan::ChangeType::IdentityUpdation) {
      identities.push_back(std::move(entry));
      if (identities.size() >= AgeUpdateThreshold) {
        queueAgeList(std::move(identities));
        identities = {};
      }
    } else if (item->ChangeType == scan::ChangeType::AgeUpdation) {
      ages.push_back(std::move(entry));
    } else {
      tlogList.push_back(std::move(entry));
      batch.push_back(toUploadItem(*item));
    }
    if (batch.size() >= limit) {
      if (!flush()) continue;
      if (ages.size() >= AgeUpdateThreshold) {
        queueAgeList(std::move(ages));
        ages = {};
      }
    }
  }
  if (!failure.ok() || w->Error()) return failure;
  if (!batch.empty() && !flush()) return failure;
  if (!ages.empty()) queueAgeList(std::move(ages));
  if (!identities.empty()) queueAgeList(std::move(identities));
  return {};
}

// ---- Commit pipeline ----

InputLists processInputList(std::span<const InputItem> items) {
  InputLists out;
  auto entryOf = [](const InputItem& item, smap::Entry* e) -> base::Error {
    base::Result<std::string> sum = decodeStr(item.Stat->ACLSum);
    if (!sum.ok()) return sum.error();
    const Stat& st = *item.Stat;
    *e = smap::Entry{item.ServerPath, st.IsDir, st.MTime, 0, st.Ino, st.InoHigh, 0, st.Size, st.Mode,
                     std::move(sum).value(), st.MDAttr};
    return {};
  };
  for (const InputItem& item : items) {
    const bool update = item.OpType == OpTypeWord::Update;
    const bool cross = item.OpType == OpTypeWord::CrossUpdate;
    if (item.OpType == OpTypeWord::Delete) {
      out.deleteList.push_back(item.ServerPath);
    } else if (item.OpType == OpTypeWord::UploadFailed) {
      out.failedList.push_back(item.ServerPath);
    } else if (update || cross) {
      // Without a stat there is nothing to record; the T-Log row stays and the item comes back next run.
      if (!item.Stat) {
        level::Error("quillon", "Stat missing in outcome; item skipped", "optype", item.OpType, "path", item.ServerPath);
        continue;
      }
      smap::Entry e;
      if (base::Error err = entryOf(item, &e); !err.ok()) {
        InputLists failed;
        failed.Err = err.Wrap("aclsum of " + item.ServerPath);
        return failed;
      }
      if (cross) out.deleteList.push_back(item.ServerPath);
      out.commitList.push_back(std::move(e));
    } else {
      level::Error("quillon", "Invalid operation type received for smap", "optype", item.OpType, "path",
                   item.ServerPath);
    }
  }
  return out;
}

void scanRun::applyOutcomes(const std::vector<InputItem>& list) {
  InputLists lists = processInputList(list);
  if (!lists.Err.ok()) {
    level::Error(kComponent, "Error processing input list", "error", lists.Err);
    AbortWalk("Error processing input items");
  }
  if (!lists.failedList.empty()) {
    level::Error(kComponent, "upload of some files failed", "count", lists.failedList.size());
  }
  // Deletions and updates in one transaction: a cross rename is both, and a list written in part would
  // leave its path with neither a row nor a T-Log row. Unwritten, every item of the list keeps its T-Log
  // row and the next run hands it out again.
  bool inDeletion = false;
  if (base::Error err = stateMap->Commit(lists.deleteList, lists.commitList, &inDeletion); !err.ok()) {
    const char* what = inDeletion ? "Error in deleting from smap" : "Error in updating smap";
    level::Error(kComponent, what, "error", err);
    AbortWalk(std::string(what) + ": " + err.message());
  }
  tLog.Answered(static_cast<int64_t>(list.size()));
}

void scanRun::applyAges(std::vector<smap::Entry>& rows) {
  // The pipeline queues age lists and identifier lists apart (an age waits for the T-Log, an identifier does
  // not): a list is all of one kind.
  const bool identities =
      !rows.empty() && rows.front().ChType == static_cast<int32_t>(scan::ChangeType::IdentityUpdation);
  const base::Error err = identities ? stateMap->UpdateIdentity(rows) : stateMap->UpdateAge(rows);
  if (err.ok()) return;
  const std::string what =
      identities ? "Error in recording file identifiers in smap" : "Error in updating age in smap";
  level::Error(kComponent, what, "error", err);
  AbortWalk(what + ": " + err.message());
}

}  // namespace quillon::cmd
