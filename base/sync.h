// Wait counter and one-shot signal: the two synchronisation shapes besides the bounded queue.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "base/error.h"

namespace quillon::base {

// A counter that any thread may raise and lower; Wait blocks until it is zero. Lowering it below zero is
// refused with a kInternal error and leaves the counter unchanged. Thread-safe.
class WaitGroup {
 public:
  WaitGroup() = default;
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  // Adds n (which may be negative). Fails, changing nothing, if the counter would go below zero.
  Error Add(int64_t n);
  // Add(-1).
  Error Done() { return Add(-1); }
  // How far DoneN lowered the counter, and the refusal of the part that did not fit.
  struct [[nodiscard]] Lowered {
    int64_t by = 0;  // 0 <= by <= n
    Error err;       // kInternal when n was more than the count, as Done reports it
  };
  // Lowers the counter by n (n >= 0) but never below zero: when n is more than the count, it goes to zero and
  // the surplus is reported in err. For counters that late or repeated answers may lower more than was raised.
  Lowered DoneN(int64_t n);
  // Blocks until the counter is zero.
  void Wait();
  // Blocks until the counter is zero or the time is up; true when it reached zero.
  bool WaitFor(std::chrono::nanoseconds timeout);
  int64_t Count() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable zero_;  // guarded by mu_: count_ reached 0
  int64_t count_ = 0;             // guarded by mu_
};

// A signal fired once that every present and future waiter sees (abort, shutdown). Thread-safe.
class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Sets the signal; true for the call that actually set it, false when it was already set.
  bool Fire();
  bool IsSet() const;
  void Wait() const;
  // True when the signal is set before the time is up.
  bool WaitFor(std::chrono::nanoseconds timeout) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;  // guarded by mu_
  bool set_ = false;                    // guarded by mu_
};

}  // namespace quillon::base
