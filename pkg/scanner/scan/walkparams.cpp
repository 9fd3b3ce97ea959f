#include "pkg/scanner/scan/walkparams.h"

namespace quillon::scan {

WalkParams WithDefaults(WalkParams p) {
  if (IsDefaultCount(p.WorkerCount)) p.WorkerCount = defaultWorkerCount;
  if (IsDefaultCount(p.SqliteNConn)) p.SqliteNConn = defaultSqliteNConn;
  if (IsDefaultCount(p.TMWorkerCount)) p.TMWorkerCount = defaultTMWorkerCount;
  return p;
}

}  // namespace quillon::scan
