/*
 * Drives a BatchQueue through its public calls: blocking pushes, late wake-ups, closing, and the
 * two ways of taking. The tests without threads keep within the capacity, since a push on a full
 * queue that no other thread empties would block for ever. The larger threaded tests share one
 * pattern: producers push numbered items, a closer thread joins them and then closes the queue,
 * and the test thread takes until the queue reports its end.
 */
#include "base/batchqueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/sync.h"

namespace quillon::base {
namespace {

using namespace std::chrono_literals;

TEST(BatchQueue, TakerGetsEverythingBufferedInPushOrder) {
  BatchQueue<int> q({.capacity = 3});
  ASSERT_TRUE(q.Push(1));
  ASSERT_TRUE(q.Push(2));
  // The old content shows that DrainInto replaces what the vector holds instead of appending to
  // it.
  std::vector<int> out = {99};
  ASSERT_TRUE(q.DrainInto(out));
  EXPECT_EQ(out, (std::vector<int>{1, 2}));
  ASSERT_TRUE(q.Push(3));
  q.Close();
  EXPECT_FALSE(q.Push(4));
  ASSERT_TRUE(q.DrainInto(out));  // what was accepted before Close still arrives
  EXPECT_EQ(out, (std::vector<int>{3}));
  EXPECT_FALSE(q.DrainInto(out));
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(q.Pop(), std::nullopt);
  q.Close();  // idempotent
}

TEST(BatchQueue, FullBufferHoldsPushersUntilDrainOrClose) {
  BatchQueue<int> q({.capacity = 2});
  ASSERT_TRUE(q.Push(1));
  ASSERT_TRUE(q.Push(2));
  std::atomic<int> done{0};
  std::atomic<int> accepted{0};
  std::vector<std::thread> pushers;
  for (int i = 0; i < 3; i++) {
    pushers.emplace_back([&, i] {
      if (q.Push(10 + i)) accepted++;
      done++;
    });
  }
  std::vector<int> out;
  // Whether the pushers are already blocked or have not started yet, this drain gets exactly 1 and
  // 2, because a full queue admits nobody before it.
  ASSERT_TRUE(q.DrainInto(out));
  EXPECT_EQ(out, (std::vector<int>{1, 2}));
  // Room for two: exactly two of the three waiting pushers get in, the third waits until Close.
  while (accepted.load() < 2) std::this_thread::yield();
  // Closing before two pushes were accepted could turn away a slow pusher that still had room.
  q.Close();
  for (auto& p : pushers) p.join();
  EXPECT_EQ(done.load(), 3);
  EXPECT_EQ(accepted.load(), 2);
  // Which two pushers got in depends on scheduling, so the size is checked and not the values.
  ASSERT_TRUE(q.DrainInto(out));
  EXPECT_EQ(out.size(), 2u);
  EXPECT_FALSE(q.DrainInto(out));
}

TEST(BatchQueue, PushAllLargerThanTheBufferArrivesWholeAndInOrder) {
  BatchQueue<int> q({.capacity = 3});
  std::vector<int> items;
  for (int i = 0; i < 10; i++) items.push_back(i);
  std::thread pusher([&] { EXPECT_TRUE(q.PushAll(items)); });
  std::vector<int> got, out;
  // The count is tested first: the queue is still open, so another drain after the tenth item
  // would block for ever.
  while (got.size() < 10 && q.DrainInto(out)) {
    EXPECT_LE(out.size(), 3u);
    got.insert(got.end(), out.begin(), out.end());
  }
  // PushAll clears the vector after its last push, so it may be read only once the thread has
  // ended.
  pusher.join();
  EXPECT_TRUE(items.empty());
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));

  q.Close();
  std::vector<int> late = {20, 21};
  EXPECT_FALSE(q.PushAll(late)) << "a closed queue takes nothing";
  EXPECT_TRUE(late.empty());
  EXPECT_FALSE(q.DrainInto(out));
}

TEST(BatchQueue, ItemsBelowTheWakeFillStillArrive) {
  // The taker sleeps through pushes below the fill that wakes it, but never holds back a few items for ever.
  BatchQueue<int> q({.capacity = 8, .wakeAt = 4, .poll = 5ms});
  std::vector<int> out;
  // One item is below the fill of 4, so if the taker is already asleep, the 5 ms poll is what lets
  // it return with the 7.
  std::thread taker([&] { EXPECT_TRUE(q.DrainInto(out)); });
  ASSERT_TRUE(q.Push(7));
  taker.join();
  EXPECT_EQ(out, (std::vector<int>{7}));

  std::vector<int> batch = {1, 2, 3, 4, 5};
  // Five items reach the fill of 4 and fit the capacity of 8, so neither this call nor the drain
  // has to wait.
  ASSERT_TRUE(q.PushAll(batch));
  ASSERT_TRUE(q.DrainInto(out));
  EXPECT_EQ(out, (std::vector<int>{1, 2, 3, 4, 5}));

  std::thread popper([&] { EXPECT_EQ(q.Pop(), 9); });
  ASSERT_TRUE(q.Push(9));
  popper.join();
}

TEST(BatchQueue, CloseWakesAWaitingTakerAndBlockedPushers) {
  BatchQueue<int> q({.capacity = 4});
  std::vector<int> out;
  std::thread drainer([&] { EXPECT_FALSE(q.DrainInto(out)); });
  // Close may come before or after the drainer falls asleep; the wait tests the closed flag under
  // the lock first, so both orders end in false.
  q.Close();
  drainer.join();

  // With a poll of one hour, a Close that failed to wake the taker would leave the join hanging
  // instead of being hidden by a timeout.
  BatchQueue<int> polled({.capacity = 4, .wakeAt = 4, .poll = 1h});
  std::thread popper([&] { EXPECT_EQ(polled.Pop(), std::nullopt); });
  std::this_thread::sleep_for(20ms);
  polled.Close();
  popper.join();

  BatchQueue<int> full({.capacity = 1});
  ASSERT_TRUE(full.Push(0));
  std::thread pusher([&] { EXPECT_FALSE(full.Push(1)); });
  std::vector<int> rest = {2, 3};
  std::thread allPusher([&] { EXPECT_FALSE(full.PushAll(rest)); });
  // Gives both pushers time to block on the full queue; if one is late it finds the queue closed
  // and returns false just the same.
  std::this_thread::sleep_for(20ms);
  full.Close();
  pusher.join();
  allPusher.join();
  EXPECT_EQ(full.Pop(), 0);
  EXPECT_EQ(full.Pop(), std::nullopt) << "a push that Close turned away is not delivered";
}

TEST(BatchQueue, PopAndDrainIntoTakeTurnsWithoutLosingOrder) {
  // Items popped singly leave a gap at the front of the buffer; later pushes, pops and drains must still
  // see exactly the items not yet taken, in push order.
  BatchQueue<std::string> q({.capacity = 8});
  std::vector<std::string> want, got, out;
  int next = 0;
  auto push = [&](int n) {
    for (int i = 0; i < n; i++, next++) {
      ASSERT_TRUE(q.Push(std::to_string(next)));
      want.push_back(std::to_string(next));
    }
  };
  auto pop = [&](int n) {
    for (int i = 0; i < n; i++) {
      auto v = q.Pop();
      ASSERT_TRUE(v.has_value());
      got.push_back(*v);
    }
  };
  push(8);
  pop(5);
  // Three items are left after five pops, so these five fill the queue to exactly 8 without
  // blocking the test's only thread.
  push(5);
  pop(1);
  // Two taken slots still lie in front of the buffer here, so this drain moves the seven remaining
  // items out instead of swapping vectors.
  ASSERT_TRUE(q.DrainInto(out));
  EXPECT_EQ(out.size(), 7u);
  got.insert(got.end(), out.begin(), out.end());
  push(3);
  pop(1);
  push(6);
  pop(7);
  push(1);
  pop(2);
  EXPECT_EQ(q.Size(), 0u);
  EXPECT_EQ(got, want);
}

// Several producers through queues of each shape and both ways of taking: nothing lost, nothing duplicated,
// and each producer's items in its order.
struct StressCase {
  size_t capacity;
  size_t wakeAt;
  bool pushAll;  // producers push runs of items instead of one at a time
  bool drain;    // the taker drains instead of popping
};

class BatchQueueStress : public ::testing::TestWithParam<StressCase> {};

TEST_P(BatchQueueStress, EveryItemArrivesOnceAndInEachProducersOrder) {
  const StressCase c = GetParam();
  BatchQueue<int> q({.capacity = c.capacity, .wakeAt = c.wakeAt, .poll = 1ms});
  // Each value carries its producer: 4001 / 2000 is 2, so it is the second item of producer 2. As
  // 2000 is no multiple of 7, the last run has 5 items and is pushed by the check for the final
  // index.
  constexpr int kProducers = 3, kPerProducer = 2000, kRun = 7;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; p++) {
    producers.emplace_back([&, p] {
      std::vector<int> run;
      for (int i = 0; i < kPerProducer; i++) {
        if (!c.pushAll) {
          EXPECT_TRUE(q.Push(p * kPerProducer + i));
          continue;
        }
        run.push_back(p * kPerProducer + i);
        if (run.size() == kRun || i == kPerProducer - 1) {
          EXPECT_TRUE(q.PushAll(run));
        }
      }
    });
  }
  std::thread closer([&] {
    // Closing after the joins means no push is refused, and it is what ends the taking loop below.
    for (auto& t : producers) t.join();
    q.Close();
  });
  std::vector<int> last(kProducers, -1);
  int count = 0;
  auto take = [&](int v) {
    const int p = v / kPerProducer;
    // A strict increase rules out repeats and reordering; together with the total count at the end
    // it also shows that nothing was lost.
    EXPECT_GT(v, last[p]) << "each producer's items arrive in its order, once";
    last[p] = v;
    count++;
  };
  if (c.drain) {
    std::vector<int> out;
    while (q.DrainInto(out)) {
      EXPECT_LE(out.size(), q.Capacity());
      for (int v : out) take(v);
    }
  } else {
    while (auto v = q.Pop()) take(*v);
  }
  closer.join();
  EXPECT_EQ(count, kProducers * kPerProducer);
}

// With capacity 1 each run of seven is pushed item by item; where the wake fill equals the
// capacity, blocked pushers go on only once the queue is empty.
INSTANTIATE_TEST_SUITE_P(Shapes, BatchQueueStress,
                         ::testing::Values(StressCase{1, 1, false, false}, StressCase{3, 3, false, false},
                                           StressCase{64, 32, true, false}, StressCase{1, 1, true, true},
                                           StressCase{3, 2, false, true}, StressCase{64, 32, true, true}));

TEST(BatchQueue, TakerWokenWhenFullStillGetsEveryItemInOrder) {
  BatchQueue<int> q({.capacity = 3, .wakeAt = 3, .poll = 1ms});
  // A lone item is not held back for ever: the taker wakes by itself and takes it.
  ASSERT_TRUE(q.Push(-1));
  EXPECT_EQ(q.Pop(), -1);

  constexpr int kPerProducer = 3000;
  std::vector<std::thread> producers;
  for (int p = 0; p < 2; p++) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; i++) EXPECT_TRUE(q.Push(p * kPerProducer + i));
    });
  }
  std::vector<int> last = {-1, -1};
  int count = 0;
  std::thread closer([&] {
    for (auto& t : producers) t.join();
    q.Close();
  });
  while (auto v = q.Pop()) {
    const int p = *v / kPerProducer;
    EXPECT_GT(*v, last[p]) << "each producer's items arrive in its order";
    last[p] = *v;
    count++;
  }
  closer.join();
  EXPECT_EQ(count, 2 * kPerProducer);
}

TEST(BatchQueue, PusherOfAFullWakeAtQueueGoesOnOnceThereIsRoomForWakeAtItems) {
  // Blocked pushers resume at 4 - 2 = 2 items left: the first pop leaves 3 and wakes nobody, the
  // second leaves 2 and lets the push through.
  BatchQueue<int> q({.capacity = 4, .wakeAt = 2, .poll = 1ms});
  for (int i = 0; i < 4; i++) ASSERT_TRUE(q.Push(i));
  Event pushed;
  std::thread t([&] {
    EXPECT_TRUE(q.Push(4));
    pushed.Fire();
  });
  // This wait also lets the pusher block before the first pop. Arriving after it, the pusher would
  // find a free slot and go in at once.
  EXPECT_FALSE(pushed.WaitFor(50ms)) << "Push must wait while the queue is full";
  EXPECT_EQ(q.Pop(), 0);
  EXPECT_FALSE(pushed.WaitFor(50ms)) << "room for one item does not wake the pusher yet";
  EXPECT_EQ(q.Pop(), 1);
  EXPECT_TRUE(pushed.WaitFor(5s));
  t.join();
  for (int i = 2; i <= 4; i++) EXPECT_EQ(q.Pop(), i);
}

}  // namespace
}  // namespace quillon::base
