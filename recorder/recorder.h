// The change recorder: watches one file system with fanotify and keeps its change journal. Single-threaded:
// one loop waits for the kernel's events, for changes of the mount table and for the request to stop.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "pkg/scanner/chjournal/chjournal.h"
#include "pkg/scanner/chjournal/writer.h"
#include "recorder/mountinfo.h"
#include "recorder/options.h"

namespace quillon::recorder {

// Why the recorder cannot run: the error, and whether it is a refusal that trying again will not change
// (no privileges, a kernel or file system without the needed fanotify features, handles too long).
struct StartError {
  base::Error Err;
  bool Refused = false;
};

class Recorder {
 public:
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Marks the file system mounted at opts.Mount (which must be a mount point), opens its journal under
  // opts.JournalRoot and gives it a new identity: from then on every change is journaled. Logs what it did.
  static std::unique_ptr<Recorder> Start(const Options& opts, StartError& err);

  // Journals changes until stopFd becomes readable (then closes the journal cleanly and returns success) or
  // the recorder cannot go on: the journal could not be renewed after a failure, the file system was
  // unmounted, or fanotify failed. Every loss of continuity on the way gives the journal a new identity.
  base::Error Run(int stopFd);

  uint64_t JournalID() const { return writer_->ID(); }

 private:
  Recorder() = default;
  base::Error renew(const std::string& reason);
  // Reads and journals every queued event; the bytes of events read.
  base::Result<size_t> drainEvents();
  base::Error checkMounts();

  Options opts_;
  std::string mount_;  // canonical mount point
  chjournal::Fd fan_;
  chjournal::Fd mountinfo_;
  Mount watched_;
  std::unique_ptr<chjournal::Writer> writer_;
  std::vector<uint8_t> buf_;
  std::vector<chjournal::Record> records_;
  uint64_t ownSkipped_ = 0;
};

// Reads the whole of an open /proc/self/mountinfo from its start.
base::Result<std::string> ReadMountInfo(int fd);

}  // namespace quillon::recorder
