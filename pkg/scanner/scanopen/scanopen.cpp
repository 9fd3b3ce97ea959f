#include "pkg/scanner/scanopen/scanopen.h"

#include <utility>

#include "logger/level/level.h"
#include "pkg/scanner/smap/sqlitesmap/sqlitesmap.h"

namespace quillon::scanopen {

Opened Open(fs::FileSystemPtr fsys, const scan::WalkParams& in, const scan::JournalOpener& openJournal) {
  Opened out;
  scan::WalkParams p = scan::WithDefaults(in);
  if (!fsys) {
    out.Err = base::Error::Invalid("FileSystem not specified for the walk");
    return out;
  }
  // Logged before anything is opened, so the parameters of a start that fails are in the log too.
  level::Info("scan", "Creating a new walker", "WalkParams", scan::FormatWalkParams(in));

  auto sm = sqlitesmap::InitDB(p.DBFilePath, p.SqliteNConn, p.UseUSN);
  if (!sm.ok()) {
    out.Err = sm.error();
    return out;
  }
  out.Smap = std::move(sm).value();

  if (auto t = telemetry::Init(p.TMWorkerCount); t.ok()) {
    out.Tm = std::move(t).value();
  } else {
    level::Error("scan", "Initializing telemetry failed", "Error:", t.error());
  }

  // A journal error leaves a usable walker that runs a folder walk; any other failure leaves none.
  scan::JournalOpen jo = scan::OpenJournal(p, openJournal);
  out.Journal = std::move(jo.Reader);
  out.Err = std::move(jo.Err);
  out.IsJournalError = jo.IsJournalError;
  if (!out.Err.ok() && !out.IsJournalError) {
    Close(out.Smap, out.Tm).IgnoreError();  // the open failed already; Err says why
    return out;
  }

  auto w = scan::NewWalker(std::move(fsys), p, scan::WalkResources{out.Smap, out.Tm, out.Journal});
  if (!w.ok()) {
    Close(out.Smap, out.Tm).IgnoreError();  // the open failed already; Err says why
    out.Err = w.error();
    out.IsJournalError = false;
    return out;
  }
  out.W = std::move(w).value();
  return out;
}

base::Error Close(const std::shared_ptr<smap::SMap>& sm, const std::shared_ptr<telemetry::Telemetry>& tm) {
  if (tm) tm->Close();
  return sm ? sm->Close() : base::Error();
}

}  // namespace quillon::scanopen
