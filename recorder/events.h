// The fanotify events of one read, turned into journal records: a free function over the bytes the kernel
// returned, so that its tests (and a fuzzer) build event buffers in memory. Stateless: safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "pkg/scanner/chjournal/chjournal.h"

namespace quillon::recorder {

// The events the recorder asks for (FAN_RENAME gives both names of a rename in one event; FAN_ONDIR adds
// folders). FAN_DELETE_SELF and FAN_MOVE_SELF are left out: FAN_DELETE and FAN_RENAME already name the object
// with its folder, and each further event costs the writer that causes it (a tenth of a create and delete).
uint64_t EventMask();

// What a buffer held besides records.
struct Batch {
  // The kernel's queue overflowed: events were lost. The records of events read after the overflow start at
  // out[AfterLoss] (AfterLoss counts from the size of out before the call).
  bool Lost = false;
  size_t AfterLoss = 0;
  std::string LossReason;  // what was lost: the queue overflow, or an event that cannot be recorded
};

// Appends a record per reported change of the events in buf to out, stamped timeNs: one per event, two for a
// rename (its old place, then its new one). An event whose identities cannot be recorded (a handle longer
// than chjournal::MaxHandleSize, a name longer than chjournal::MaxNameSize) counts as a loss like an overflow.
// kInvalid for bytes that are not fanotify events of this version (out keeps the records before them).
base::Result<Batch> ParseEvents(std::span<const uint8_t> buf, int64_t timeNs, std::vector<chjournal::Record>& out);

}  // namespace quillon::recorder
