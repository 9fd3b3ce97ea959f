// Scan telemetry: counters, maxima and distributions of one scan, aggregated in batches by a small worker
// pool, logged every ten minutes and at the end, and copied on request for the stats route.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "base/batchqueue.h"
#include "base/queue.h"
#include "base/result.h"
#include "base/sync.h"

namespace quillon::telemetry {

// A batch goes to the workers once it holds more than this many items.
inline constexpr size_t threshold = 1000;
// Period of the stats log.
inline constexpr std::chrono::nanoseconds interval{600000000000};
// Upper bounds of the size buckets, in bytes; a bound belongs to the lower bucket.
inline constexpr int64_t fs1K = 1024;
inline constexpr int64_t fs10K = 10240;
inline constexpr int64_t fs100K = 102400;
inline constexpr int64_t fs1M = 1048576;
inline constexpr int64_t fs16M = 16777216;
// Keys that are kept and served but never written to the log.
inline constexpr std::array<std::string_view, 2> ExcludeLogging = {"TotalDepth", "TotalWidth"};
// Items the producers may have buffered before a put waits for the collector.
inline constexpr size_t kDefaultQueueCapacity = 1024;

// The keys producers send (each counter item carries 1).
namespace key {
inline constexpr std::string_view FileAdded = "FileAdded";
inline constexpr std::string_view FileModified = "FileModified";
inline constexpr std::string_view FileDeleted = "FileDeleted";
inline constexpr std::string_view FileMissed = "FileMissed";
inline constexpr std::string_view FolderAdded = "FolderAdded";
inline constexpr std::string_view FolderModified = "FolderModified";
inline constexpr std::string_view FolderDeleted = "FolderDeleted";
inline constexpr std::string_view FolderMissed = "FolderMissed";
inline constexpr std::string_view FolderScanned = "FolderScanned";
inline constexpr std::string_view FolderSmartScanned = "FolderSmartScanned";
inline constexpr std::string_view FileScanned = "FileScanned";
inline constexpr std::string_view ChangedData = "ChangedData";  // bytes of an added or modified file
inline constexpr std::string_view ReparsePointFiltered = "ReparsePointFiltered";
inline constexpr std::string_view FileIneligible = "FileIneligible";
inline constexpr std::string_view FolderIneligible = "FolderIneligible";
inline constexpr std::string_view ACLChangeOnly = "ACLChangeOnly";
inline constexpr std::string_view MaxWidth = "MaxWidth";  // entries of a listed folder
inline constexpr std::string_view MaxDepth = "MaxDepth";  // level of an examined file
inline constexpr std::string_view TotalWidth = "TotalWidth";
inline constexpr std::string_view TotalDepth = "TotalDepth";
inline constexpr std::string_view AvgDepth = "AvgDepth";
inline constexpr std::string_view AvgWidth = "AvgWidth";
inline constexpr std::string_view ScanRate = "ScanRate";
inline constexpr std::string_view ScanDuration = "ScanDuration";
inline constexpr std::string_view FileDistribution = "FileDistribution";                // size in bytes
inline constexpr std::string_view FileDistributionChanged = "FileDistributionChanged";  // size in bytes
inline constexpr std::string_view FileExtension = "FileExtension";                      // text
inline constexpr std::string_view FileExtensionChanged = "FileExtensionChanged";        // text
}  // namespace key

// One observation: a key and its value, an integer for every key except the two extension keys, whose
// value is text.
struct Item {
  Item(std::string_view type, int64_t value) : TelemetryType(type), TelemetryValue(value) {}
  Item(std::string_view type, std::string text) : TelemetryType(type), TelemetryValue(std::move(text)) {}

  std::string TelemetryType;
  std::variant<int64_t, std::string> TelemetryValue;
};

// The aggregated values: plain integers, and per-bucket or per-extension counts for the four map keys.
using Counts = std::map<std::string, int64_t>;
using StatValue = std::variant<int64_t, Counts>;
using Stats = std::map<std::string, StatValue>;

// The name of the size bucket that holds `size` bytes: "0-1KB", ">1-10KB", ... ">16MB".
std::string_view SizeBucket(int64_t size);

class Telemetry;

struct Options {
  // Buffer in front of the collector. 0 hands every item over singly (a put returns once the collector
  // holds the item), which costs a thread wake-up per item; kept to measure against.
  size_t queueCapacity = kDefaultQueueCapacity;
  // Period of the stats log.
  std::chrono::nanoseconds logInterval = interval;
  // Wall clock in Unix milliseconds; empty means the system clock.
  std::function<int64_t()> nowMillis;
  // For tests only: runs on a worker before each merge, so a test can stall aggregation.
  std::function<void()> beforeMerge;
};

// Creates and starts a telemetry object with wCount workers (at least one) and writes the first stats log.
// The error is always none.
base::Result<std::unique_ptr<Telemetry>> Init(int wCount);
base::Result<std::unique_ptr<Telemetry>> Init(int wCount, Options opts);

// Thread-safe. Owns its collector, worker and logger threads; Close or the destructor joins them.
class Telemetry {
 public:
  ~Telemetry();
  Telemetry(const Telemetry&) = delete;
  Telemetry& operator=(const Telemetry&) = delete;

  // Hands one item to the collector, waiting while the collector is behind. False, with the item dropped,
  // once Close has begun; true means the item will be counted.
  bool PutTelemetryItem(Item item);
  // The same for every item of `items` in order (left empty), in one hand-over where the buffer has room.
  // False once Close has begun; the items not yet taken are dropped.
  bool PutTelemetryItems(std::vector<Item>& items);

  // A copy of the aggregated values, owned by the caller. Readable before and after Close.
  Stats GetStats() const;

  // Ends collection, waits until every accepted item is aggregated, stops the threads and writes the final
  // stats log. Idempotent: a later or concurrent call returns once the first has finished.
  void Close();

 private:
  friend base::Result<std::unique_ptr<Telemetry>> Init(int, Options);
  Telemetry(int wCount, Options opts);

  bool takeItems(std::vector<Item>& chunk);
  void processTelemetry();
  void telemetryWorkers();
  void asyncTelemetryStats();
  void updateTelemetryMap(const Stats& batch);  // mutex held
  void updateScanRate();                        // mutex held
  void logTelemetryStats(int lvl) const;
  int64_t now() const;

  const Options opts;
  const bool handOver;                                         // queueCapacity == 0
  base::BatchQueue<Item> telemetryCh;                          // producers -> collector, when buffered
  base::BoundedQueue<Item> handOverCh{0};                      // producers -> collector, when handOver
  base::BoundedQueue<std::vector<Item>> telemetryBufferCh{0};  // collector -> workers
  Stats telemetryMap;                                          // guarded by mutex
  const int tmWorkerCount;
  const int64_t startTime;
  base::WaitGroup tmWG;
  mutable std::mutex mutex;
  base::Event shutDownCh;

  std::mutex closeMu;   // serialises Close
  bool closed = false;  // guarded by closeMu
  std::thread collector;
  std::vector<std::thread> workers;
  std::thread statsLogger;
};

}  // namespace quillon::telemetry
