// The buffer between the telemetry producers and the collector.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

namespace quillon::telemetry {

// A bounded buffer whose single taker empties it in one step. Producers wait while it holds `capacity`
// items, exactly like a bounded queue; the taker pays one lock and at most one wake-up per drain instead
// of per item, which keeps many producers from queueing on the lock behind it. Written by hand because the
// shared bounded queue hands over one item at a time. Thread-safe; one taker at a time.
template <typename T>
class DrainQueue {
 public:
  // wakeAt: the fill at which a push wakes the waiting taker. At 1 every first item wakes it; above 1 the
  // taker sleeps through small pushes (one wake-up per stretch of items, not per push) and wakes by itself
  // every `poll`, so a few items never wait longer than that.
  explicit DrainQueue(size_t capacity, size_t wakeAt = 1, std::chrono::milliseconds poll = std::chrono::milliseconds{100})
      : cap_(capacity < 1 ? 1 : capacity), wakeAt_(std::clamp<size_t>(wakeAt, 1, cap_)), poll_(poll) {
    items_.reserve(cap_);
  }
  DrainQueue(const DrainQueue&) = delete;
  DrainQueue& operator=(const DrainQueue&) = delete;

  // Waits while the buffer is full. False, dropping the item, once the queue is closed.
  bool Push(T item) {
    std::unique_lock<std::mutex> lk(mu_);
    if (items_.size() >= cap_ && !closed_) {
      ++waitingPushers_;
      notFull_.wait(lk, [&] { return closed_ || items_.size() < cap_; });
      --waitingPushers_;
    }
    if (closed_) return false;
    items_.push_back(std::move(item));
    const bool wake = items_.size() == wakeAt_ && takerWaiting_;
    lk.unlock();
    if (wake) notEmpty_.notify_one();
    return true;
  }

  // Push of every item of `items` in order, taking the lock once per stretch of room instead of once per
  // item, and waking the taker at most once per stretch. False once the queue is closed: the items not yet
  // buffered are dropped. `items` is left empty either way.
  bool PushAll(std::vector<T>& items) {
    size_t next = 0;
    bool ok = true;
    while (next < items.size()) {
      std::unique_lock<std::mutex> lk(mu_);
      if (items_.size() >= cap_ && !closed_) {
        ++waitingPushers_;
        notFull_.wait(lk, [&] { return closed_ || items_.size() < cap_; });
        --waitingPushers_;
      }
      if (closed_) {
        ok = false;
        break;
      }
      const size_t before = items_.size();
      const size_t n = std::min(items.size() - next, cap_ - items_.size());
      for (size_t i = 0; i < n; i++) items_.push_back(std::move(items[next + i]));
      next += n;
      const bool wake = before < wakeAt_ && items_.size() >= wakeAt_ && takerWaiting_;
      lk.unlock();
      if (wake) notEmpty_.notify_one();
    }
    items.clear();
    return ok;
  }

  // Waits until the buffer holds an item, then moves all of them into `out` (replacing its contents).
  // False once the queue is closed and drained.
  bool DrainInto(std::vector<T>& out) {
    out.clear();
    std::unique_lock<std::mutex> lk(mu_);
    takerWaiting_ = true;
    while (!closed_ && items_.size() < wakeAt_) {
      if (wakeAt_ == 1) {
        notEmpty_.wait(lk);
      } else if (notEmpty_.wait_for(lk, poll_) == std::cv_status::timeout && !items_.empty()) {
        break;
      }
    }
    takerWaiting_ = false;
    if (items_.empty()) return false;
    out.swap(items_);  // items_ keeps out's old storage for the next round
    // Wake no more pushers than there is room for: waking all of them for a small buffer only makes the
    // rest queue on the lock and sleep again.
    const size_t wake = std::min(waitingPushers_, cap_);
    const bool all = wake == waitingPushers_;
    lk.unlock();
    if (all) {
      notFull_.notify_all();
    } else {
      for (size_t i = 0; i < wake; i++) notFull_.notify_one();
    }
    return true;
  }

  // Idempotent. Items already buffered are still drained; waiting pushers give up.
  void Close() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      closed_ = true;
    }
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

 private:
  const size_t cap_;
  const size_t wakeAt_;
  const std::chrono::milliseconds poll_;
  std::mutex mu_;
  std::condition_variable notEmpty_;  // guarded by mu_: the taker waits for an item or closed_
  std::condition_variable notFull_;   // guarded by mu_: pushers wait for room or closed_
  std::vector<T> items_;              // guarded by mu_
  size_t waitingPushers_ = 0;         // guarded by mu_
  bool takerWaiting_ = false;         // guarded by mu_
  bool closed_ = false;               // guarded by mu_
};

}  // namespace quillon::telemetry
