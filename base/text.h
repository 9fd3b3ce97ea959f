// Number parsing and time/duration formatting shared by the command line, the logger and the wire records.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <ratio>
#include <string>
#include <string_view>

namespace quillon::base {

// A decimal integer with an optional leading '+' or '-' that fits a signed 64-bit integer; nothing else
// (no spaces, no base prefix, no trailing characters).
std::optional<int64_t> ParseInt64(std::string_view text);

// Points in time with 100 ns resolution, the resolution of the file systems' timestamps.
using Ticks = std::chrono::duration<int64_t, std::ratio<1, 10'000'000>>;
using TimePoint = std::chrono::time_point<std::chrono::system_clock, Ticks>;

// Whole seconds since 1970-01-01 UTC, rounded down (toward the past) for times with a fraction.
int64_t UnixSeconds(TimePoint t);
TimePoint FromUnixSeconds(int64_t seconds);
// Windows FILETIME value (100 ns ticks since 1601-01-01 UTC) to and from a TimePoint.
TimePoint FromFileTimeTicks(int64_t ticksSince1601);
int64_t ToFileTimeTicks(TimePoint t);

// RFC 3339 in UTC with up to nine fraction digits, trailing zeros dropped, "Z" zone:
// 2021-03-04T05:06:07.1234Z.
std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t);

// A duration as 1h2m3.5s, 2.5s, 1m0s, 1.5ms, 2µs, 3ns, 0s.
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace quillon::base
