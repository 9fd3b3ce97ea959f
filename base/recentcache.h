// A few values a thread used last, found again by the exact bytes of their keys: for results that are
// costly to derive and repeat in runs (the security text of the entries of one folder).
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillon::base {

// Holds at most Capacity values, each under a copy of its key. A lookup compares whole keys, so two keys
// share a value only when they are equal byte for byte. When full, the value used least recently makes way.
// Not thread-safe: one object belongs to one thread (see PerThread), which keeps lookups free of locks;
// values that other threads are to see should be immutable and shared (a shared_ptr to const).
template <class V, size_t Capacity>
class RecentCache {
  static_assert(Capacity > 0);

 public:
  // The value stored under key, which becomes the most recently used; null when there is none. The pointer
  // stays valid until the next call of Find or Put.
  const V* Find(std::string_view key) {
    for (size_t i = 0; i < slots_.size(); i++) {
      if (slots_[i].key != key) continue;
      // Moved to the front, so the run of entries that share a descriptor finds it at the first comparison.
      std::rotate(slots_.begin(), slots_.begin() + static_cast<std::ptrdiff_t>(i),
                  slots_.begin() + static_cast<std::ptrdiff_t>(i) + 1);
      return &slots_.front().value;
    }
    return nullptr;
  }

  // Stores value under key as the most recently used and returns it (valid as for Find). key must not be
  // stored yet (Find it first). When the cache is full, the least recently used value is dropped and its
  // slot reused, memory included.
  const V& Put(std::string_view key, V value) {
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

  size_t Size() const { return slots_.size(); }

 private:
  struct slot {
    std::string key;
    V value;
  };
  std::vector<slot> slots_;  // most recently used first
};

}  // namespace quillon::base
