/*
 * Exercises the queue in its buffered form and in its capacity 0 hand-over form, first with one or
 * two threads and then under load from many. Blocking is shown by an Event that stays unset for
 * 50ms, waking by a wait or join that ends. Where a test needs another thread to have got
 * somewhere first, it polls the queue or sleeps briefly. A sleep that proves too short does not
 * fail the test, since a call made after Close gives the same result as one woken by it.
 */
#include "base/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <thread>
#include <vector>

#include "base/sync.h"

namespace quillon::base {
namespace {

using namespace std::chrono_literals;

TEST(BoundedQueue, BufferedFifoTryAndClose) {
  BoundedQueue<int> q(2);
  EXPECT_TRUE(q.TryPush(1));
  EXPECT_TRUE(q.Push(2));
  int third = 3;
  EXPECT_FALSE(q.TryPush(std::move(third)));
  EXPECT_EQ(third, 3) << "a refused TryPush leaves the item alone";
  EXPECT_EQ(q.Size(), 2u);
  q.Close();
  EXPECT_FALSE(q.Push(4));
  EXPECT_EQ(q.Pop(), 1) << "closing keeps buffered items for the takers";
  EXPECT_EQ(q.TryPop(), 2);
  EXPECT_EQ(q.Pop(), std::nullopt);
  EXPECT_EQ(q.TryPop(), std::nullopt);
  q.Close();  // idempotent
}

TEST(BoundedQueue, PushBlocksWhileFullUntilATake) {
  BoundedQueue<int> q(1);
  ASSERT_TRUE(q.Push(1));
  Event pushed;
  std::thread t([&] {
    EXPECT_TRUE(q.Push(2));
    pushed.Fire();
  });
  EXPECT_FALSE(pushed.WaitFor(50ms)) << "Push must wait while the queue is full";
  EXPECT_EQ(q.Pop(), 1);
  // Pop saw a blocked pusher counted and signalled it, so 2 now fits in the single slot.
  EXPECT_TRUE(pushed.WaitFor(5s));
  EXPECT_EQ(q.Pop(), 2);
  t.join();
}

TEST(BoundedQueue, CloseWakesBlockedPushersAndTakers) {
  BoundedQueue<int> full(1);
  ASSERT_TRUE(full.Push(0));
  BoundedQueue<int> empty(3);
  std::thread pusher([&] { EXPECT_FALSE(full.Push(1)); });
  std::thread taker([&] { EXPECT_EQ(empty.Pop(), std::nullopt); });
  std::this_thread::sleep_for(20ms);
  full.Close();
  empty.Close();
  pusher.join();
  taker.join();
}

TEST(BoundedQueue, HandOverReturnsOnlyOnceTaken) {
  BoundedQueue<std::string> q(0);
  // With no taker counted, 0 waiting <= 0 queued, so the hand-over is refused.
  EXPECT_FALSE(q.TryPush(std::string("x"))) << "nobody is waiting to take";
  EXPECT_EQ(q.TryPop(), std::nullopt);
  Event pushed;
  std::thread t([&] {
    EXPECT_TRUE(q.Push("a"));
    pushed.Fire();
  });
  EXPECT_FALSE(pushed.WaitFor(50ms)) << "a hand-over waits for its taker";
  EXPECT_EQ(q.Pop(), "a");
  EXPECT_TRUE(pushed.WaitFor(5s));
  t.join();
}

TEST(BoundedQueue, HandOverTryPushReachesAWaitingTaker) {
  BoundedQueue<int> q(0);
  std::thread taker([&] { EXPECT_EQ(q.Pop(), 7); });
  // Refused until the taker is counted inside Pop. A refusal leaves v untouched, so the loop can
  // offer it again.
  int v = 7;
  while (!q.TryPush(std::move(v))) std::this_thread::yield();
  taker.join();
}

TEST(BoundedQueue, HandOverCloseWithdrawsTheWaitingItem) {
  BoundedQueue<int> q(0);
  std::thread t([&] { EXPECT_FALSE(q.Push(1)); });
  while (q.Size() == 0) std::this_thread::yield();
  // The pusher adds its item and starts waiting under one lock, so a size of 1 means it is already
  // blocked when Close comes.
  q.Close();
  // The pusher removes its own item after waking. Until it has done so a Pop could still take it,
  // hence the join first.
  t.join();
  EXPECT_EQ(q.Pop(), std::nullopt) << "a withdrawn hand-over is not delivered";
}

TEST(BoundedQueue, PopForTakesWhatArrivesWhileItWaitsAndWakesOnClose) {
  BoundedQueue<int> empty(2);
  EXPECT_EQ(empty.PopFor(1ms), std::nullopt) << "nothing came";
  ASSERT_TRUE(empty.Push(4));
  EXPECT_EQ(empty.PopFor(1h), 4) << "an item already there is taken at once";

  // A hand-over reaches only a waiting taker: the item arrives while PopFor waits.
  BoundedQueue<int> handOver(0);
  std::thread taker([&] { EXPECT_EQ(handOver.PopFor(1h), 7); });
  int v = 7;
  while (!handOver.TryPush(std::move(v))) std::this_thread::yield();
  taker.join();

  // Closing ends the wait (the test would hang for an hour otherwise).
  BoundedQueue<int> closing(2);
  std::thread waiter([&] { EXPECT_EQ(closing.PopFor(1h), std::nullopt); });
  std::this_thread::sleep_for(20ms);
  closing.Close();
  waiter.join();
}

// Many producers and consumers through each queue shape: nothing lost, nothing duplicated.
class QueueStress : public ::testing::TestWithParam<size_t> {};

TEST_P(QueueStress, EveryItemArrivesExactlyOnce) {
  BoundedQueue<int> q(GetParam());
  constexpr int kProducers = 4, kPerProducer = 2000, kConsumers = 3;
  // One counter per item. Producers number their items in separate ranges: producer 3 with i =
  // 1999 pushes 7999, the last index of 8000.
  std::vector<std::atomic<int>> seen(kProducers * kPerProducer);
  std::vector<std::thread> threads;
  WaitGroup producers;
  ASSERT_TRUE(producers.Add(kProducers).ok());
  for (int p = 0; p < kProducers; p++) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; i++) EXPECT_TRUE(q.Push(p * kPerProducer + i));
      EXPECT_TRUE(producers.Done().ok());
    });
  }
  for (int c = 0; c < kConsumers; c++) {
    threads.emplace_back([&] {
      while (auto v = q.Pop()) seen[static_cast<size_t>(*v)]++;
    });
  }
  // Closing before the producers finish would make their remaining pushes return false. Once
  // closed, the consumers drain what is buffered and leave their loops.
  producers.Wait();
  q.Close();
  for (auto& t : threads) t.join();
  for (auto& s : seen) EXPECT_EQ(s.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(Capacities, QueueStress, ::testing::Values(0, 1, 3, 64));

}  // namespace
}  // namespace quillon::base
