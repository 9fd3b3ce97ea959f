// What an empty journal scan costs on Linux as the journal grows: usn::Init through the system journal device
// at the position the last complete scan kept (the journal's end), then Next until the end, as a journal walk
// begins and ends when nothing changed. The journal is kept by a writer in this process, as the change
// recorder keeps it (default sizes: every journal here fits the newest segment), so it counts as live. Needs
// root (the device checks that files can be found by their handles); each size is written once.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "base/tempdir.h"
#include "pkg/fs/winfs/winfs.h"
#include "pkg/scanner/chjournal/chjournal.h"
#include "pkg/scanner/chjournal/writer.h"
#include "pkg/scanner/usn/usn.h"

namespace {

using namespace quillon;

struct journal {
  base::TempDir tmp{"journalscan-bench"};
  std::string fset;
  std::unique_ptr<chjournal::Writer> writer;
  std::string failed;  // why it could not be made
};

// A journal of about mib MiB of records of one folder's files, kept open by its writer.
journal& journalOf(int64_t mib) {
  static std::map<int64_t, std::unique_ptr<journal>> made;  // benchmarks run on one thread
  auto& j = made[mib];
  if (j) return *j;
  j = std::make_unique<journal>();
  j->fset = j->tmp.sub("fset");
  std::filesystem::create_directory(j->fset);
  auto fsi = chjournal::DescribeFileSystem(j->fset);
  if (!fsi.ok()) {
    j->failed = fsi.error().message();
    return *j;
  }
  auto w = chjournal::Writer::Open(j->tmp.sub("journal"), *fsi, {});
  if (!w.ok() || !(*w)->Renew("the change recorder started").ok()) {
    j->failed = "cannot start the journal";
    return *j;
  }
  chjournal::Record r;
  r.Mask = chjournal::kModified;
  r.Object = fsi->Root;
  r.Parent = fsi->Root;
  const uint64_t want = static_cast<uint64_t>(mib) << 20;
  for (uint64_t i = 0; (*w)->Next() - (*w)->First() < want; i++) {
    r.Object.Bytes[0] = static_cast<uint8_t>(i);
    r.Object.Bytes[1] = static_cast<uint8_t>(i >> 8);
    r.TimeNs = static_cast<int64_t>(i);
    r.Name = "report-" + std::to_string(i) + ".txt";
    if (!(*w)->Append(r).ok()) {
      j->failed = "cannot append";
      return *j;
    }
  }
  if (!(*w)->Flush().ok()) j->failed = "cannot flush";
  j->writer = std::move(w).value();
  return *j;
}

void BM_EmptyJournalScan(benchmark::State& state) {
  if (::geteuid() != 0) {
    state.SkipWithError("needs root: the journal device finds files by their handles");
    return;
  }
  journal& j = journalOf(state.range(0));
  if (!j.failed.empty()) {
    state.SkipWithError(j.failed.c_str());
    return;
  }
  ::setenv("QUILLON_JOURNAL_ROOT", j.tmp.sub("journal").c_str(), 1);
  const usn::DevicePtr dev = usn::NewSystemDevice(winfs::NewWinFS());
  const uint64_t id = j.writer->ID();
  const auto end = static_cast<usn::USN>(j.writer->Next());
  for (auto _ : state) {
    usn::InitResult r = usn::Init(dev, j.fset, true, id, end);
    if (r.Reader == nullptr || r.Code) {
      state.SkipWithError(("the journal scan could not start: " + r.Err.message()).c_str());
      break;
    }
    for (;;) {
      auto e = r.Reader->Next();
      if (!e.ok()) {
        state.SkipWithError(e.error().message().c_str());
        break;
      }
      if (*e == nullptr) break;
    }
  }
  ::unsetenv("QUILLON_JOURNAL_ROOT");
  state.counters["journal_MiB"] = static_cast<double>(j.writer->Next() - j.writer->First()) / (1 << 20);
}
BENCHMARK(BM_EmptyJournalScan)->Arg(0)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMicrosecond);

}  // namespace
