/*
 * Checks DrainQueue's order, capacity, closing and wake-up rules with real threads. Each test
 * builds its own queue and joins its threads before it reads what they wrote. No test depends on
 * which thread runs first.
 */
#include "pkg/scanner/telemetry/drainqueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace quillon::telemetry {
namespace {

TEST(DrainQueue, TakerGetsEverythingBufferedInPushOrder) {
  DrainQueue<int> q(3);
  ASSERT_TRUE(q.Push(1));
  ASSERT_TRUE(q.Push(2));
  // The stale 99 shows that DrainInto replaces the contents of `out` instead of appending.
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
}

TEST(DrainQueue, FullBufferHoldsPushersUntilDrainOrClose) {
  DrainQueue<int> q(2);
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
  // Pushers that have not started yet simply find room later, so two get in whether or not they
  // were already waiting.
  ASSERT_TRUE(q.DrainInto(out));
  EXPECT_EQ(out, (std::vector<int>{1, 2}));
  // Room for two: exactly two of the three waiting pushers get in, the third waits until Close.
  while (accepted.load() < 2) std::this_thread::yield();
  // Closing before two were accepted could turn away more than one pusher.
  q.Close();
  for (auto& p : pushers) p.join();
  EXPECT_EQ(done.load(), 3);
  EXPECT_EQ(accepted.load(), 2);
  ASSERT_TRUE(q.DrainInto(out));
  // Only the count is fixed; which two values got in depends on scheduling.
  EXPECT_EQ(out.size(), 2u);
  EXPECT_FALSE(q.DrainInto(out));
}

TEST(DrainQueue, PushAllLargerThanTheBufferArrivesWholeAndInOrder) {
  DrainQueue<int> q(3);
  std::vector<int> items;
  for (int i = 0; i < 10; i++) items.push_back(i);
  std::thread pusher([&] { EXPECT_TRUE(q.PushAll(items)); });
  std::vector<int> got, out;
  // The size test must come first: after the tenth item the queue is still open, and another
  // DrainInto would wait for ever.
  while (got.size() < 10 && q.DrainInto(out)) {
    EXPECT_LE(out.size(), 3u);
    got.insert(got.end(), out.begin(), out.end());
  }
  pusher.join();
  EXPECT_TRUE(items.empty());
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));


  q.Close();
  std::vector<int> late = {20, 21};
  EXPECT_FALSE(q.PushAll(late)) << "a closed queue takes nothing";
  EXPECT_TRUE(late.empty());
  EXPECT_FALSE(q.DrainInto(out));
}

TEST(DrainQueue, ItemsBelowTheWakeFillStillArrive) {
  // The taker sleeps through pushes below the fill that wakes it, but never holds back a few items for ever.
  DrainQueue<int> q(8, 4, std::chrono::milliseconds{5});
  std::vector<int> out;
  std::thread taker([&] { EXPECT_TRUE(q.DrainInto(out)); });
  // One item is below the fill of 4, so this push notifies nobody; the taker finds it when its 5
  // ms wait times out.
  ASSERT_TRUE(q.Push(7));
  taker.join();
  EXPECT_EQ(out, (std::vector<int>{7}));

  // Five items reach the fill of 4, so DrainInto returns without waiting.
  std::vector<int> batch = {1, 2, 3, 4, 5};
  ASSERT_TRUE(q.PushAll(batch));
  ASSERT_TRUE(q.DrainInto(out));
  EXPECT_EQ(out, (std::vector<int>{1, 2, 3, 4, 5}));
}

TEST(DrainQueue, CloseWakesAWaitingTaker) {
  DrainQueue<int> q(4);
  std::vector<int> out;
  std::thread taker([&] { EXPECT_FALSE(q.DrainInto(out)); });
  q.Close();
  taker.join();
}

}  // namespace
}  // namespace quillon::telemetry
