/*
 * Checks the counter's limits at zero and that both types release their waiters. Most waiter
 * threads are started without any pause, because a waiter arriving after the change must return
 * just as one already blocked does. A lost wake-up would show as a join that never ends.
 */
#include "base/sync.h"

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
  // Wait can return while the last Done is still notifying, so the threads are joined before wg is
  // destroyed.
  for (auto& t : ts) t.join();
}

TEST(WaitGroup, GoingBelowZeroIsRefusedAndChangesNothing) {
  WaitGroup wg;
  ASSERT_TRUE(wg.Add(1).ok());
  Error err = wg.Add(-2);
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(err.kind(), ErrorKind::kInternal);
  EXPECT_EQ(wg.Count(), 1);
  EXPECT_FALSE(wg.WaitFor(10ms));
  EXPECT_TRUE(wg.Done().ok());
  // The refused Add left the count at 1, so one Done succeeds and the second is refused.
  EXPECT_FALSE(wg.Done().ok());
  EXPECT_EQ(wg.Count(), 0);
}

TEST(WaitGroup, DoneNLowersAtMostToZeroAndReportsTheSurplus) {
  struct Case {
    const char* name;
    int64_t count, n;
    int64_t wantBy, wantCount;
    bool wantErr;
  } cases[] = {
      {"within the count", 5, 2, 2, 3, false},
      {"exactly to zero", 3, 3, 3, 0, false},
      {"past zero", 2, 5, 2, 0, true},
      {"from zero", 0, 1, 0, 0, true},
      {"by nothing", 4, 0, 0, 4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WaitGroup wg;
    // Raising by 0 is accepted, which sets up the case that starts from zero.
    ASSERT_TRUE(wg.Add(c.count).ok());
    WaitGroup::Lowered got = wg.DoneN(c.n);
    EXPECT_EQ(got.by, c.wantBy);
    EXPECT_EQ(wg.Count(), c.wantCount);
    EXPECT_EQ(!got.err.ok(), c.wantErr);
    if (c.wantErr) {
      EXPECT_EQ(got.err.kind(), ErrorKind::kInternal);
    }
    EXPECT_EQ(wg.WaitFor(0ms), c.wantCount == 0) << "Wait returns exactly when the counter is zero";
  }
}

TEST(WaitGroup, DoneNToZeroWakesTheWaiter) {
  WaitGroup wg;
  ASSERT_TRUE(wg.Add(2).ok());
  std::thread waiter([&] { wg.Wait(); });
  // Lowers by the 2 that are there and reports the other 5, yet still wakes the waiter.
  WaitGroup::Lowered got = wg.DoneN(7);
  waiter.join();
  EXPECT_EQ(got.by, 2);
  EXPECT_FALSE(got.err.ok());
}

TEST(Event, FiresOnceAndEveryWaiterSeesIt) {
  Event ev;
  EXPECT_FALSE(ev.IsSet());
  EXPECT_FALSE(ev.WaitFor(10ms));
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; i++) waiters.emplace_back([&] { ev.Wait(); });
  EXPECT_TRUE(ev.Fire());
  EXPECT_FALSE(ev.Fire()) << "only the first Fire sets it";
  for (auto& t : waiters) t.join();
  EXPECT_TRUE(ev.IsSet());
  EXPECT_TRUE(ev.WaitFor(0ms));
}

}  // namespace
}  // namespace quillon::base
