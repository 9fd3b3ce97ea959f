// Opens what one walk uses (the SQLite state map, the telemetry and, for a journal walk, the journal
// reader) and builds the walker over them. The caller owns all of it and closes it when the run ends.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "pkg/fs/fs.h"
#include "pkg/scanner/scan/walker.h"
#include "pkg/scanner/smap/smap.h"
#include "pkg/scanner/telemetry/telemetry.h"

namespace quillon::scanopen {

// Why a walk does not take the shortcut it was asked for: the state map's rows cannot be trusted to
// picture what this scan would record (a smart walk then lists every folder, a journal walk walks the
// folders), or the journal position cannot be trusted to follow them.
inline constexpr std::string_view kNoRecord = "the state map holds no record of a complete scan";
inline constexpr std::string_view kDefinitionChanged = "scan definition changed since the last complete scan";
inline constexpr std::string_view kNoIdentities =
    "the state map's entries carry no file identifiers; this scan records them";
inline constexpr std::string_view kNoPosition = "the last complete scan recorded no journal position";
inline constexpr std::string_view kNoFolderWalk = "the state map records no complete folder walk";

// One walk and the parts it uses. W is null when opening failed (Err says why); with IsJournalError the
// journal could not serve the walk, which then runs as a folder walk (W is set, Err says why). Whatever
// was opened before a failure has been closed again.
struct [[nodiscard]] Opened {
  std::unique_ptr<scan::Walker> W;
  std::shared_ptr<smap::SMap> Smap;
  std::shared_ptr<telemetry::Telemetry> Tm;       // null when telemetry could not be started (logged)
  std::shared_ptr<scan::JournalReader> Journal;   // the journal's reader with UseUSN; null without
  base::Error Err;
  bool IsJournalError = false;
  // What the state map pictures once this walk has completed; RecordComplete adds the journal position.
  smap::ScanRecord Record;
  // When the walk was opened (Unix seconds).
  int64_t StartedAt = 0;
};

// In this order: the defaults of params, the root paths (each must exist below the file-set folder), the
// state map at params.DBFilePath and its record of the last complete scan, the telemetry, the journal (with
// UseUSN, through openJournal) and the walker. The record decides what the walk may take for granted: a
// definition other than the record's (or no record) turns a smart walk into a full one and a journal walk
// into a folder walk (a journal error: IsJournalError, Err one of the reasons above); a journal walk also
// needs rows with identifiers and a position that the record vouches for (the same journal, not later than
// the record's; a journal walk asked for without a position, journal id 0, continues from the record's). A
// UseUSN walk on rows without identifiers lists every folder and records them. Errors: "FileSystem not
// specified for the walk", "root path <p> does not exist", the file-set folder cannot be examined, a state
// map of another volume, the state map's open and read errors, a journal failure that is not the journal's
// own kind, the walker's build error.
Opened Open(fs::FileSystemPtr fs, const scan::WalkParams& params, const scan::JournalOpener& openJournal = {});

// Records in the state map what it pictures after a walk that completed and whose outcomes are applied:
// record, with journal's identity and position when the walk read one (none otherwise). The state map's
// write error.
base::Error RecordComplete(smap::SMap& sm, smap::ScanRecord record, const scan::JournalReader* journal);

// Closes the telemetry and then the state map of a run whose walk has ended or was never started; the
// state map's close error. Harmless on parts closed already or never opened.
base::Error Close(const std::shared_ptr<smap::SMap>& sm, const std::shared_ptr<telemetry::Telemetry>& tm);

}  // namespace quillon::scanopen
