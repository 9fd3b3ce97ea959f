/*
 * Pins the parser, the epoch conversions and both formatters to exact results. The parser and
 * duration tests run a table of cases through one expectation, so a new case needs only a new row.
 * The time tests check single values, several of them one tick or one nanosecond away from a whole
 * second.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace quillon::base {
namespace {

using namespace std::chrono;

// The rows pair both ends of the int64_t range with the values just past them, and add a magnitude
// too large even for uint64_t.
TEST(ParseInt64, AcceptsSignedDecimalInRange) {
  struct Case {
    const char* in;
    std::optional<int64_t> want;
  } cases[] = {
      {"0", 0},
      {"100", 100},
      {"+42", 42},
      {"-7", -7},
      {"0012", 12},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"12x", std::nullopt},
      {"abc", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"0x10", std::nullopt},
      {"1.5", std::nullopt},
  };
  // Quotes in the failure message make empty and space-padded inputs visible.
  for (const auto& c : cases) EXPECT_EQ(ParseInt64(c.in), c.want) << "'" << c.in << "'";
}

TEST(Time, UnixSecondsRoundDownAndFileTimeOffset) {
  EXPECT_EQ(UnixSeconds(FromUnixSeconds(1600000000)), 1600000000);
  EXPECT_EQ(UnixSeconds(FromUnixSeconds(5) + Ticks(9'999'999)), 5);
  // This is -4.9999999 s, which rounding toward zero would turn into -4.
  EXPECT_EQ(UnixSeconds(FromUnixSeconds(-5) + Ticks(1)), -5);
  EXPECT_EQ(UnixSeconds(FromUnixSeconds(0) - Ticks(1)), -1);
  EXPECT_EQ(UnixSeconds(FromFileTimeTicks(116444736000000000LL)), 0);
  EXPECT_EQ(ToFileTimeTicks(FromUnixSeconds(1)), 116444736010000000LL);
}

TEST(Time, RFC3339NanoTrimsTheFraction) {
  const auto base = sys_days{2021y / March / 4} + 5h + 6min + 7s;
  EXPECT_EQ(FormatRFC3339Nano(base), "2021-03-04T05:06:07Z");
  // 123400 µs is 0.1234 s, so five of the nine fraction digits are dropped.
  EXPECT_EQ(FormatRFC3339Nano(base + 123400us), "2021-03-04T05:06:07.1234Z");
  EXPECT_EQ(FormatRFC3339Nano(base + 1ns), "2021-03-04T05:06:07.000000001Z");
  EXPECT_EQ(FormatRFC3339Nano(sys_days{1999y / December / 31} + 23h + 59min + 59s + 500ms),
            "1999-12-31T23:59:59.5Z");
}

TEST(Duration, PrintsLikeTheLogFormat) {
  struct Case {
    nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1\xC2\xB5s"},
      {2200us, "2.2ms"},
      {2500ms, "2.5s"},
      {62500ms, "1m2.5s"},
      {60s, "1m0s"},
      {3603s, "1h0m3s"},
      {1h + 2min + 3s + 4ms, "1h2m3.004s"},
      {-1500ms, "-1.5s"},
      {nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  // The raw nanosecond count identifies the failing row.
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

}  // namespace
}  // namespace quillon::base
