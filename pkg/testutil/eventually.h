// Waiting in tests for something another process does: polls cond until it holds, up to a hang guard (a
// guard against hanging, not a measurement: every wait ends as soon as its condition holds).
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace quillon::testutil {

inline constexpr auto kHangGuard = std::chrono::seconds(120);

// Whether cond held within kHangGuard; cond is asked again every 5 ms.
inline bool Eventually(const std::function<bool()>& cond) {
  const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace quillon::testutil
