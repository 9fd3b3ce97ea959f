/*
 * Checks telemetry aggregation from the outside: items go in through PutTelemetryItem, are grouped
 * into batches, merged by workers, and come back out through GetStats or as info records. The
 * fixture installs a capturing logger and supplies a clock that tests advance by hand, so
 * durations and rates have exact expected values. A typical test starts an object, moves the
 * clock, puts items, calls Close to flush the partial batch, and only then compares totals. The
 * parameterized tests repeat the concurrent scenarios with different queue capacities.
 */
#include "pkg/scanner/telemetry/telemetry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "logger/level/level.h"
#include "base/sync.h"

namespace quillon::telemetry {
namespace {

using Record = std::vector<std::string>;

// Keeps every info record as text so tests can read the log back.
class CaptureLogger final : public level::Logger {
 public:
  void DebugV(std::span<const level::Value>) override {}
  void ErrorV(std::span<const level::Value>) override {}
  void WarnV(std::span<const level::Value>) override {}
  base::Error LogV(std::span<const level::Value>) override { return {}; }
  // Integers are turned into decimal text and other kinds go through text(), so expected records
  // can be written as plain strings. The record is built before the lock is taken, and waiters are
  // woken after each append.
  void InfoV(std::span<const level::Value> kv) override {
    Record rec;
    for (const auto& v : kv) rec.push_back(v.kind() == level::Value::Kind::kInt ? std::to_string(v.asInt()) : v.text());
    std::lock_guard<std::mutex> lk(mu_);
    records_.push_back(std::move(rec));
    cv_.notify_all();
  }
  std::vector<Record> Records() {
    std::lock_guard<std::mutex> lk(mu_);
    return records_;
  }
  // Blocks until at least count records equal to rec have been logged. There is no timeout, so a
  // test waiting for a record that never comes hangs instead of failing.
  void WaitFor(const Record& rec, int count) {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return std::count(records_.begin(), records_.end(), rec) >= count; });
  }

 private:
  // Guards records_, which telemetry threads append to while the test thread reads; Records()
  // therefore hands out a copy.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Record> records_;
};

class Telemetry : public ::testing::Test {
 protected:
  void SetUp() override { level::SetLogger(log); }
  // Runs after the test body has returned, so telemetry objects local to the test are already
  // destroyed when the logger is removed.
  void TearDown() override { level::SetLogger(nullptr); }

  // A clock the test moves; the telemetry object reads it from its workers.
  std::shared_ptr<std::atomic<int64_t>> clock = std::make_shared<std::atomic<int64_t>>(1'700'000'000'000);
  Options fakeClock() {
    Options o;
    // The lambda holds its own shared_ptr, so the clock stays alive as long as the options or any
    // copy of them do.
    o.nowMillis = [c = clock] { return c->load(); };
    return o;
  }
  std::unique_ptr<telemetry::Telemetry> start(Options o = {}, int workers = 4) {
    auto t = Init(workers, std::move(o));
    // EXPECT is used because ASSERT macros need a function returning void.
    EXPECT_TRUE(t.ok());
    return std::move(t).value();
  }

  std::shared_ptr<CaptureLogger> log = std::make_shared<CaptureLogger>();
};

// Returns -999 for a missing key, so a test can tell an absent statistic from one that is zero. A
// key holding Counts makes std::get throw.
int64_t intStat(const Stats& s, std::string_view k) {
  const auto it = s.find(std::string(k));
  if (it == s.end()) return -999;
  return std::get<int64_t>(it->second);
}
// The reference points into s. Callers passing a temporary must copy the result within the same
// expression, as the uses with initialStats() do. A missing key throws.
const Counts& countsStat(const Stats& s, std::string_view k) { return std::get<Counts>(s.at(std::string(k))); }

// What GetStats must return before anything is merged: 23 integers at zero, two distributions with
// all six buckets present, and two empty extension maps. AvgWidth is deliberately not in the list,
// since it is expected to be absent until it can be computed.
Stats initialStats() {
  Stats s;
  for (auto k : {key::FileAdded, key::FileModified, key::FileDeleted, key::FileMissed, key::FolderAdded,
                 key::FolderModified, key::FolderDeleted, key::FolderMissed, key::FolderScanned,
                 key::FolderSmartScanned, key::FileScanned, key::ChangedData, key::ReparsePointFiltered,
                 key::FileIneligible, key::FolderIneligible, key::ACLChangeOnly, key::MaxWidth, key::MaxDepth,
                 key::TotalWidth, key::TotalDepth, key::AvgDepth, key::ScanRate, key::ScanDuration}) {
    s.emplace(k, int64_t{0});
  }
  const Counts buckets = {{"0-1KB", 0}, {">1-10KB", 0}, {">10-100KB", 0}, {">100KB-1MB", 0}, {">1-16MB", 0}, {">16MB", 0}};
  s.emplace(key::FileDistribution, buckets);
  s.emplace(key::FileDistributionChanged, buckets);
  s.emplace(key::FileExtension, Counts{});
  s.emplace(key::FileExtensionChanged, Counts{});
  return s;
}

TEST_F(Telemetry, PartialBatchCountsOnlyAtClose) {
  auto t = start(fakeClock());
  EXPECT_EQ(t->GetStats(), initialStats());
  clock->fetch_add(5000);
  // 1000 items never fill a batch, so nothing can have been merged yet, whatever the timing.
  for (int i = 0; i < 1000; i++) ASSERT_TRUE(t->PutTelemetryItem({key::FileScanned, 1}));
  // The clock has moved five seconds, yet ScanDuration must still be 0: reading the statistics
  // does not refresh the derived values.
  EXPECT_EQ(t->GetStats(), initialStats());
  t->Close();
  const Stats s = t->GetStats();
  EXPECT_EQ(intStat(s, key::FileScanned), 1000);
  EXPECT_EQ(intStat(s, key::ScanDuration), 5);
  // 1000 files * 1000 / 5000 ms = 200 per second.
  EXPECT_EQ(intStat(s, key::ScanRate), 200);
}

TEST_F(Telemetry, FullBatchIsMergedWhileCollecting) {
  auto t = start(fakeClock());
  clock->fetch_add(2000);
  // One item more than the previous test puts, which is what completes a batch without Close.
  for (int i = 0; i < 1001; i++) ASSERT_TRUE(t->PutTelemetryItem({key::FolderScanned, 1}));
  Stats s;
  while (intStat(s = t->GetStats(), key::FolderScanned) != 1001) std::this_thread::yield();
  EXPECT_EQ(intStat(s, key::ScanDuration), 2);
  // 1001 * 1000 / 2000 ms is 500.5, truncated to 500.
  EXPECT_EQ(intStat(s, key::ScanRate), 500);
  // No width was recorded, but folders were, so the average is present as 0 / 1001 and not
  // missing.
  EXPECT_EQ(intStat(s, key::AvgWidth), 0);
  t->Close();
}

TEST_F(Telemetry, MergeRulesAcrossBatches) {
  auto t = start(fakeClock());
  clock->fetch_add(2500);
  // One producer: the first 1001 items form the first batch, the rest is flushed by Close.
  std::vector<Item> first = {{key::MaxWidth, 10}, {key::MaxWidth, 5},    {key::FolderScanned, 1},
                             {key::FolderScanned, 1}, {key::FileScanned, 1}, {key::FileScanned, 1},
                             {key::FileScanned, 1}, {key::MaxDepth, 4},     {key::MaxDepth, 2},
                             {"Custom", 7},           {key::FileExtension, std::string(".txt")}};
  while (first.size() < 1001) first.emplace_back(key::ACLChangeOnly, 1);
  // Width 8 is below the earlier 10, so it must add to TotalWidth (10 + 5 + 8 = 23) without
  // replacing the maximum. ChangedData gets a value too large for 32 bits.
  const std::vector<Item> second = {{key::MaxWidth, 8},
                                    {"Custom", 3},
                                    {key::FolderScanned, 1},
                                    {key::FileExtension, std::string(".TXT")},
                                    {key::FileExtension, std::string(".txt")},
                                    {key::FileExtensionChanged, std::string("")},
                                    {key::ChangedData, 5'000'000'000}};
  for (auto& i : first) ASSERT_TRUE(t->PutTelemetryItem(i));
  for (auto& i : second) ASSERT_TRUE(t->PutTelemetryItem(i));
  t->Close();
  const Stats s = t->GetStats();
  EXPECT_EQ(intStat(s, key::MaxWidth), 10);
  EXPECT_EQ(intStat(s, key::TotalWidth), 23);
  EXPECT_EQ(intStat(s, key::MaxDepth), 4);
  EXPECT_EQ(intStat(s, key::TotalDepth), 6);
  EXPECT_EQ(intStat(s, "Custom"), 10);
  // The 11 listed items were padded to 1001, which takes 990 of these.
  EXPECT_EQ(intStat(s, key::ACLChangeOnly), 990);
  EXPECT_EQ(intStat(s, key::ChangedData), 5'000'000'000);
  EXPECT_EQ(intStat(s, key::FolderScanned), 3);
  EXPECT_EQ(intStat(s, key::AvgWidth), 7);  // 23 / 3, truncated
  EXPECT_EQ(intStat(s, key::AvgDepth), 2);  // 6 / 3
  EXPECT_EQ(intStat(s, key::ScanDuration), 2);
  EXPECT_EQ(intStat(s, key::ScanRate), 2);  // 6 entries * 1000 / 2500 ms
  EXPECT_EQ(countsStat(s, key::FileExtension), (Counts{{".TXT", 1}, {".txt", 2}}));
  EXPECT_EQ(countsStat(s, key::FileExtensionChanged), (Counts{{"", 1}}));
}

TEST_F(Telemetry, DerivedValuesNeedTimeAndCounts) {
  struct Case {
    const char* name;
    int64_t advanceMs;
    std::vector<Item> items;
    // AvgDepth and ScanRate start at 0 and stay there when they cannot be computed, whereas
    // AvgWidth is missing. AvgDepth divides by files scanned and AvgWidth by folders scanned,
    // which is why the second and third cases each yield only one of them.
    int64_t avgDepth, avgWidth, scanRate;  // -999: absent
  };
  const std::vector<Case> cases = {
      {"same millisecond as the start", 0, {{key::FolderScanned, 1}, {key::FileScanned, 1}, {key::MaxDepth, 3}},
       0, -999, 0},
      {"no folder scanned yet", 1000, {{key::FileScanned, 1}, {key::MaxDepth, 3}, {key::MaxWidth, 9}}, 3, -999, 1},
      {"no file scanned yet", 1000, {{key::FolderScanned, 1}, {key::MaxWidth, 9}, {key::MaxDepth, 3}}, 0, 9, 1},
      {"clock set back", -1000, {{key::FolderScanned, 1}, {key::FileScanned, 1}}, 0, -999, 0},
      {"values of the wrong type are skipped", 1000,
       {{key::FileScanned, std::string("x")}, {key::FileExtension, 5}, {"Other", std::string("t")},
        {key::FileDistribution, std::string("big")}, {key::FileScanned, 1}},
       0, -999, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = start(fakeClock());
    clock->fetch_add(c.advanceMs);
    for (const auto& i : c.items) ASSERT_TRUE(t->PutTelemetryItem(i));
    t->Close();
    const Stats s = t->GetStats();
    EXPECT_EQ(intStat(s, key::AvgDepth), c.avgDepth);
    EXPECT_EQ(intStat(s, key::AvgWidth), c.avgWidth);
    EXPECT_EQ(intStat(s, key::ScanRate), c.scanRate);
    EXPECT_EQ(s.count("Other"), 0u);
    EXPECT_TRUE(countsStat(s, key::FileExtension).empty());
    // Undoes the advance so that each case begins at the same clock value.
    clock->fetch_sub(c.advanceMs);
  }
}

// Upper limits belong to the lower bucket: 1024 is still 0-1KB and 1025 is the first size in
// >1-10KB. A negative size counts in the smallest bucket.
TEST_F(Telemetry, SizeBuckets) {
  const std::vector<std::pair<int64_t, std::string>> sizes = {
      {0, "0-1KB"},           {1024, "0-1KB"},          {-1, "0-1KB"},           {1025, ">1-10KB"},
      {10240, ">1-10KB"},     {10241, ">10-100KB"},     {102400, ">10-100KB"},   {102401, ">100KB-1MB"},
      {1048576, ">100KB-1MB"}, {1048577, ">1-16MB"},    {16777216, ">1-16MB"},   {16777217, ">16MB"},
      {INT64_MAX, ">16MB"},
  };
  auto t = start();
  Counts want = countsStat(initialStats(), key::FileDistribution);
  for (const auto& [size, bucket] : sizes) {
    EXPECT_EQ(SizeBucket(size), bucket) << size;
    ASSERT_TRUE(t->PutTelemetryItem({key::FileDistribution, size}));
    want[bucket]++;
  }
  ASSERT_TRUE(t->PutTelemetryItem({key::FileDistributionChanged, 16777217}));
  t->Close();
  const Stats s = t->GetStats();
  EXPECT_EQ(countsStat(s, key::FileDistribution), want);
  Counts changed = countsStat(initialStats(), key::FileDistributionChanged);
  changed[">16MB"] = 1;
  EXPECT_EQ(countsStat(s, key::FileDistributionChanged), changed);
}

// Many producers, several batches per worker: nothing accepted may go missing, whatever the queue shape.
class TelemetryQueues : public Telemetry, public ::testing::WithParamInterface<size_t> {};

TEST_P(TelemetryQueues, TotalsAreExactWithManyProducers) {
  Options o;
  o.queueCapacity = GetParam();
  auto t = start(o);
  constexpr int kProducers = 8;
  constexpr int kPerProducer = 1000;
  const std::string exts[] = {".txt", ".doc", ""};
  std::vector<std::thread> producers;
  std::atomic<int> refused{0};
  for (int p = 0; p < kProducers; p++) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; i++) {
        // The chain stops at the first refused put, so refused counts loop rounds that lost
        // something, not single items.
        const bool ok = t->PutTelemetryItem({key::FileScanned, 1}) &&
                        t->PutTelemetryItem({key::FileDistribution, int64_t{i} * 40}) &&
                        t->PutTelemetryItem({key::FileExtension, exts[i % 3]}) &&
                        t->PutTelemetryItem({key::MaxWidth, i % 100 + p}) &&
                        t->PutTelemetryItem({key::ChangedData, i}) && t->PutTelemetryItem({"Custom", 2});
        if (!ok) refused++;
      }
    });
  }
  for (auto& th : producers) th.join();
  // Close comes after the joins because puts made after it are refused.
  t->Close();
  EXPECT_EQ(refused.load(), 0);

  const Stats s = t->GetStats();
  // The expected totals are recomputed on one thread with the same formulas the producers use,
  // independent of how their items interleaved.
  int64_t widthSum = 0, dataSum = 0;
  Counts dist = countsStat(initialStats(), key::FileDistribution);
  Counts ext;
  for (int p = 0; p < kProducers; p++) {
    for (int i = 0; i < kPerProducer; i++) {
      widthSum += i % 100 + p;
      dataSum += i;
      dist[std::string(SizeBucket(int64_t{i} * 40))]++;
      ext[exts[i % 3]]++;
    }
  }
  EXPECT_EQ(intStat(s, key::FileScanned), kProducers * kPerProducer);
  EXPECT_EQ(intStat(s, "Custom"), 2 * kProducers * kPerProducer);
  EXPECT_EQ(intStat(s, key::ChangedData), dataSum);
  EXPECT_EQ(intStat(s, key::TotalWidth), widthSum);
  // The largest i % 100 is 99 and the largest p is 7, giving 106.
  EXPECT_EQ(intStat(s, key::MaxWidth), 99 + kProducers - 1);
  EXPECT_EQ(countsStat(s, key::FileDistribution), dist);
  EXPECT_EQ(countsStat(s, key::FileExtension), ext);
}

TEST_P(TelemetryQueues, ProducersWaitWhileAggregationIsStalled) {
  // Declared before the telemetry object, so the event and counter captured by beforeMerge outlive
  // its threads.
  base::Event release;
  std::atomic<int> merges{0};
  Options o;
  o.queueCapacity = GetParam();
  o.beforeMerge = [&] {
    // Only the first merge blocks; later ones pass straight through.
    if (merges++ == 0) release.Wait();
  };
  auto t = start(o, 1);
  // The only worker holds batch one; the collector holds batch two (and what is left of the last buffer it
  // drained) and waits for that worker; the buffer fills; then every put must wait.
  const auto cap = static_cast<int64_t>(GetParam());
  // With batches of 1001 and a capacity of 16 this is 2 * 1001 + 16 = 2018 items that must be
  // accepted even while the worker is stuck.
  const int64_t bound = 2 * static_cast<int64_t>(threshold + 1) + cap;
  // A drained buffer of cap items gives at least one to batch two, leaving up to cap - 1 extra:
  // 2018 + 15 = 2033. With capacity 0 both limits are 2002.
  const int64_t most = bound + std::max<int64_t>(cap - 1, 0);
  std::atomic<int64_t> accepted{0};
  std::thread producer([&] {
    // 500 items beyond the limit guarantee that the producer is made to wait.
    for (int64_t i = 0; i < most + 500; i++) {
      if (t->PutTelemetryItem({key::FileScanned, 1})) accepted++;
    }
  });
  while (accepted.load() < bound) std::this_thread::yield();
  for (int i = 0; i < 1000; i++) std::this_thread::yield();
  // EXPECT and not ASSERT: returning early here would skip Fire and destroy a joinable thread,
  // which ends the process.
  EXPECT_LE(accepted.load(), most);
  // Must precede the join, since the producer cannot finish its puts until merging resumes.
  release.Fire();
  producer.join();
  t->Close();
  EXPECT_EQ(intStat(t->GetStats(), key::FileScanned), most + 500);
}

INSTANTIATE_TEST_SUITE_P(Shapes, TelemetryQueues, ::testing::Values(size_t{0}, size_t{16}, kDefaultQueueCapacity));

TEST_F(Telemetry, StatsLogsAtStartAndClose) {
  auto t = start(fakeClock(), 2);
  clock->fetch_add(1000);
  for (const Item& i : {Item{key::FileExtension, std::string(".txt")}, Item{key::FileExtension, std::string(".txt")},
                        Item{key::FileDistribution, 2000}, Item{key::MaxDepth, 7}, Item{key::FileScanned, 1}}) {
    ASSERT_TRUE(t->PutTelemetryItem(i));
  }
  t->Close();
  const std::vector<Record> recs = log->Records();

  const Record periodicStart = {"Telemetry", "--------------------Starting-----------------------"};
  const Record periodicEnd = {"Telemetry", "---------------------Finished----------------------"};
  const Record finalStart = {"FinalTelemetry", "--------------------Starting-----------------------"};
  const Record finalEnd = {"FinalTelemetry", "---------------------Finished----------------------"};
  // A record that is not found yields recs.size(). The strict ordering below, together with fe
  // being the last index, therefore also proves that all four markers exist.
  auto find = [&](const Record& r) { return std::find(recs.begin(), recs.end(), r) - recs.begin(); };
  const auto ps = find(periodicStart), pe = find(periodicEnd), fs = find(finalStart), fe = find(finalEnd);
  ASSERT_LT(ps, pe);
  ASSERT_LT(pe, fs);
  ASSERT_LT(fs, fe);
  ASSERT_EQ(fe + 1, static_cast<ptrdiff_t>(recs.size())) << "the final log is the last thing written";
  EXPECT_EQ(std::count(recs.begin(), recs.end(), periodicStart), 1);
  // One message for each of the two workers requested above.
  EXPECT_EQ(std::count(recs.begin(), recs.end(), Record{"telemetry", "Telemetry worker shutting down"}), 2);
  EXPECT_EQ(find(Record{"telemetry", "stats logger exiting"}) < fs, true);

  // Collects the key and value pairs strictly between two markers. A foreign record logged inside
  // the block would add a key and upset the size check on the periodic block.
  auto block = [&](ptrdiff_t from, ptrdiff_t to) {
    std::map<std::string, std::string> m;
    for (auto i = from + 1; i < to; i++) {
      EXPECT_EQ(recs[i].size(), 2u);
      m[recs[i][0]] = recs[i][1];
    }
    return m;
  };
  const auto periodic = block(ps, pe);
  const auto final = block(fs, fe);
  for (const char* hidden : {"TotalDepth", "TotalWidth", "FileExtension", "FileExtensionChanged"}) {
    EXPECT_EQ(periodic.count(hidden), 0u) << hidden;
  }
  EXPECT_EQ(final.count("TotalDepth"), 0u);
  EXPECT_EQ(final.count("TotalWidth"), 0u);
  // The 23 initial integers less the two hidden totals make 21; AvgWidth does not exist yet at the
  // start.
  EXPECT_EQ(periodic.size(), 23u);  // 21 logged integers and the two distributions
  EXPECT_EQ(periodic.at("FileScanned"), "0");
  EXPECT_EQ(periodic.at("FileDistribution"),
            " [0-1KB : 0] [>1-10KB : 0] [>10-100KB : 0] [>100KB-1MB : 0] [>1-16MB : 0] [>16MB : 0]");
  EXPECT_EQ(final.at("FileScanned"), "1");
  EXPECT_EQ(final.at("MaxDepth"), "7");
  EXPECT_EQ(final.at("AvgDepth"), "7");
  EXPECT_EQ(final.at("FileDistribution"),
            " [0-1KB : 0] [>1-10KB : 1] [>10-100KB : 0] [>100KB-1MB : 0] [>1-16MB : 0] [>16MB : 0]");
  EXPECT_EQ(final.at("FileExtension"), " [.txt : 2]");
  EXPECT_EQ(final.at("FileExtensionChanged"), "");
}

TEST_F(Telemetry, PeriodicLogRepeatsAndStopsAtClose) {
  Options o;
  o.logInterval = std::chrono::milliseconds(1);
  auto t = start(o);
  // Three starts show that the log repeats, as the one written at startup accounts for only the
  // first.
  log->WaitFor({"Telemetry", "--------------------Starting-----------------------"}, 3);
  t->Close();
  const auto recs = log->Records();
  EXPECT_EQ(std::count(recs.begin(), recs.end(), Record{"telemetry", "stats logger exiting"}), 1);
}

TEST_F(Telemetry, CloseEndsCollection) {
  auto t = start();
  ASSERT_TRUE(t->PutTelemetryItem({key::FileAdded, 1}));
  t->Close();
  // A second Close must be harmless, and the put refused after it must leave the total at 1.
  t->Close();
  EXPECT_FALSE(t->PutTelemetryItem({key::FileAdded, 1}));
  EXPECT_EQ(intStat(t->GetStats(), key::FileAdded), 1);
  // Dropping an object that was never closed stops its threads as well.
  auto unclosed = start();
  ASSERT_TRUE(unclosed->PutTelemetryItem({key::FileAdded, 1}));
  unclosed.reset();
}

}  // namespace
}  // namespace quillon::telemetry
