#include "pkg/scanner/telemetry/telemetry.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "logger/level/level.h"

namespace quillon::telemetry {
namespace {

constexpr std::array<std::string_view, 6> kBuckets = {"0-1KB", ">1-10KB", ">10-100KB", ">100KB-1MB", ">1-16MB", ">16MB"};

// The integer keys present from the start ("AvgWidth" appears with the first folder count).
constexpr std::array<std::string_view, 23> kInitialKeys = {
    key::FileAdded,       key::FileModified,     key::FileDeleted,      key::FileMissed,
    key::FolderAdded,     key::FolderModified,   key::FolderDeleted,    key::FolderMissed,
    key::FolderScanned,   key::FolderSmartScanned, key::FileScanned,    key::ChangedData,
    key::ReparsePointFiltered, key::FileIneligible, key::FolderIneligible, key::ACLChangeOnly,
    key::MaxWidth,        key::MaxDepth,         key::TotalWidth,       key::TotalDepth,
    key::AvgDepth,        key::ScanRate,         key::ScanDuration,
};

constexpr std::string_view kStartBanner = "--------------------Starting-----------------------";
constexpr std::string_view kFinishBanner = "---------------------Finished----------------------";

int64_t systemNowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool isMapKey(std::string_view k) {
  return k == key::FileDistribution || k == key::FileDistributionChanged || k == key::FileExtension ||
         k == key::FileExtensionChanged;
}

bool isReplacedKey(std::string_view k) {
  return k == key::ScanRate || k == key::ScanDuration || k == key::AvgDepth || k == key::AvgWidth;
}

int64_t intOf(const Stats& m, std::string_view k) {
  const auto it = m.find(std::string(k));
  if (it == m.end()) return 0;
  const int64_t* v = std::get_if<int64_t>(&it->second);
  return v ? *v : 0;
}

Counts bucketCounts() {
  Counts c;
  for (auto b : kBuckets) c.emplace(b, 0);
  return c;
}

// " [k : v]" per entry; distributions in size order so the log reads from small to large.
std::string innerText(std::string_view k, const Counts& counts) {
  std::string text;
  auto add = [&](const std::string& name, int64_t n) { text += " [" + name + " : " + std::to_string(n) + "]"; };
  if (k == key::FileDistribution || k == key::FileDistributionChanged) {
    for (auto b : kBuckets) {
      const auto it = counts.find(std::string(b));
      if (it != counts.end()) add(it->first, it->second);
    }
    for (const auto& [name, n] : counts) {
      if (std::find(kBuckets.begin(), kBuckets.end(), name) == kBuckets.end()) add(name, n);
    }
    return text;
  }
  for (const auto& [name, n] : counts) add(name, n);
  return text;
}

}  // namespace

namespace {

size_t bucketIndex(int64_t size) {
  if (size <= fs1K) return 0;
  if (size <= fs10K) return 1;
  if (size <= fs100K) return 2;
  if (size <= fs1M) return 3;
  if (size <= fs16M) return 4;
  return 5;
}

}  // namespace

std::string_view SizeBucket(int64_t size) { return kBuckets[bucketIndex(size)]; }

namespace {

// Reduces one batch to its own map, without the lock: sums, maxima with their totals, bucket and extension
// counts. Keys and texts are looked up as views into the batch and turned into map entries once at the end.
Stats processTelemetryBuffer(const std::vector<Item>& batch) {
  std::unordered_map<std::string_view, int64_t> ext, extChanged, sums;
  std::array<int64_t, kBuckets.size()> dist{}, distChanged{};
  int64_t maxWidth = 0, maxDepth = 0, totalWidth = 0, totalDepth = 0;
  bool sawWidth = false, sawDepth = false;
  for (const Item& item : batch) {
    const std::string_view k = item.TelemetryType;
    if (const auto* text = std::get_if<std::string>(&item.TelemetryValue)) {
      if (k == key::FileExtension) {
        ext[*text]++;
      } else if (k == key::FileExtensionChanged) {
        extChanged[*text]++;
      }
      // Text under any other key cannot be added up; it is a producer's mistake and is left out.
      continue;
    }
    const int64_t v = std::get<int64_t>(item.TelemetryValue);
    if (k == key::FileDistribution) {
      dist[bucketIndex(v)]++;
    } else if (k == key::FileDistributionChanged) {
      distChanged[bucketIndex(v)]++;
    } else if (k == key::MaxWidth) {
      totalWidth += v;
      maxWidth = std::max(maxWidth, v);
      sawWidth = true;
    } else if (k == key::MaxDepth) {
      totalDepth += v;
      maxDepth = std::max(maxDepth, v);
      sawDepth = true;
    } else if (!isMapKey(k)) {
      sums[k] += v;
    }
  }
  Stats m;
  for (const auto& [k, v] : sums) m.emplace(std::string(k), v);
  if (sawWidth) m[std::string(key::MaxWidth)] = maxWidth;
  if (sawDepth) m[std::string(key::MaxDepth)] = maxDepth;
  m[std::string(key::TotalDepth)] = totalDepth;
  m[std::string(key::TotalWidth)] = totalWidth;
  auto counts = [](const std::unordered_map<std::string_view, int64_t>& from) {
    Counts c;
    for (const auto& [name, n] : from) c.emplace(std::string(name), n);
    return c;
  };
  auto buckets = [](const std::array<int64_t, kBuckets.size()>& from) {
    Counts c;
    for (size_t i = 0; i < kBuckets.size(); i++) {
      if (from[i] != 0) c.emplace(std::string(kBuckets[i]), from[i]);
    }
    return c;
  };
  m[std::string(key::FileExtension)] = counts(ext);
  m[std::string(key::FileExtensionChanged)] = counts(extChanged);
  m[std::string(key::FileDistribution)] = buckets(dist);
  m[std::string(key::FileDistributionChanged)] = buckets(distChanged);
  return m;
}

}  // namespace

base::Result<std::unique_ptr<Telemetry>> Init(int wCount) { return Init(wCount, Options{}); }

base::Result<std::unique_ptr<Telemetry>> Init(int wCount, Options opts) {
  return std::unique_ptr<Telemetry>(new Telemetry(wCount, std::move(opts)));
}

Telemetry::Telemetry(int wCount, Options o)
    : opts(std::move(o)),
      handOver(opts.queueCapacity == 0),
      // The collector wakes once the buffer is half full (or every 100 ms), not for every folder's batch.
      telemetryCh({.capacity = opts.queueCapacity,
                   .wakeAt = opts.queueCapacity / 2,
                   .poll = std::chrono::milliseconds{100}}),
      // Without a worker the first full batch would wait for ever, and Close with it.
      tmWorkerCount(std::max(wCount, 1)),
      startTime(now()) {
  for (auto k : kInitialKeys) telemetryMap.emplace(k, int64_t{0});
  telemetryMap.emplace(key::FileDistribution, bucketCounts());
  telemetryMap.emplace(key::FileDistributionChanged, bucketCounts());
  telemetryMap.emplace(key::FileExtension, Counts{});
  telemetryMap.emplace(key::FileExtensionChanged, Counts{});

  // Written here rather than by the logger task so the first log shows the state at creation, whenever
  // that task gets to run.
  logTelemetryStats(0);
  workers.reserve(static_cast<size_t>(tmWorkerCount));
  for (int i = 0; i < tmWorkerCount; i++) workers.emplace_back(&Telemetry::telemetryWorkers, this);
  tmWG.Add(1).IgnoreError();  // the collector's share, given back when telemetryCh ends
  collector = std::thread(&Telemetry::processTelemetry, this);
  statsLogger = std::thread(&Telemetry::asyncTelemetryStats, this);
}

Telemetry::~Telemetry() { Close(); }

int64_t Telemetry::now() const { return opts.nowMillis ? opts.nowMillis() : systemNowMillis(); }

bool Telemetry::PutTelemetryItem(Item item) {
  return handOver ? handOverCh.Push(std::move(item)) : telemetryCh.Push(std::move(item));
}

bool Telemetry::PutTelemetryItems(std::vector<Item>& items) {
  if (!handOver) return telemetryCh.PushAll(items);
  bool ok = true;
  for (Item& item : items) {
    if (!(ok = handOverCh.Push(std::move(item)))) break;
  }
  items.clear();
  return ok;
}

Stats Telemetry::GetStats() const {
  std::lock_guard<std::mutex> lk(mutex);
  return telemetryMap;
}

void Telemetry::Close() {
  std::lock_guard<std::mutex> lk(closeMu);
  if (closed) return;
  closed = true;
  telemetryCh.Close();
  handOverCh.Close();
  tmWG.Wait();
  shutDownCh.Fire();
  telemetryBufferCh.Close();
  collector.join();
  for (auto& w : workers) w.join();
  statsLogger.join();
  logTelemetryStats(1);
}

bool Telemetry::takeItems(std::vector<Item>& chunk) {
  if (!handOver) return telemetryCh.DrainInto(chunk);
  chunk.clear();
  auto item = handOverCh.Pop();
  if (!item) return false;
  chunk.push_back(std::move(*item));
  return true;
}

void Telemetry::processTelemetry() {
  std::vector<Item> batch;
  batch.reserve(threshold + 1);
  std::vector<Item> chunk;
  while (takeItems(chunk)) {
    for (Item& item : chunk) {
      batch.push_back(std::move(item));
      if (batch.size() <= threshold) continue;
      tmWG.Add(1).IgnoreError();
      // Waits for a free worker: that wait is what holds the producers back.
      if (!telemetryBufferCh.Push(std::move(batch))) tmWG.Done().IgnoreError();
      batch = std::vector<Item>();
      batch.reserve(threshold + 1);
    }
  }
  if (!batch.empty()) {
    tmWG.Add(1).IgnoreError();
    if (!telemetryBufferCh.Push(std::move(batch))) tmWG.Done().IgnoreError();
  }
  tmWG.Done().IgnoreError();
}

void Telemetry::telemetryWorkers() {
  while (auto batch = telemetryBufferCh.Pop()) {
    const Stats reduced = processTelemetryBuffer(*batch);
    if (opts.beforeMerge) opts.beforeMerge();
    {
      std::lock_guard<std::mutex> lk(mutex);
      updateTelemetryMap(reduced);
      updateScanRate();
    }
    tmWG.Done().IgnoreError();
  }
  level::Info("telemetry", "Telemetry worker shutting down");
}

void Telemetry::updateTelemetryMap(const Stats& batch) {
  for (const auto& [k, v] : batch) {
    auto it = telemetryMap.find(k);
    if (it == telemetryMap.end() || isReplacedKey(k)) {
      telemetryMap[k] = v;
      continue;
    }
    if (const auto* counts = std::get_if<Counts>(&v)) {
      if (auto* global = std::get_if<Counts>(&it->second)) {
        for (const auto& [inner, n] : *counts) (*global)[inner] += n;
      }
      continue;
    }
    auto* global = std::get_if<int64_t>(&it->second);
    if (!global) continue;
    const int64_t n = std::get<int64_t>(v);
    if (k == key::MaxWidth || k == key::MaxDepth) {
      *global = std::max(*global, n);
    } else {
      *global += n;
    }
  }
}

void Telemetry::updateScanRate() {
  const int64_t elapsed = now() - startTime;
  // A wall clock set back during the scan would give negative rates; keep the last good ones instead.
  if (elapsed <= 0) return;
  const int64_t files = intOf(telemetryMap, key::FileScanned);
  const int64_t folders = intOf(telemetryMap, key::FolderScanned);
  telemetryMap[std::string(key::ScanDuration)] = elapsed / 1000;
  telemetryMap[std::string(key::ScanRate)] = (files + folders) * 1000 / elapsed;
  if (files != 0) telemetryMap[std::string(key::AvgDepth)] = intOf(telemetryMap, key::TotalDepth) / files;
  if (folders != 0) telemetryMap[std::string(key::AvgWidth)] = intOf(telemetryMap, key::TotalWidth) / folders;
}

void Telemetry::asyncTelemetryStats() {
  // The wait ends early at Close, so neither Close nor the process waits out an interval.
  while (!shutDownCh.WaitFor(opts.logInterval)) logTelemetryStats(0);
  level::Info("telemetry", "stats logger exiting");
}

void Telemetry::logTelemetryStats(int lvl) const {
  // A copy keeps the lock off the logger's file writes.
  const Stats snapshot = GetStats();
  const std::string_view label = lvl == 1 ? "FinalTelemetry" : "Telemetry";
  level::Info(label, kStartBanner);
  for (const auto& [k, v] : snapshot) {
    if (std::find(ExcludeLogging.begin(), ExcludeLogging.end(), k) != ExcludeLogging.end()) continue;
    if (const auto* n = std::get_if<int64_t>(&v)) {
      level::Info(k, *n);
      continue;
    }
    const bool extension = k == key::FileExtension || k == key::FileExtensionChanged;
    if (extension && lvl != 1) continue;
    level::Info(k, innerText(k, std::get<Counts>(v)));
  }
  level::Info(label, kFinishBanner);
}

}  // namespace quillon::telemetry
