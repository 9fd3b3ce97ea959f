// The values used last, found again by the exact bytes of their keys: for results that are costly to derive
// and repeat (the security text of the entries of a volume, most of which share a few descriptors).
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillon::base {

// Holds at most Capacity values, each under a copy of its key. A lookup compares whole keys, so two keys
// share a value only when they are equal byte for byte. When full, the value used least recently makes way;
// its holders keep it, since values are shared and immutable. Thread-safe: one lock, held for the key
// comparisons of one call.
template <class T, size_t Capacity>
class RecentCache {
  static_assert(Capacity > 0);

 public:
  using Ptr = std::shared_ptr<const T>;

  RecentCache() = default;
  RecentCache(const RecentCache&) = delete;
  RecentCache& operator=(const RecentCache&) = delete;

  // The value stored under key, which becomes the most recently used; null when there is none.
  Ptr Find(std::string_view key) {
    std::lock_guard<std::mutex> lk(mu_);
    return findLocked(key);
  }

  // Stores value (not null) under key as the most recently used and returns it. When another thread stored
  // a value under key since this one's Find, that one is kept and returned instead, so that the callers
  // share it. When the cache is full, the least recently used value is dropped and its slot reused.
  Ptr Put(std::string_view key, Ptr value) {
    std::lock_guard<std::mutex> lk(mu_);
    if (Ptr there = findLocked(key)) return there;
    if (slots_.size() < Capacity) {
      slots_.insert(slots_.begin(), slot{std::string(key), std::move(value)});
    } else {
      slot& last = slots_.back();
      last.key.assign(key);
      last.value = std::move(value);
      std::rotate(slots_.begin(), slots_.end() - 1, slots_.end());
    }
    return slots_.front().value;
  }

  size_t Size() const {
    std::lock_guard<std::mutex> lk(mu_);
    return slots_.size();
  }

 private:
  struct slot {
    std::string key;
    Ptr value;
  };

  Ptr findLocked(std::string_view key) {
    for (size_t i = 0; i < slots_.size(); i++) {
      if (slots_[i].key != key) continue;
      // Moved to the front, so that a run of entries with one descriptor finds it at the first comparison.
      const auto at = slots_.begin() + static_cast<std::ptrdiff_t>(i);
      std::rotate(slots_.begin(), at, at + 1);
      return slots_.front().value;
    }
    return nullptr;
  }

  mutable std::mutex mu_;
  std::vector<slot> slots_;  // guarded by mu_; most recently used first
};

}  // namespace quillon::base
