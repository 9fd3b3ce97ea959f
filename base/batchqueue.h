// A bounded, closable queue for a busy stream with one taker that takes in batches.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <iterator>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace quillon::base {

// How a BatchQueue buffers and when it wakes its taker and its pushers.
struct BatchOptions {
  // Items the queue holds at most; below 1 counts as 1. (A hand-over without buffer is BoundedQueue(0).)
  size_t capacity = 1;
  // The fill at which a push wakes the waiting taker, at most the capacity. At 1 the first item wakes it;
  // above 1 the taker sleeps through a trickle of items (one wake-up per run of items instead of one per
  // item) and wakes by itself every `poll`, so a few items never wait longer than that. Likewise a pusher
  // that found the queue full goes on once there is room for `wakeAt` items, not for each item taken.
  size_t wakeAt = 1;
  std::chrono::milliseconds poll{100};
};

// BatchQueue<T> is the bounded queue (Push waits while full, Close ends the stream) for a single taker
// that can afford to be woken late: it either takes item by item (Pop) or empties the queue in one step
// (DrainInto), paying one lock and at most one wake-up per run of items. Any number of pushers; one taker
// at a time. All operations are thread-safe. Closing ends the stream: the taker still gets what is buffered
// and then nothing; pushers get false. Nothing a push reported as accepted is ever dropped.
template <typename T>
class BatchQueue {
 public:
  explicit BatchQueue(BatchOptions opts)
      : cap_(std::max<size_t>(opts.capacity, 1)),
        wakeAt_(std::clamp<size_t>(opts.wakeAt, 1, cap_)),
        resumeAt_(cap_ - wakeAt_),
        poll_(opts.poll) {}
  BatchQueue(const BatchQueue&) = delete;
  BatchQueue& operator=(const BatchQueue&) = delete;

  // Blocks while the queue is full. Returns false, dropping the item, when the queue is or becomes closed
  // before the item is accepted.
  bool Push(T item) {
    std::unique_lock<std::mutex> lk(mu_);
    waitForRoom(lk);
    if (closed_) return false;
    items_.push_back(std::move(item));
    const bool wake = sizeLocked() == wakeAt_ && takerWaiting_;
    lk.unlock();
    if (wake) notEmpty_.notify_one();
    return true;
  }

  // Push of every item of `items` in order, taking the lock once per stretch of room instead of once per
  // item and waking the taker at most once per stretch. False once the queue is closed: the items not yet
  // buffered are dropped. `items` is left empty either way.
  bool PushAll(std::vector<T>& items) {
    size_t next = 0;
    bool ok = true;
    while (next < items.size()) {
      std::unique_lock<std::mutex> lk(mu_);
      waitForRoom(lk);
      if (closed_) {
        ok = false;
        break;
      }
      const size_t before = sizeLocked();
      const size_t n = std::min(items.size() - next, cap_ - before);
      for (size_t i = 0; i < n; i++) items_.push_back(std::move(items[next + i]));
      next += n;
      const bool wake = before < wakeAt_ && sizeLocked() >= wakeAt_ && takerWaiting_;
      lk.unlock();
      if (wake) notEmpty_.notify_one();
    }
    items.clear();
    return ok;
  }

  // Blocks until an item is available (see BatchOptions::wakeAt for how late the taker may be woken); an
  // empty optional once the queue is closed and drained. Items already buffered are taken without waiting.
  std::optional<T> Pop() {
    std::unique_lock<std::mutex> lk(mu_);
    if (sizeLocked() == 0) {
      takerWaiting_ = true;
      waitForWakeAt(lk);
      takerWaiting_ = false;
      if (sizeLocked() == 0) return std::nullopt;
    }
    std::optional<T> out(std::move(items_[head_++]));
    if (head_ == items_.size()) {
      items_.clear();
      head_ = 0;
    } else if (head_ >= items_.size() - head_) {
      // Moves no more items than were taken since the last time, so a pop stays constant time on average,
      // and the storage stays within twice what is buffered.
      items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
    const bool wake = waitingPushers_ > 0 && sizeLocked() <= resumeAt_;
    lk.unlock();
    if (wake && wakeAt_ == 1) notFull_.notify_one();
    if (wake && wakeAt_ > 1) notFull_.notify_all();  // there is room for each of up to wakeAt of them
    return out;
  }

  // Waits until the queue holds `wakeAt` items (or, above 1, until a poll finds any), then moves all of them
  // into `out` in push order, replacing its contents. False, with `out` empty, once the queue is closed and
  // drained.
  bool DrainInto(std::vector<T>& out) {
    out.clear();
    std::unique_lock<std::mutex> lk(mu_);
    takerWaiting_ = true;
    waitForWakeAt(lk);
    takerWaiting_ = false;
    if (sizeLocked() == 0) return false;
    if (head_ == 0) {
      out.swap(items_);  // items_ keeps out's old storage for the next round
    } else {
      out.assign(std::make_move_iterator(items_.begin() + static_cast<std::ptrdiff_t>(head_)),
                 std::make_move_iterator(items_.end()));
      items_.clear();
      head_ = 0;
    }
    // Wake no more pushers than there is room for: waking all of them for a small queue only makes the rest
    // queue on the lock and sleep again.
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

  // Idempotent. Wakes the taker and every waiting pusher.
  void Close() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (closed_) return;
      closed_ = true;
    }
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

  bool IsClosed() const {
    std::lock_guard<std::mutex> lk(mu_);
    return closed_;
  }
  size_t Size() const {
    std::lock_guard<std::mutex> lk(mu_);
    return sizeLocked();
  }
  size_t Capacity() const noexcept { return cap_; }

 private:
  size_t sizeLocked() const { return items_.size() - head_; }

  void waitForRoom(std::unique_lock<std::mutex>& lk) {
    if (closed_ || sizeLocked() < cap_) return;
    ++waitingPushers_;
    notFull_.wait(lk, [&] { return closed_ || sizeLocked() <= resumeAt_; });
    --waitingPushers_;
  }

  // Returns once closed, once wakeAt items are buffered, or (wakeAt above 1) once a poll finds any.
  void waitForWakeAt(std::unique_lock<std::mutex>& lk) {
    while (!closed_ && sizeLocked() < wakeAt_) {
      if (wakeAt_ == 1) {
        notEmpty_.wait(lk);
      } else if (notEmpty_.wait_for(lk, poll_) == std::cv_status::timeout && sizeLocked() > 0) {
        return;
      }
    }
  }

  const size_t cap_;
  const size_t wakeAt_;
  const size_t resumeAt_;  // a pusher waiting on a full queue goes on once at most this many items are left
  const std::chrono::milliseconds poll_;
  mutable std::mutex mu_;
  std::condition_variable notEmpty_;  // guarded by mu_: the taker waits for wakeAt items or closed_
  std::condition_variable notFull_;   // guarded by mu_: pushers wait for room or closed_
  std::vector<T> items_;              // guarded by mu_: items_[head_..] are buffered, in push order
  size_t head_ = 0;                   // guarded by mu_: items before it are taken (moved from)
  size_t waitingPushers_ = 0;         // guarded by mu_: pushers blocked on a full queue
  bool takerWaiting_ = false;         // guarded by mu_
  bool closed_ = false;               // guarded by mu_
};

}  // namespace quillon::base
