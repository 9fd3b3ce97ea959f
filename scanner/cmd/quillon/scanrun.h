// One scan run of the scan control service: the walk a start request opened and everything that runs
// around it. The result pipeline turns walker results into batches (each written to the T-Log first) that
// the change route takes; the commit task applies the outcome lists the commit route posts; the age task
// writes the quiet age and identifier updates of the walk. Internal to the service: the scanner (service.h)
// creates one run on the start request that opens its walk, routes the requests of the run to it and ends
// it on Done or Abort.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/queue.h"
#include "base/sync.h"
#include "pkg/fs/fs.h"
#include "pkg/scanner/scan/walker.h"
#include "pkg/scanner/scanopen/scanopen.h"
#include "pkg/scanner/smap/smap.h"
#include "pkg/scanner/telemetry/telemetry.h"
#include "scanner/cmd/quillon/wire.h"

namespace quillon::cmd {

// An age list is passed to the age task once it holds at least this many entries.
inline constexpr size_t AgeUpdateThreshold = 1000;

// The three lists a posted outcome list turns into; all empty when Err is set.
struct InputLists {
  std::vector<smap::Entry> commitList;  // "Update" and "CrossUpdate" entries, in list order
  std::vector<std::string> deleteList;  // "Delete" and "CrossUpdate" paths, in list order
  std::vector<std::string> failedList;  // "UploadFailed" paths
  base::Error Err;                      // the first undecodable aclsum
};

// Turns posted outcomes into state-map work. Unknown words and "Update"/"CrossUpdate" items without a stat
// are logged and skipped (their T-Log rows stay, so the next run hands them out again).
InputLists processInputList(std::span<const InputItem> items);

// Opens what one walk uses; scanopen::Open, or a fake in its place.
using walkOpener =
    std::function<scanopen::Opened(fs::FileSystemPtr, const scan::WalkParams&, const scan::JournalOpener&)>;

class scanRun;

// What a start gives: the run, or why none was started.
struct runStart {
  std::unique_ptr<scanRun> Run;  // null when the walk could not be opened; Err says why
  base::Error Err;               // with Run set and JournalFallback: why the journal cannot serve the walk
  bool JournalFallback = false;  // the walk runs as a folder walk instead of reading the journal
};

// One run. Thread-safe: the routes of any number of connections and the run's own tasks share it.
class scanRun {
 public:
  // Applies the processor limit of options to the process, opens the walk through open (over fileSystem,
  // with openJournal for a journal walk) and starts the pipeline, commit and age tasks. Whatever a failed
  // open had opened is closed again, so that another start may try other options. Blocks for the open.
  static runStart Start(ScanOptions options, fs::FileSystemPtr fileSystem, const walkOpener& open,
                        const scan::JournalOpener& openJournal);

  // Ends the run as an abort would when End was not called, and joins every task it started.
  ~scanRun();
  scanRun(const scanRun&) = delete;
  scanRun& operator=(const scanRun&) = delete;

  // What a change request takes.
  struct take {
    enum class kind { batch, notReady, end };
    kind Kind = kind::notReady;
    Batch Items;  // the batch, owned by the caller, with kind::batch
  };
  // Waits at most hold for the next batch. end once the pipeline has finished and every batch it queued
  // was taken: nothing more will come. A batch taken is handed out; its items count as outstanding until
  // their outcomes are posted.
  take TakeBatch(std::chrono::milliseconds hold);

  // Queues a posted outcome list for the commit task, blocking while two lists wait for it. Fails, dropping
  // the list, once End has closed the queue.
  base::Error Post(std::vector<InputItem> outcomes);

  // The reply of the usn route: the journal's identity and the position it was read to, told only once the
  // walk completed and every batch was taken; rc 2 with the reason before that, after a walk that failed
  // or was aborted, and for a scan that does not read the journal.
  USNDetailOutput USNDetail() const;

  // A copy of the telemetry's values, readable before and after End; none when telemetry could not be
  // started for this run.
  std::optional<telemetry::Stats> Stats() const;

  // Stops the walk with reason, which a later Done reports, and releases the pipeline's wait for replayed
  // outcomes (after an abort they can never all arrive). The run goes on until End. Any thread, the run's
  // tasks included; later calls keep the first reason.
  void AbortWalk(std::string_view reason);

  // Ends the run for a Done (isDone) or an Abort (or a shutdown) with reason. A Done after the last batch
  // was taken lets the walk stand; any other end stops it with reason and drops the batches still queued
  // (their items are in the T-Log and come back next run). Then waits until every list that was queued is
  // applied, and after a Done of a walk that completed records in the state map what it now pictures
  // (scanopen::RecordComplete), before the state map and the telemetry are closed. Returns the reply:
  // rc 2 with the walk's failure for a Done of a walk that failed, with the state map's error when it
  // could not be recorded or closed. Blocks for all of that and joins the run's tasks, so it must not be
  // called by one of them. Called once; the caller serialises ends and remembers the reply.
  RestOutput End(bool isDone, std::string_view reason);

 private:
  scanRun(scanopen::Opened opened, int64_t threshold);

  // The batches the pipeline hands out. The pipeline ends the stream only once every batch it queued was
  // taken, so an ended stream means every change of the run was handed out (or dropped by End).
  class batchStream {
   public:
    // Pipeline only. Blocks while two batches wait; false, dropping the batch, once the stream ended.
    bool Queue(Batch batch);
    // Waits at most hold for a batch; none when none came in time or the stream ended.
    std::optional<Batch> Take(std::chrono::milliseconds hold);
    // Takes and drops every batch until the stream ends.
    void Drain();
    // Pipeline only, last: waits until every queued batch was taken, then ends the stream.
    void EndOnceTaken();
    bool Ended() const { return outputCh.IsClosed(); }

   private:
    base::BoundedQueue<Batch> outputCh{2};
    // Batches queued and not yet taken: Queue raises it before the push (and lowers it again when the push
    // is refused), Take and Drain lower it for each batch they take. Never touched elsewhere.
    base::WaitGroup scanWG;
  };

  // The lists of one task (the commit task's outcome lists, the age task's quiet updates).
  template <typename List>
  class taskQueue {
   public:
    // Blocks while two lists wait; false, dropping the list, once closed.
    bool Push(List list) {
      pendingWG.Add(1).IgnoreError();  // raising never fails
      if (ch.Push(std::move(list))) return true;
      pendingWG.Done().IgnoreError();  // raised just above
      return false;
    }
    // The task's loop: applies each list in order, until the queue is closed and drained.
    template <typename Apply>
    void Serve(Apply apply) {
      while (std::optional<List> list = ch.Pop()) {
        apply(*list);
        pendingWG.Done().IgnoreError();  // Push raised it for this list
      }
    }
    // Blocks until every list that Push accepted (or is blocked in) has been applied.
    void Settle() { pendingWG.Wait(); }
    void Close() { ch.Close(); }

   private:
    base::BoundedQueue<List> ch{2};
    // Lists pushed and not yet applied: Push raises it before the push (and lowers it again when the push
    // is refused), Serve lowers it once a list is applied. So Settle also waits for a Push still blocked on
    // a full queue, which a Close would otherwise refuse after its list was already acknowledged as sent.
    base::WaitGroup pendingWG;
  };

  // Items queued for handing out whose outcomes have not been posted yet. The pipeline waits for the
  // replayed T-Log items to be answered before it starts the walk; an abort releases that wait for good.
  class outstandingItems {
   public:
    // Before a batch of n items is queued: raised first, so that an answer to it never comes before.
    void Expect(int64_t n) { tLogWG.Add(n).IgnoreError(); }  // raising never fails
    // A batch of n that could not be queued after all.
    void Withdraw(int64_t n) { tLogWG.DoneN(n).err.IgnoreError(); }  // unless a Release zeroed it meanwhile
    // n outcomes posted. Only the outstanding ones count; a surplus is logged unless Release came first
    // (after an abort every late answer is such a surplus and not worth a word).
    void Answered(int64_t n);
    // Zeroes the count for good: the pipeline's wait returns and no surplus is reported any more.
    void Release();
    // Pipeline only: blocks until every outstanding item is answered, or Release.
    void Wait() { tLogWG.Wait(); }

   private:
    // Raised by Expect, lowered by Withdraw, Answered and Release; never below zero (DoneN stops there).
    base::WaitGroup tLogWG;
    std::atomic<bool> released{false};
  };

  // The result pipeline: walker results -> T-Log -> batches.
  void readAndBufferItems();
  base::Error readAndBufferItemsBody();
  void processTLogItems(scan::ResultQueue& tlogQueue);
  base::Error processWalkItems(scan::ResultQueue& itemsQueue);
  bool queueBatch(Batch batch);
  void queueAgeList(std::vector<smap::Entry> ages);
  // The commit pipeline: posted outcomes and quiet updates -> state map.
  void applyOutcomes(const std::vector<InputItem>& list);
  void applyAges(std::vector<smap::Entry>& ages);

  // Set at construction and never replaced; the walker, state map, telemetry and journal reader are
  // thread-safe themselves. The state map and telemetry are closed by End, the rest by the destructor.
  const size_t threshold;                                 // items per batch
  const std::unique_ptr<scan::Walker> walker;
  const std::shared_ptr<smap::SMap> stateMap;
  const std::shared_ptr<telemetry::Telemetry> tm;         // null when telemetry could not be started
  const std::shared_ptr<scan::JournalReader> journal;     // set only for a use_usn scan whose journal opened
  const smap::ScanRecord record;                          // what the state map pictures once the walk completed
  const int64_t startedAt;                                // when the walk was opened (Unix seconds)

  batchStream outputCh;                                   // pipeline -> change route
  taskQueue<std::vector<InputItem>> inputCh;              // commit route -> commit task
  taskQueue<std::vector<smap::Entry>> ageUpdateCh;        // pipeline -> age task
  outstandingItems tLog;                                  // items handed out and not answered

  std::atomic<bool> ended{false};  // End was called
  // Started by the constructor after every field above, joined by End (or the destructor).
  std::thread pipelineTask;
  std::thread commitTask;
  std::thread ageTask;
};

}  // namespace quillon::cmd
