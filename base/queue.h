// A bounded, closable queue between threads. A busy stream with one taker that can be woken late uses
// BatchQueue (batchqueue.h) instead.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace quillon::base {

// BoundedQueue<T> holds at most `capacity` items. Capacity 0 is a hand-over: Push returns only once a taker
// has the item. All operations are thread-safe. Closing ends the stream: takers drain what is buffered and
// then get an empty optional; pushers get false. An item whose blocked Push has not been taken at Close is
// withdrawn (that Push returns false); nothing a push reported as accepted is ever dropped.
template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : cap_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Blocks while the queue is full (capacity 0: until a taker has the item). Returns false, dropping the
  // item, when the queue is or becomes closed before the item is accepted.
  bool Push(T item) {
    std::unique_lock<std::mutex> lk(mu_);
    if (cap_ == 0) return handOver(lk, std::move(item));
    if (!closed_ && items_.size() >= cap_) {
      ++waitingPushers_;
      notFull_.wait(lk, [&] { return closed_ || items_.size() < cap_; });
      --waitingPushers_;
    }
    if (closed_) return false;
    items_.emplace_back(seq_++, std::move(item));
    lk.unlock();
    notEmpty_.notify_one();
    return true;
  }

  // Never blocks. On true the item was moved into the queue (capacity 0: a taker is already waiting for
  // it); on false the item is left untouched.
  bool TryPush(T&& item) {
    std::unique_lock<std::mutex> lk(mu_);
    if (closed_) return false;
    if (cap_ == 0) {
      if (waitingTakers_ <= items_.size()) return false;
    } else if (items_.size() >= cap_) {
      return false;
    }
    items_.emplace_back(seq_++, std::move(item));
    lk.unlock();
    notEmpty_.notify_one();
    return true;
  }

  // Blocks until an item is available; an empty optional once the queue is closed and drained.
  std::optional<T> Pop() {
    std::unique_lock<std::mutex> lk(mu_);
    ++waitingTakers_;
    notEmpty_.wait(lk, [&] { return closed_ || !items_.empty(); });
    --waitingTakers_;
    return takeLocked(lk);
  }

  // Waits at most timeout for an item; an empty optional when none came in time, or once the queue is
  // closed and drained (see IsClosed to tell which).
  template <typename Rep, typename Period>
  std::optional<T> PopFor(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock<std::mutex> lk(mu_);
    ++waitingTakers_;
    notEmpty_.wait_for(lk, timeout, [&] { return closed_ || !items_.empty(); });
    --waitingTakers_;
    return takeLocked(lk);
  }

  // Never blocks: an item if one is available now, else an empty optional (see IsClosed to tell why).
  std::optional<T> TryPop() {
    std::unique_lock<std::mutex> lk(mu_);
    return takeLocked(lk);
  }

  // Idempotent. Wakes every waiting pusher and taker.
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
    return items_.size();
  }
  size_t Capacity() const noexcept { return cap_; }

 private:
  bool handOver(std::unique_lock<std::mutex>& lk, T item) {
    if (closed_) return false;
    const uint64_t ticket = seq_++;
    items_.emplace_back(ticket, std::move(item));
    notEmpty_.notify_one();
    // Items leave in ticket order, so ours is taken once the front is past it.
    auto taken = [&] { return items_.empty() || items_.front().first > ticket; };
    notFull_.wait(lk, [&] { return closed_ || taken(); });
    if (taken()) return true;
    for (auto it = items_.begin(); it != items_.end(); ++it) {
      if (it->first == ticket) {
        items_.erase(it);
        break;
      }
    }
    return false;
  }

  std::optional<T> takeLocked(std::unique_lock<std::mutex>& lk) {
    if (items_.empty()) return std::nullopt;
    std::optional<T> out(std::move(items_.front().second));
    items_.pop_front();
    if (cap_ == 0) {
      lk.unlock();
      notFull_.notify_all();  // the pusher of exactly this ticket must wake
    } else {
      const bool wake = waitingPushers_ > 0;
      lk.unlock();
      if (wake) notFull_.notify_one();
    }
    return out;
  }

  const size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable notEmpty_;  // guarded by mu_: items_ became non-empty or closed_
  std::condition_variable notFull_;   // guarded by mu_: room freed, hand-over taken, or closed_
  std::deque<std::pair<uint64_t, T>> items_;  // guarded by mu_: (ticket, item) in push order
  bool closed_ = false;                       // guarded by mu_
  size_t waitingTakers_ = 0;                  // guarded by mu_
  size_t waitingPushers_ = 0;                 // guarded by mu_: pushers blocked on a full queue
  uint64_t seq_ = 0;                          // guarded by mu_: next ticket
};

}  // namespace quillon::base
