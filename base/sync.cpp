/*
 * Implements a counter and a one-shot flag, each a mutex and a condition variable around one piece
 * of state. Changes happen under the mutex, and waiters are notified after it is released. Waits
 * test the state itself, so a spurious wake-up or a change made before the wait began is handled.
 */
#include "base/sync.h"

#include <algorithm>
#include <string>

namespace quillon::base {

namespace {

Error belowZero(int64_t count, int64_t change) {
  return Error::Internal("wait counter would go below zero: count " + std::to_string(count) + ", change " +
                         std::to_string(change));
}

}  // namespace

Error WaitGroup::Add(int64_t n) {
  std::unique_lock<std::mutex> lk(mu_);
  if (count_ + n < 0) return belowZero(count_, n);
  count_ += n;
  if (count_ == 0) {
    lk.unlock();
    zero_.notify_all();
  }
  return {};
}

WaitGroup::Lowered WaitGroup::DoneN(int64_t n) {
  if (n <= 0) return {};
  Lowered out;
  std::unique_lock<std::mutex> lk(mu_);
  // With count 2 and n 5, by becomes 2, the error reports count 2 and change -5, and the counter
  // ends at 0.
  out.by = std::min(count_, n);
  if (out.by < n) out.err = belowZero(count_, -n);
  // The counter was already zero, so there is nobody to wake.
  if (out.by == 0) return out;
  count_ -= out.by;
  if (count_ == 0) {
    lk.unlock();
    zero_.notify_all();
  }
  return out;
}

void WaitGroup::Wait() {
  std::unique_lock<std::mutex> lk(mu_);
  zero_.wait(lk, [&] { return count_ == 0; });
}

bool WaitGroup::WaitFor(std::chrono::nanoseconds timeout) {
  std::unique_lock<std::mutex> lk(mu_);
  return zero_.wait_for(lk, timeout, [&] { return count_ == 0; });
}

int64_t WaitGroup::Count() const {
  std::lock_guard<std::mutex> lk(mu_);
  return count_;
}

bool Event::Fire() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (set_) return false;
    set_ = true;
  }
  cv_.notify_all();
  return true;
}

bool Event::IsSet() const {
  std::lock_guard<std::mutex> lk(mu_);
  return set_;
}

void Event::Wait() const {
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait(lk, [&] { return set_; });
}

bool Event::WaitFor(std::chrono::nanoseconds timeout) const {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return set_; });
}

}  // namespace quillon::base
