// The journal-driven walk. Until a journal reader is linked in, OpenJournal turns every journal scan into a
// folder walk, so this is reached only when a reader was opened without a walk to drive it.
#include "pkg/scanner/scan/walker_internal.h"

namespace quillon::scan {

base::Result<ResultQueuePtr> walkerImpl::usnWalk() {
  return base::Error(base::ErrorKind::kUnsupported, "USN walk not available in this build");
}

}  // namespace quillon::scan
