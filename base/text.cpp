/*
 * Parses strict decimal integers, moves tick counts between the 1970 and 1601 epochs, and prints
 * times and durations. The functions keep no state between calls. The duration formatter builds
 * its text from right to left: it starts with the unit suffix, then two helpers insert the
 * fraction and the whole number in front, so its steps run in the reverse of reading order.
 */
#include "base/text.h"

#include <charconv>
#include <cstdio>

namespace quillon::base {

std::optional<int64_t> ParseInt64(std::string_view text) {
  if (text.empty()) return std::nullopt;
  bool neg = false;
  if (text[0] == '+' || text[0] == '-') {
    neg = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parse the magnitude unsigned so that the most negative value fits.
  uint64_t mag = 0;
  // With only digits left, from_chars can fail only by overflowing 64 bits, as
  // 99999999999999999999999 does.
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), mag);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
  if (neg) {
    if (mag > kMax + 1) return std::nullopt;
    // The magnitude 2^63 has no positive int64_t to negate, so it maps to INT64_MIN directly.
    return mag == kMax + 1 ? INT64_MIN : -static_cast<int64_t>(mag);
  }
  if (mag > kMax) return std::nullopt;
  return static_cast<int64_t>(mag);
}

int64_t UnixSeconds(TimePoint t) {
  // A plain duration_cast would round toward zero and put the tick before 1970 in second 0 instead
  // of -1.
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

TimePoint FromUnixSeconds(int64_t seconds) { return TimePoint(std::chrono::seconds(seconds)); }

namespace {
// 100 ns ticks between 1601-01-01 and 1970-01-01.
constexpr int64_t kFileTimeUnixOffset = 116444736000000000LL;
}  // namespace

TimePoint FromFileTimeTicks(int64_t ticksSince1601) { return TimePoint(Ticks(ticksSince1601 - kFileTimeUnixOffset)); }

int64_t ToFileTimeTicks(TimePoint t) { return t.time_since_epoch().count() + kFileTimeUnixOffset; }

std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ns = time_point_cast<nanoseconds>(t);
  const auto day = floor<days>(ns);
  const year_month_day ymd{day};
  // Since day is rounded down, the remainder is never negative, even before 1970, and splits into
  // an ordinary time of day.
  const hh_mm_ss<nanoseconds> hms{ns - day};
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                        static_cast<int>(hms.seconds().count()));
  std::string out(buf, static_cast<size_t>(n));
  long long frac = hms.subseconds().count();
  if (frac != 0) {
    char fb[16];
    // Padding to nine digits keeps each digit's place: 1 ns must print as 000000001, while
    // 123400000 ns loses only its trailing zeros and becomes 1234.
    std::snprintf(fb, sizeof fb, "%09lld", frac);
    std::string f(fb);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  out += 'Z';
  return out;
}

namespace {
// Writes the fraction v / 10^prec (".25") in front of `out`, trailing zeros and a zero fraction omitted;
// returns v / 10^prec.
uint64_t prependFrac(std::string& out, uint64_t v, int prec) {
  bool print = false;
  std::string digits;
  for (int i = 0; i < prec; i++) {
    const uint64_t digit = v % 10;
    // Digits arrive lowest first. Once one is nonzero, later zeros are kept: v = 3004 with prec 3
    // gives ".004" and returns 3.
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) out.insert(0, "." + digits);
  return v;
}
void prependInt(std::string& out, uint64_t v) { out.insert(0, std::to_string(v)); }
}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  const int64_t raw = d.count();
  const bool neg = raw < 0;
  // Unsigned negation is defined even for INT64_MIN, whose magnitude does not fit int64_t.
  uint64_t u = neg ? uint64_t{0} - static_cast<uint64_t>(raw) : static_cast<uint64_t>(raw);
  std::string out;
  if (u < 1'000'000'000ULL) {
    if (u == 0) return "0s";
    int prec;
    if (u < 1'000ULL) {
      prec = 0;
      out = "ns";
    } else if (u < 1'000'000ULL) {
      prec = 3;
      out = "\xC2\xB5s";  // µs
    } else {
      prec = 6;
      out = "ms";
    }
    u = prependFrac(out, u, prec);
    prependInt(out, u);
  } else {
    out = "s";
    u = prependFrac(out, u, 9);
    // For 62.5 s, u is 62 here: 2 goes in front of ".5s", and the remaining 1 becomes "1m".
    prependInt(out, u % 60);
    u /= 60;
    if (u > 0) {
      out.insert(0, "m");
      prependInt(out, u % 60);
      u /= 60;
      if (u > 0) {
        out.insert(0, "h");
        // Hours are the largest unit, so they are not reduced further.
        prependInt(out, u);
      }
    }
  }
  if (neg) out.insert(0, "-");
  return out;
}

}  // namespace quillon::base
