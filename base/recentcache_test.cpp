#include "base/recentcache.h"

#include <gtest/gtest.h>

#include <list>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace quillon::base {
namespace {

// The same policy written the plain way: a list, most recently used first, searched and trimmed in full.
class naiveRecent {
 public:
  explicit naiveRecent(size_t cap) : cap_(cap) {}
  const int* Find(const std::string& key) {
    for (auto it = items_.begin(); it != items_.end(); ++it) {
      if (it->first == key) {
        items_.splice(items_.begin(), items_, it);
        return &items_.front().second;
      }
    }
    return nullptr;
  }
  void Put(const std::string& key, int v) {
    items_.emplace_front(key, v);
    if (items_.size() > cap_) items_.pop_back();
  }

 private:
  size_t cap_;
  std::list<std::pair<std::string, int>> items_;
};

TEST(RecentCache, AgreesWithANaiveLeastRecentlyUsedList) {
  // Keys that a careless comparison would confuse: a prefix of another, a difference in the last byte
  // only, embedded NULs, the empty key, and keys longer than a string keeps inline.
  const std::vector<std::string> keys = {
      "",  std::string("\0", 1), std::string("\0\0", 2), "a", "ab", "abc", "abd", "bbc",
      std::string(40, 'k'), std::string(40, 'k') + "x", std::string(39, 'k') + "y", std::string(300, '\x80')};
  constexpr size_t kCap = 4;
  RecentCache<int, kCap> cache;
  naiveRecent want(kCap);
  std::mt19937 rng(7);
  std::uniform_int_distribution<size_t> pick(0, keys.size() - 1);
  // Runs of one key, as the entries of a folder come, mixed with jumps among all of them.
  size_t k = 0;
  for (int step = 0; step < 5000; step++) {
    if (rng() % 3 == 0) k = pick(rng);
    const std::string& key = keys[k];
    const int* got = cache.Find(key);
    const int* ref = want.Find(key);
    ASSERT_EQ(got != nullptr, ref != nullptr) << "step " << step << " key #" << k;
    if (got != nullptr) {
      ASSERT_EQ(*got, *ref) << "step " << step << " key #" << k;
      continue;
    }
    ASSERT_EQ(cache.Put(key, step), step);
    want.Put(key, step);
    ASSERT_LE(cache.Size(), kCap);
  }
  EXPECT_EQ(cache.Size(), kCap);
}

}  // namespace
}  // namespace quillon::base
