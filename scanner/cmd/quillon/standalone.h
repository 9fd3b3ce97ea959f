// The standalone driver: plays the uploader against the process's own scan control interface, writes every
// handed-out item to a results file and commits it as uploaded.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/queue.h"
#include "base/result.h"
#include "scanner/cmd/quillon/client.h"
#include "scanner/cmd/quillon/config.h"
#include "scanner/cmd/quillon/wire.h"

namespace quillon::fs {
class FileSystem;
}

namespace quillon::cmd {

// Capacity of the queue between the driver and the results writer.
inline constexpr size_t resultsQueueCapacity = 10;

// The results file. Each Write is one write call; Sync puts what was written on the disk. Not thread-safe:
// one writer at a time. The file is closed when the object goes.
class ResultsFile {
 public:
  virtual ~ResultsFile() = default;
  // Returns the number of bytes the single write call took.
  virtual base::Result<size_t> Write(std::string_view data) = 0;
  virtual base::Error Sync() = 0;
};

// Creates a new file, private to the process's user (base/privatefile.h). A results file is never truncated
// or overwritten: when the name is taken this fails with kExists and leaves the file alone.
base::Result<std::unique_ptr<ResultsFile>> CreateResultsFile(const std::string& path);

// base + "_" + the local time as YYYY_MM_DD_hh_mm_ss.
std::string resultsFileName(const std::string& base, const std::tm& local);

// The results file of a run started at local time `local`: named by resultsFileName, or, when a file of that
// name exists (a run started in the same second), by the first free one of that name + "-2", "-3", ... The
// name taken goes to *path. Errors: CreateResultsFile's other errors, or every candidate name taken.
base::Result<std::unique_ptr<ResultsFile>> CreateRunResultsFile(const std::string& base, const std::tm& local,
                                                                std::string* path);

// The line of one item: "ChangeType: %s, ItemType: %s, Mode: %d, MTime: %d, Size: %d, Path: %s\n". An item
// without a stat record is written with zero values.
std::string resultLine(const UploadItem& item);

// "D" for a folder mode, "L" for a link, "F" for anything else.
std::string_view itemType(uint32_t mode);

struct BatchCounts {
  std::vector<InputItem> commitList;
  int64_t items = 0;
  int64_t bytes = 0;  // st_size of the items that are neither deleted nor folders
};

// The commit list of one batch ("Delete" without stat, "CrossUpdate" and "Update" with the item's stat) and
// its contribution to the run totals.
BatchCounts processItems(const std::vector<UploadItem>& items);

// Writes the lines of one batch with one write and puts them on the disk. A short write fails with
// "Failed to write complete string to file".
base::Error writeResults(ResultsFile& file, const std::vector<UploadItem>& items);

// What the results writer reports for each batch it takes, in order.
using writtenQueue = base::BoundedQueue<base::Error>;

// The results writer task: writes each batch taken from input until input is closed, and reports each
// outcome on written. A failed write is logged ("Error in writing to Results File") and ends the process
// through exitProcess(1); if that returns (tests), the writer reports the error and stops taking batches.
void resultsWriterWorker(ResultsFile& file, base::BoundedQueue<std::vector<UploadItem>>& input, writtenQueue& written,
                         const std::function<void(int)>& exitProcess);

// The line a person at a terminal sees on standard error: redrawn in place while the scan runs, then
// replaced by a one-line summary. Draws nothing when out is empty.
class ProgressLine {
 public:
  explicit ProgressLine(std::function<void(std::string_view)> out) : out_(std::move(out)) {}
  // Redraws at most every redrawEvery of elapsed time, so small batches do not flood the terminal.
  void Update(int64_t items, int64_t bytes, std::chrono::nanoseconds elapsed);
  // Replaces the progress line with text and ends the line.
  void Finish(const std::string& text);

  static constexpr std::chrono::milliseconds redrawEvery{200};

 private:
  void draw(const std::string& text, bool final);

  std::function<void(std::string_view)> out_;
  size_t shown_ = 0;  // length of the line on screen, to blank out what a shorter line leaves behind
  bool drawn_ = false;
  std::chrono::nanoseconds lastDraw_{0};
};

// 1536 -> "1.5 KiB".
std::string humanBytes(int64_t n);

// True when standard error is a terminal (a console on Windows).
bool StderrIsTerminal();

// The calendar time of t in the machine's local time zone.
std::tm LocalTime(std::time_t t);

// Timing and process actions of the driver; the program uses these defaults.
struct StandaloneSettings {
  std::chrono::milliseconds ReadyPingInterval{5'000};
  HTTPClient HTTP = DefaultHTTPClient();
  // Ends the process when the results file cannot be written.
  std::function<void(int)> Exit = [](int code) { std::_Exit(code); };
  // Where the progress line goes; empty draws nothing. Default: standard error when it is a terminal.
  std::function<void(std::string_view)> Progress = defaultProgress();

  static std::function<void(std::string_view)> defaultProgress();
};

// Runs one standalone scan to its end against 127.0.0.1:port. fileSystem is not used. Returns success after a
// complete scan only: a walk that the done reply reports as failed is an error too. The caller logs any error
// ("Unable to to do scan") and exits 1; the progress line has said how the run ended. Once the start request has
// succeeded the done request is sent on every way out, after every handed-out item is in the results file.
// A batch is committed only after its lines are on disk, so a process killed in between hands it out again
// in the next run instead of losing it from the results.
base::Error startScannerClient(const WalkOptions& opts, fs::FileSystem* fileSystem, const std::string& scanID,
                               int64_t port, const StandaloneSettings& settings = {});

// The start options of a standalone scan: the configuration one to one; with use_usn a journal walk without
// a position of its own, which continues from the position the state map recorded at the end of the last
// complete scan (the service walks the folders when it has none).
ScanOptions standaloneScanOptions(const WalkOptions& opts);

// Where earlier versions kept the journal position beside the state map. A position there cannot be tied to
// the state map it sits beside (that may have been replaced since), so it is no longer used: a run that
// finds the file logs what it held and removes it.
std::string JournalPositionFile(const std::string& dbFilePath);
void RetireJournalPositionFile(const std::string& dbFilePath);

}  // namespace quillon::cmd
