#include "pkg/scanner/scan/walkparams.h"

#include <string_view>

namespace quillon::scan {

WalkParams WithDefaults(WalkParams p) {
  if (IsDefaultCount(p.WorkerCount)) p.WorkerCount = defaultWorkerCount;
  if (IsDefaultCount(p.SqliteNConn)) p.SqliteNConn = defaultSqliteNConn;
  if (IsDefaultCount(p.TMWorkerCount)) p.TMWorkerCount = defaultTMWorkerCount;
  return p;
}

namespace {

// Each text as its length, a colon and its bytes: no name a list holds can be taken for a separator.
void appendField(std::string& out, std::string_view key, std::string_view text) {
  out.append(key).append(" ").append(std::to_string(text.size())).append(":").append(text).append("\n");
}

}  // namespace

std::string ScanDefinition(const WalkParams& p) {
  std::string out;
  for (const std::string& r : p.RootPaths) appendField(out, "root", r);
  for (const std::string& f : p.ExcludeFolders) appendField(out, "exclude_folder", f);
  appendField(out, "exclude_extensions", p.ExcludeExts);
  appendField(out, "include_extensions", p.IncludeExts);
  appendField(out, "skip_acl", p.SkipACL ? "true" : "false");
  return out;
}

}  // namespace quillon::scan
