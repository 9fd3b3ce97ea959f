// Processor time as the benchmarks read it: less disturbed by other work on a shared machine than wall time.
#pragma once

#include <sys/resource.h>

namespace quillon::bench {

struct ProcessorSeconds {
  double user = 0;
  double sys = 0;
  double total() const { return user + sys; }
};

// Of this process's threads (RUSAGE_SELF) or of its finished children (RUSAGE_CHILDREN), so far.
inline ProcessorSeconds ProcessorTime(int who = RUSAGE_SELF) {
  rusage u{};
  ::getrusage(who, &u);
  auto sec = [](const timeval& v) { return static_cast<double>(v.tv_sec) + static_cast<double>(v.tv_usec) / 1e6; };
  return {sec(u.ru_utime), sec(u.ru_stime)};
}

}  // namespace quillon::bench
