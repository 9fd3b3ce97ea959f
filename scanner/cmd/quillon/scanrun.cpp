#include "scanner/cmd/quillon/scanrun.h"

#include <utility>

#include "logger/level/level.h"
#include "scanner/cmd/quillon/startoptions.h"

namespace quillon::cmd {

namespace {

constexpr std::string_view kComponent = "scanner-restsrv";

}  // namespace

// ---- The batch stream ----

bool scanRun::batchStream::Queue(Batch batch) {
  scanWG.Add(1).IgnoreError();  // raising never fails
  if (outputCh.Push(std::move(batch))) return true;
  scanWG.Done().IgnoreError();  // raised just above
  return false;
}

std::optional<Batch> scanRun::batchStream::Take(std::chrono::milliseconds hold) {
  std::optional<Batch> batch = outputCh.PopFor(hold);
  if (batch) scanWG.Done().IgnoreError();  // Queue raised it for this batch
  return batch;
}

void scanRun::batchStream::Drain() {
  while (outputCh.Pop()) scanWG.Done().IgnoreError();  // Queue raised it for each batch
}

void scanRun::batchStream::EndOnceTaken() {
  scanWG.Wait();
  level::Info(kComponent, "Closing output channel");
  outputCh.Close();
}

// ---- Outstanding items ----

void scanRun::outstandingItems::Answered(int64_t n) {
  const base::WaitGroup::Lowered lowered = tLogWG.DoneN(n);
  // More answers than items outstanding would take the counter below zero; only the outstanding ones
  // count.
  if (!lowered.err.ok() && !released.load()) {
    level::Error(kComponent, "More outcomes posted than items outstanding", "posted", n, "outstanding", lowered.by);
  }
}

void scanRun::outstandingItems::Release() {
  released = true;
  // An answer arriving meanwhile may lower it first; DoneN stops at zero then.
  tLogWG.DoneN(tLogWG.Count()).err.IgnoreError();
}

// ---- The run ----

runStart scanRun::Start(ScanOptions options, fs::FileSystemPtr fileSystem, const walkOpener& open,
                        const scan::JournalOpener& openJournal) {
  setScannerCPUResources(options);
  for (const std::string& p : options.RootPaths) level::Info(kComponent, "Adding Path to scanner", "Path", p);
  scanopen::Opened created = open(std::move(fileSystem), walkParamsOf(options), openJournal);
  runStart out;
  if (!created.W) {
    level::Error(kComponent, "Error creating walker", "error", created.Err);
    out.Err = std::move(created.Err);
    return out;
  }
  if (created.IsJournalError) {
    level::Error(kComponent, "USN Error", "error", created.Err.message());
    out.Err = created.Err;
    out.JournalFallback = true;
  }
  out.Run.reset(new scanRun(std::move(created), options.ResultsThreshold));
  return out;
}

scanRun::scanRun(scanopen::Opened opened, int64_t threshold)
    : threshold(static_cast<size_t>(threshold)),
      walker(std::move(opened.W)),
      stateMap(std::move(opened.Smap)),
      tm(std::move(opened.Tm)),
      journal(std::move(opened.Journal)),
      record(std::move(opened.Record)),
      startedAt(opened.StartedAt) {
  pipelineTask = std::thread([this] { readAndBufferItems(); });
  commitTask = std::thread([this] { inputCh.Serve([this](std::vector<InputItem>& l) { applyOutcomes(l); }); });
  ageTask = std::thread([this] { ageUpdateCh.Serve([this](std::vector<smap::Entry>& l) { applyAges(l); }); });
}

scanRun::~scanRun() {
  if (!ended.load()) static_cast<void>(End(false, "Scan control service shut down"));
}

scanRun::take scanRun::TakeBatch(std::chrono::milliseconds hold) {
  if (std::optional<Batch> batch = outputCh.Take(hold)) return take{take::kind::batch, std::move(*batch)};
  // The pipeline ends the stream only once every batch has been taken.
  if (outputCh.Ended()) return take{take::kind::end, {}};
  return take{take::kind::notReady, {}};
}

base::Error scanRun::Post(std::vector<InputItem> outcomes) {
  if (!inputCh.Push(std::move(outcomes))) return base::Error::Other("the run has ended");
  return {};
}

USNDetailOutput scanRun::USNDetail() const {
  if (!journal) return USNDetailOutput{ReplyCode::Error, "The USN journal is not used by this scan", 0, 0};
  // A position is worth keeping only once the walk that starts from it completed: one kept after a walk that
  // failed or was stopped would skip what that walk never reported.
  if (walker->Error()) {
    return USNDetailOutput{ReplyCode::Error,
                           "The scan did not complete, no journal position to keep: " + walker->ErrMsg(), 0, 0};
  }
  if (!outputCh.Ended()) return USNDetailOutput{ReplyCode::Error, "The scan has not completed yet", 0, 0};
  // The journal could not be read to its end and the folders were walked instead: there is no position the
  // next scan could continue from.
  if (const std::string lost = walker->JournalLost(); !lost.empty()) {
    return USNDetailOutput{ReplyCode::USNError, "USN journal could not be read to the end: " + lost, 0, 0};
  }
  return USNDetailOutput{ReplyCode::Success, std::string(ReplyMessage::Success), journal->JournalID(),
                         journal->LastUSN()};
}

std::optional<telemetry::Stats> scanRun::Stats() const {
  if (!tm) return std::nullopt;
  return tm->GetStats();
}

void scanRun::AbortWalk(std::string_view reason) {
  walker->AbortWalk(reason);
  tLog.Release();
}

RestOutput scanRun::End(bool isDone, std::string_view reason) {
  ended = true;
  // The pipeline ends the stream only after the walk ended and every batch was handed out. A Done before
  // that comes from a caller that gave up: nobody will fetch the rest, so the walk is stopped and what is
  // still queued is dropped (those items are in the T-Log already and come back next run).
  if (!isDone || !outputCh.Ended()) {
    if (isDone) level::Warn(kComponent, "Done received before the end of the scan", "dropping", "queued changes");
    AbortWalk(reason);
  }
  outputCh.Drain();
  pipelineTask.join();

  // The state map is closed only once nothing writes to it any more: both tasks apply what was queued
  // and end before it is closed. The pipeline has ended, so no age list comes any more; an outcome list
  // posted meanwhile is applied, or refused once the queue is closed.
  inputCh.Settle();
  ageUpdateCh.Settle();
  inputCh.Close();
  ageUpdateCh.Close();
  commitTask.join();
  ageTask.join();

  // Every outcome is applied: a walk that completed leaves a state map that pictures its file set, and says
  // so, in its own transaction after the last commit.
  base::Error recorded;
  if (isDone && !walker->Error()) {
    // After a journal that was lost during the walk, the record vouches for the entries but for no journal
    // position: the next journal scan walks the folders and takes the journal's position from there.
    const bool lost = !walker->JournalLost().empty();
    smap::ScanRecord done = record;
    if (lost) done.FolderWalkAt = startedAt;  // the journal walk became a folder walk
    recorded = scanopen::RecordComplete(*stateMap, std::move(done), lost ? nullptr : journal.get());
    if (!recorded.ok()) level::Error(kComponent, "Unable to record the complete scan in the state map", "error", recorded);
  }
  if (base::Error err = scanopen::Close(stateMap, tm); !err.ok()) {
    return RestOutput{ReplyCode::Error, "SmapCloseError: " + err.message(), {}};
  }
  if (isDone && walker->Error()) return RestOutput{ReplyCode::Error, walker->ErrMsg(), {}};
  if (!recorded.ok()) return RestOutput{ReplyCode::Error, "Unable to record the complete scan: " + recorded.message(), {}};
  return RestOutput{ReplyCode::Success, std::string(ReplyMessage::Success), {}};
}

}  // namespace quillon::cmd
