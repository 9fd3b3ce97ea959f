#include "scanner/cmd/quillon/standalone.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

#include "logger/level/level.h"
#include "base/fspath.h"
#include "base/text.h"

namespace quillon::cmd {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kStartScanRefused = "Non zero return code received in StartScan";
// The wait after "Changes not ready" before the next change request.
constexpr std::chrono::milliseconds kNotReadyPause{5};
constexpr const char* kGetChangesRefused = "Non zero return code received in GetChanges";
constexpr const char* kCommitRefused = "Non zero return code received in CommitChanges";

// The results writer task and the two queues it shares with the driver. The driver hands over one batch
// and waits for its outcome before committing it: a committed batch is never missing from the results file,
// even when the process dies right after the commit.
class resultsWriter {
 public:
  resultsWriter(std::unique_ptr<ResultsFile> file, std::function<void(int)> exitProcess)
      : file_(std::move(file)),
        exit_(std::move(exitProcess)),
        input_(resultsQueueCapacity),
        written_(resultsQueueCapacity) {
    level::Info("quillon", "Starting results writer worker");
    // An exception escaping the task reaches the process's fault handler through std::terminate.
    thread_ = std::thread([this] { resultsWriterWorker(*file_, input_, written_, exit_); });
  }
  ~resultsWriter() { Finish(); }
  resultsWriter(const resultsWriter&) = delete;
  resultsWriter& operator=(const resultsWriter&) = delete;

  // Returns once the batch's lines are on disk, with the write's outcome.
  base::Error Write(std::vector<UploadItem> batch) {
    if (!input_.Push(std::move(batch))) return base::Error::Closed("the results writer has stopped");
    std::optional<base::Error> outcome = written_.Pop();
    if (!outcome) return base::Error::Closed("the results writer has stopped");
    return *outcome;
  }

  // Ends the queue and waits for the task: everything handed over is written when this returns.
  void Finish() {
    input_.Close();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::unique_ptr<ResultsFile> file_;
  std::function<void(int)> exit_;
  base::BoundedQueue<std::vector<UploadItem>> input_;
  writtenQueue written_;
  std::thread thread_;
};

struct runTotals {
  int64_t items = 0;
  int64_t bytes = 0;
};

void waitForServer(Client& client, std::chrono::milliseconds interval) {
  for (;;) {
    base::Result<RestOutput> reply = client.Ping();
    if (reply.ok()) break;
    level::Info("quillon", "REST Server is not yet up...", "error", reply.error());
    std::this_thread::sleep_for(interval);
  }
  level::Info("quillon", "REST Server is up successfully");
}

// The fetch-write-commit loop, from the first change request to the end of the scan.
base::Error fetchAndCommit(Client& client, resultsWriter& writer, Clock::time_point start, ProgressLine& progress,
                           runTotals* totals) {
  Clock::time_point prevTime = start;
  for (;;) {
    base::Result<RestOutput> changes = client.GetChanges();
    if (!changes.ok()) {
      level::Error("quillon", "Error in getting changes", "error", changes.error());
      return changes.error();
    }
    switch (changes->Rc) {
      case ReplyCode::Success:
        break;
      case ReplyCode::NoChanges:
        // Keeps the elapsed time moving on the terminal while the walk has nothing to hand out. A service
        // that answers at once is not asked again at once: the poll would take a processor from the walk.
        progress.Update(totals->items, totals->bytes, Clock::now() - start);
        std::this_thread::sleep_for(kNotReadyPause);
        continue;
      case ReplyCode::EndOfScan: {
        level::Error("quillon", "End of scan received");
        level::Info("quillon", "Final Scan Results", "TotalScanFiles", totals->items, "TotalScanSize", totals->bytes,
                    "TotalScanTime", Clock::now() - start);
        base::Result<StatOutput> stats = client.GetStats();
        if (!stats.ok()) {
          level::Error("quillon", "Error in getting stats", "error", stats.error());
          return stats.error();
        }
        return {};
      }
      default:
        level::Error("quillon", kGetChangesRefused, "RC", changes->Rc, "Message", changes->Message);
        return base::Error::Other(kGetChangesRefused);
    }

    BatchCounts counts = processItems(changes->Result);
    base::Error written = writer.Write(std::move(changes->Result));
    if (!written.ok()) return written;
    base::Result<RestOutput> committed = client.CommitChanges(counts.commitList);
    if (!committed.ok()) {
      level::Error("quillon", "Error in commiting changes", "error", committed.error());
      return committed.error();
    }
    if (committed->Rc != ReplyCode::Success) {
      level::Error("quillon", kCommitRefused, "RC", committed->Rc, "Message", committed->Message);
      return base::Error::Other(kCommitRefused);
    }
    totals->items += counts.items;
    totals->bytes += counts.bytes;
    const Clock::time_point now = Clock::now();
    level::Info("TotalFiles", totals->items, "TotalSize", totals->bytes, "BatchTime", now - prevTime, "TotalTime",
                now - start);
    prevTime = now;
    progress.Update(totals->items, totals->bytes, now - start);
  }
}

// Sends the done request. What goes wrong is logged and returned for the person at the terminal; it does not
// change the driver's result.
base::Error sendDone(Client& client) {
  base::Result<RestOutput> done = client.Done();
  if (!done.ok()) {
    level::Error("quillon", "Error in doing done", "error", done.error());
    return done.error();
  }
  if (done->Rc != ReplyCode::Success) {
    level::Error("quillon", "Non zero return code received in Done", "RC", done->Rc, "Message", done->Message);
    return base::Error::Other(done->Message);
  }
  return {};
}

std::string countsText(const runTotals& t, std::chrono::nanoseconds elapsed) {
  return std::to_string(t.items) + (t.items == 1 ? " item, " : " items, ") + humanBytes(t.bytes) + " in " +
         base::FormatDuration(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed));
}

}  // namespace

std::string resultsFileName(const std::string& base, const std::tm& local) {
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d_%02d_%02d_%02d_%02d_%02d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return base + "_" + stamp;
}

base::Result<std::unique_ptr<ResultsFile>> CreateRunResultsFile(const std::string& base, const std::tm& local,
                                                                std::string* path) {
  // Far more runs than can start in one second; the bound only keeps a broken folder from looping forever.
  constexpr int kMaxRunsPerSecond = 1000;
  const std::string name = resultsFileName(base, local);
  for (int n = 1; n <= kMaxRunsPerSecond; n++) {
    *path = n == 1 ? name : name + "-" + std::to_string(n);
    base::Result<std::unique_ptr<ResultsFile>> file = CreateResultsFile(*path);
    if (file.ok() || file.error().kind() != base::ErrorKind::kExists) return file;
  }
  return base::Error(base::ErrorKind::kExists, "no free results file name for " + name);
}

std::string_view itemType(uint32_t mode) {
  switch (mode & 0xF000) {
    case 0x4000:
      return "D";
    case 0xA000:
      return "L";
    default:
      return "F";
  }
}

std::string resultLine(const UploadItem& item) {
  const Stat st = item.Stat.value_or(Stat{});
  std::string line;
  line.reserve(96 + item.DiskPath.size());
  line.append("ChangeType: ").append(item.ChangeType);
  line.append(", ItemType: ").append(itemType(st.Mode));
  line.append(", Mode: ").append(std::to_string(st.Mode));
  line.append(", MTime: ").append(std::to_string(st.MTime));
  line.append(", Size: ").append(std::to_string(st.Size));
  line.append(", Path: ").append(item.DiskPath);
  line.push_back('\n');
  return line;
}

BatchCounts processItems(const std::vector<UploadItem>& items) {
  BatchCounts out;
  out.commitList.reserve(items.size());
  for (const UploadItem& item : items) {
    InputItem in;
    in.ServerPath = item.ServerPath;
    const bool deleted = item.ChangeType == ChangeTypeWord::Deleted;
    if (deleted) {
      in.OpType = OpTypeWord::Delete;
    } else {
      in.OpType = item.ChangeType == ChangeTypeWord::CrossRename ? OpTypeWord::CrossUpdate : OpTypeWord::Update;
      in.Stat = item.Stat;
    }
    out.commitList.push_back(std::move(in));
    out.items++;
    if (!deleted && item.Stat && !item.Stat->IsDir) out.bytes += item.Stat->Size;
  }
  return out;
}

base::Error writeResults(ResultsFile& file, const std::vector<UploadItem>& items) {
  std::string text;
  for (const UploadItem& item : items) text += resultLine(item);
  if (text.empty()) return {};
  base::Result<size_t> n = file.Write(text);
  if (!n.ok()) return n.error();
  if (*n < text.size()) return base::Error(base::ErrorKind::kIO, "Failed to write complete string to file");
  return file.Sync();
}

void resultsWriterWorker(ResultsFile& file, base::BoundedQueue<std::vector<UploadItem>>& input, writtenQueue& written,
                         const std::function<void(int)>& exitProcess) {
  while (std::optional<std::vector<UploadItem>> batch = input.Pop()) {
    base::Error err = writeResults(file, *batch);
    if (err.ok()) {
      written.Push(base::Error());
      continue;
    }
    level::Error("quillon", "Error in writing to Results File", "error", err);
    exitProcess(1);
    // Only reached when the exit action returns: refuse further batches so nobody waits on a dead writer.
    written.Push(err);
    written.Close();
    input.Close();
    return;
  }
}

std::string humanBytes(int64_t n) {
  if (n < 1024) return std::to_string(n) + " B";
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double v = static_cast<double>(n);
  size_t unit = 0;
  v /= 1024;
  while (v >= 1024 && unit + 1 < std::size(kUnits)) {
    v /= 1024;
    unit++;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f %s", v, kUnits[unit]);
  return buf;
}

void ProgressLine::Update(int64_t items, int64_t bytes, std::chrono::nanoseconds elapsed) {
  if (!out_) return;
  if (drawn_ && elapsed - lastDraw_ < redrawEvery) return;
  drawn_ = true;
  lastDraw_ = elapsed;
  draw("quillon: " + std::to_string(items) + " items, " + humanBytes(bytes) + ", " +
           base::FormatDuration(std::chrono::duration_cast<std::chrono::seconds>(elapsed)),
       false);
}

void ProgressLine::Finish(const std::string& text) {
  if (!out_) return;
  draw(text, true);
}

void ProgressLine::draw(const std::string& text, bool final) {
  std::string s = "\r" + text;
  if (text.size() < shown_) s.append(shown_ - text.size(), ' ');
  if (final) s.push_back('\n');
  shown_ = final ? 0 : text.size();
  out_(s);
}

std::function<void(std::string_view)> StandaloneSettings::defaultProgress() {
  if (!StderrIsTerminal()) return {};
  return [](std::string_view s) {
    std::fwrite(s.data(), 1, s.size(), stderr);
    std::fflush(stderr);
  };
}

ScanOptions standaloneScanOptions(const WalkOptions& opts) {
  ScanOptions so;
  so.RootPaths = opts.RootPaths;
  so.FSetDir = opts.FSetDir;
  so.ScanWorkerCount = opts.ScanWorkerCount;
  so.ResultsThreshold = opts.ResultsThreshold;
  so.UseUSN = opts.UseUSN;
  so.SmartScan = opts.SmartScan;
  so.ForceScan = opts.ForceScan;
  so.SSAgeThreshold = opts.SSAgeThreshold;
  so.SkipACL = opts.SkipACL;
  // A configuration without a filters block scans without filters.
  if (opts.Filters) {
    so.Filters.ExcludeFolders = opts.Filters->ExcludeFolders;
    so.Filters.ExcludeExt = opts.Filters->ExcludeExtensions;
    so.Filters.IncludeExt = opts.Filters->IncludeExtensions;
  }
  so.DBFilePath = opts.DBFilePath;
  so.SqliteNConn = opts.SqliteNConns;
  so.WalkType = opts.UseUSN ? 1 : 0;
  so.USNWalkParams = USNParams{};
  so.MaxGoCPUs = opts.MaxGoCPUs;
  so.JournalFullWalkDays = opts.UseUSN ? opts.JournalFullWalkDays : 0;
  so.EnforceScanWC = opts.EnforceScanWorkerCount;
  return so;
}

std::string JournalPositionFile(const std::string& dbFilePath) { return dbFilePath + "-usn"; }

void RetireJournalPositionFile(const std::string& dbFilePath) {
  const std::string file = JournalPositionFile(dbFilePath);
  const std::filesystem::path path = base::Utf8Path(file);
  std::error_code ec;
  if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ec))) return;
  std::string body;
  {
    std::ifstream in(path, std::ios::binary);
    char buf[256];
    in.read(buf, sizeof buf);
    body.assign(buf, static_cast<size_t>(in.gcount()));
  }
  level::Warn("quillon", "Removing the journal position file of an earlier version; the state map keeps the position now",
              "File", file, "Content", body);
  if (!std::filesystem::remove(path, ec) && ec) {
    level::Error("quillon", "Unable to remove the journal position file", "File", file, "error", ec.message());
  }
}

base::Error startScannerClient(const WalkOptions& opts, fs::FileSystem* /*fileSystem*/, const std::string& scanID,
                               int64_t port, const StandaloneSettings& settings) {
  // Whatever ends the run, a person at the terminal gets one line saying how it ended.
  ProgressLine progress(settings.Progress);
  auto notStarted = [&](const std::string& why) {
    progress.Finish("quillon: scan not started: " + why + "; see the log " + opts.LogFile);
  };

  std::string path;
  base::Result<std::unique_ptr<ResultsFile>> file =
      CreateRunResultsFile(opts.ResultsFile, LocalTime(std::time(nullptr)), &path);
  if (!file.ok()) {
    notStarted(file.error().message());
    return file.error();
  }
  resultsWriter writer(std::move(*file), settings.Exit);

  const Clock::time_point start = Clock::now();
  Client client = NewClient("127.0.0.1:" + std::to_string(port), settings.HTTP, scanID);
  waitForServer(client, settings.ReadyPingInterval);

  const ScanOptions so = standaloneScanOptions(opts);
  RetireJournalPositionFile(opts.DBFilePath);
  base::Result<RestOutput> started = client.StartScan(so);
  if (!started.ok()) {
    level::Error("quillon", "Error in starting scan", "error", started.error());
    notStarted(started.error().message());
    return started.error();
  }
  if (started->Rc == ReplyCode::USNError) {
    // The service fell back to a folder walk; the scan is as complete as one without the journal.
    level::Warn("quillon", "USN journal not usable, scanning as a folder walk", "RC", started->Rc, "Message",
                started->Message);
  } else if (started->Rc != ReplyCode::Success) {
    level::Error("quillon", kStartScanRefused, "RC", started->Rc, "Message", started->Message);
    notStarted(started->Message);  // the service's reason, not the driver's summary of it
    return base::Error::Other(kStartScanRefused);
  }

  // From here on the done request is owed on every way out.
  runTotals totals;
  base::Error err = fetchAndCommit(client, writer, start, progress, &totals);
  writer.Finish();
  const base::Error doneErr = sendDone(client);
  const std::string counts = countsText(totals, Clock::now() - start);
  if (err.ok() && doneErr.ok()) {
    progress.Finish("quillon: scan finished: " + counts + "; results in " + path);
    return {};
  }
  if (err.ok()) {
    // The service recorded a failure of the walk (or could not say how it ended): the scan is not complete,
    // though everything handed out so far is in the results file and committed.
    progress.Finish("quillon: scan ended with an error after " + counts + ": " + doneErr.message() + "; results in " +
                    path + "; see the log " + opts.LogFile);
    return doneErr;
  }
  progress.Finish("quillon: scan failed after " + counts + ": " + err.message() + "; results so far in " + path +
                  "; see the log " + opts.LogFile);
  return err;
}

}  // namespace quillon::cmd
