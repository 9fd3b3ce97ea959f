#include "base/perthread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <set>
#include <thread>
#include <vector>

namespace quillon::base {
namespace {

std::atomic<int> liveObjects{0};

struct counted {
  counted() { liveObjects++; }
  ~counted() { liveObjects--; }
  int uses = 0;
};

// Threads running at once each have an object of their own, the same one at every call, and it is gone
// once its thread has ended.
TEST(PerThread, EachThreadHasItsOwnObjectUntilItEnds) {
  PerThread<counted> perThread;
  constexpr int kThreads = 4;
  std::latch allHaveOne(kThreads);
  std::vector<counted*> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; i++) {
    threads.emplace_back([&, i] {
      counted* mine = perThread.Get();
      ASSERT_NE(mine, nullptr);
      mine->uses++;
      allHaveOne.arrive_and_wait();  // every object alive at once, so none can take another's address
      EXPECT_EQ(perThread.Get(), mine);
      EXPECT_EQ(mine->uses, 1) << "no other thread used it";
      got[i] = mine;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<counted*>(got.begin(), got.end()).size(), static_cast<size_t>(kThreads));
  EXPECT_EQ(liveObjects.load(), 0) << "each object is destroyed when its thread ends";
}

}  // namespace
}  // namespace quillon::base
