/*
 * Tests a counter that threads can wait on until it reaches zero, and a one-time event that
 * releases all of its waiters.
 */
#include "pkg/base/sync.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace quillon::base {
namespace {

using namespace std::chrono_literals;

TEST(WaitGroup, WaitReturnsWhenAllDone) {
  WaitGroup wg;
  EXPECT_TRUE(wg.WaitFor(0ms)) << "a fresh counter is zero";
  ASSERT_TRUE(wg.Add(3).ok());
  std::vector<std::thread> ts;
  for (int i = 0; i < 3; i++) ts.emplace_back([&] { EXPECT_TRUE(wg.Done().ok()); });
  wg.Wait();
  EXPECT_EQ(wg.Count(), 0);
  // Wait only promises a zero count, not that the threads have ended, so they still need joining.
  for (auto& t : ts) t.join();
}

TEST(WaitGroup, GoingBelowZeroIsRefusedAndChangesNothing) {
  WaitGroup wg;
  ASSERT_TRUE(wg.Add(1).ok());
  // 1 - 2 would be -1, so the call is refused whole and the count stays 1, which makes the timed
  // wait below run out.
  Error err = wg.Add(-2);
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(err.kind(), ErrorKind::kInternal);
  EXPECT_EQ(wg.Count(), 1);
  EXPECT_FALSE(wg.WaitFor(10ms));
  EXPECT_TRUE(wg.Done().ok());
  EXPECT_FALSE(wg.Done().ok());
  EXPECT_EQ(wg.Count(), 0);
}

TEST(Event, FiresOnceAndEveryWaiterSeesIt) {
  Event ev;
  EXPECT_FALSE(ev.IsSet());
  EXPECT_FALSE(ev.WaitFor(10ms));
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; i++) waiters.emplace_back([&] { ev.Wait(); });
  // Waiters may arrive before or after this call; both must return, because the event stays set.
  EXPECT_TRUE(ev.Fire());
  EXPECT_FALSE(ev.Fire()) << "only the first Fire sets it";
  for (auto& t : waiters) t.join();
  EXPECT_TRUE(ev.IsSet());
  EXPECT_TRUE(ev.WaitFor(0ms));
}

}  // namespace
}  // namespace quillon::base
