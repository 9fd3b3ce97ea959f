// Opens what one walk uses (the SQLite state map, the telemetry and, for a journal walk, the journal
// reader) and builds the walker over them. The caller owns all of it and closes it when the run ends.
#pragma once

#include <memory>

#include "base/error.h"
#include "pkg/fs/fs.h"
#include "pkg/scanner/scan/walker.h"
#include "pkg/scanner/smap/smap.h"
#include "pkg/scanner/telemetry/telemetry.h"

namespace quillon::scanopen {

// One walk and the parts it uses. W is null when opening failed (Err says why); with IsJournalError the
// journal could not serve the walk, which then runs as a folder walk (W is set, Err says why). Whatever
// was opened before a failure has been closed again.
struct [[nodiscard]] Opened {
  std::unique_ptr<scan::Walker> W;
  std::shared_ptr<smap::SMap> Smap;
  std::shared_ptr<telemetry::Telemetry> Tm;       // null when telemetry could not be started (logged)
  std::shared_ptr<scan::JournalReader> Journal;   // a journal walk's reader; null for a folder walk
  base::Error Err;
  bool IsJournalError = false;
};

// In this order: the defaults of params, the state map at params.DBFilePath, the telemetry, the journal
// (with UseUSN, through openJournal) and the walker. Errors: "FileSystem not specified for the walk", the
// state map's open error, a journal failure that is not the journal's own kind, the walker's build error.
Opened Open(fs::FileSystemPtr fs, const scan::WalkParams& params, const scan::JournalOpener& openJournal = {});

// Closes the telemetry and then the state map of a run whose walk has ended or was never started; the
// state map's close error. Harmless on parts closed already or never opened.
base::Error Close(const std::shared_ptr<smap::SMap>& sm, const std::shared_ptr<telemetry::Telemetry>& tm);

}  // namespace quillon::scanopen
