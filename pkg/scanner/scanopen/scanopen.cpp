#include "pkg/scanner/scanopen/scanopen.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "base/fspath.h"

#include "logger/level/level.h"
#include "pkg/fs/winfs/winfs.h"
#include "pkg/scanner/pathfilter/pathfilter.h"
#include "pkg/scanner/scan/pathutil.h"
#include "pkg/scanner/smap/sqlitesmap/sqlitesmap.h"

namespace quillon::scanopen {

namespace {

// Whether the system says path is not there; any other answer (it is, or it cannot be told) is no.
bool missing(const std::string& path) {
  std::error_code ec;
  return std::filesystem::symlink_status(base::Utf8Path(path), ec).type() == std::filesystem::file_type::not_found;
}

// A root path that is not there is a mistake in the setup (a typo, a volume not mounted), never a root whose
// every entry was deleted: the scan does not start, and nothing below it is reported deleted. Asked of the
// system itself, past the scan's pause gate: a start request must be answered while the scan is paused.
base::Error checkRootPaths(const scan::WalkParams& p) {
  // Without the file-set folder nothing below it can be found; the walk says so when it starts.
  if (missing(p.FSetDir)) return {};
  for (const std::string& root : p.RootPaths) {
    // A pattern names no one folder; the filter decides what it matches.
    if (root.find_first_of("*?") != std::string::npos) continue;
    auto rel = pathfilter::SplitDrive(root);
    if (!rel.ok()) continue;  // refused with its reason when the filter is built
    const std::string disk = scan::joinDiskPath(p.FSetDir, *rel);
    if (missing(disk)) return base::Error::NotFound("root path " + root + " does not exist (" + disk + ")");
  }
  return {};
}

// What the record of the last complete scan lets this walk take for granted. Adjusts p (a smart walk turned
// into a full one, a journal walk into a folder walk) and returns the reason a journal walk was turned, if
// it was.
std::string trustRecord(scan::WalkParams& p, const std::optional<smap::ScanRecord>& rec, const std::string& definition,
                        int64_t now) {
  std::string distrust;
  if (!rec) {
    distrust = std::string(kNoRecord);
  } else if (rec->Definition != definition) {
    distrust = std::string(kDefinitionChanged);
  }
  if (!distrust.empty() && p.SmartScan) {
    level::Warn("scan", "Smart scan cannot trust the state map, listing every folder", "reason", distrust);
    p.SmartScan = false;
  }
  const bool identities = distrust.empty() && rec->Identities;
  // Rows without identifiers get them from a walk that lists every folder; a smart walk would leave out
  // the folders it trusts.
  if (p.UseUSN && !identities && p.SmartScan) {
    level::Warn("scan", "Smart scan off for this walk", "reason", kNoIdentities);
    p.SmartScan = false;
  }
  if (!p.UseUSN || p.WalkType != scan::walkTypeUSNWalk) return {};
  if (!distrust.empty()) return distrust;
  if (!identities) return std::string(kNoIdentities);
  if (rec->JournalID == 0) return std::string(kNoPosition);
  // What no journal records is found by a folder walk now and then.
  if (p.FullWalkAge > 0 && rec->FolderWalkAt == 0) return std::string(kNoFolderWalk);
  if (p.FullWalkAge > 0 && now - rec->FolderWalkAt > p.FullWalkAge) {
    return "the last complete folder walk began " + std::to_string((now - rec->FolderWalkAt) / 86400) +
           " days ago, more than the " + std::to_string(p.FullWalkAge / 86400) + " days between folder walks";
  }
  if (p.JournalID == 0) {
    // No position of its own: the one the last complete scan reached.
    p.JournalID = rec->JournalID;
    p.LastUSN = rec->JournalUSN;
    return {};
  }
  if (p.JournalID != rec->JournalID) {
    return "the journal position names journal " + std::to_string(p.JournalID) +
           ", but the last complete scan read journal " + std::to_string(rec->JournalID);
  }
  // An older position of the same journal hands out changes again, which costs time and loses nothing; a
  // later one would skip the changes in between.
  if (p.LastUSN > rec->JournalUSN) {
    return "the journal position " + std::to_string(p.LastUSN) + " is later than " +
           std::to_string(rec->JournalUSN) + ", where the last complete scan stopped";
  }
  return {};
}

// What the file-set folder stands for. A folder the system cannot examine gets no identity (logged): its
// walk fails at its first listing anyway, and a file system of the tests' own has no folders on disk.
winfs::FileSetIdentity identify(const std::string& fsetDir) {
  auto id = winfs::IdentifyFileSet(fsetDir);
  if (id.ok()) return *id;
  level::Warn("scan", "Unable to identify the volume of the file set folder", "Path", fsetDir, "error", id.error());
  return {};
}

smap::ScanRecord recordOf(const scan::WalkParams& p, const winfs::FileSetIdentity& fileSet) {
  std::string definition = scan::ScanDefinition(p);
  if (!fileSet.Folder.empty()) definition += "folder " + fileSet.Folder + "\n";
  return smap::ScanRecord{std::move(definition), fileSet.Volume, p.UseUSN, 0, 0};
}

}  // namespace

Opened Open(fs::FileSystemPtr fsys, const scan::WalkParams& in, const scan::JournalOpener& openJournal) {
  Opened out;
  scan::WalkParams p = scan::WithDefaults(in);
  if (!fsys) {
    out.Err = base::Error::Invalid("FileSystem not specified for the walk");
    return out;
  }
  // Logged before anything is opened, so the parameters of a start that fails are in the log too.
  level::Info("scan", "Creating a new walker", "WalkParams", scan::FormatWalkParams(in));

  if (base::Error err = checkRootPaths(p); !err.ok()) {
    out.Err = std::move(err);
    return out;
  }
  const winfs::FileSetIdentity fileSet = identify(p.FSetDir);

  auto sm = sqlitesmap::InitDB(p.DBFilePath, p.SqliteNConn, p.UseUSN);
  if (!sm.ok()) {
    out.Err = sm.error();
    return out;
  }
  out.Smap = std::move(sm).value();
  auto fail = [&](base::Error err) {
    Close(out.Smap, out.Tm).IgnoreError();  // the open failed already; err says why
    out.Err = std::move(err);
    out.IsJournalError = false;
    return std::move(out);
  };

  auto rec = out.Smap->GetScanRecord();
  if (!rec.ok()) return fail(rec.error().Wrap("read the scan record of " + p.DBFilePath));
  out.Record = recordOf(p, fileSet);
  if (*rec && !(*rec)->Volume.empty() && !fileSet.Volume.empty() && (*rec)->Volume != fileSet.Volume) {
    return fail(base::Error::Invalid("state map " + p.DBFilePath + " pictures the volume " + (*rec)->Volume +
                                     ", not the volume " + fileSet.Volume + " of " + p.FSetDir +
                                     "; give each volume a state map of its own"));
  }
  const std::string& definition = out.Record.Definition;
  out.StartedAt = static_cast<int64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  const std::string journalReason = trustRecord(p, *rec, definition, out.StartedAt);

  // Until this walk completes, the record must not vouch for rows it is about to change: a walk of another
  // definition, or one that writes rows without identifiers, takes that part of the record away first, so
  // an interrupted walk leaves a record no later walk trusts too far.
  if (*rec) {
    std::optional<smap::ScanRecord> kept = *rec;
    if ((*rec)->Definition != definition) {
      kept.reset();
    } else if (!p.UseUSN) {
      kept->Identities = false;
    }
    if (kept != *rec) {
      if (base::Error err = out.Smap->PutScanRecord(kept); !err.ok()) {
        return fail(err.Wrap("update the scan record of " + p.DBFilePath));
      }
    }
  }

  if (auto t = telemetry::Init(p.TMWorkerCount); t.ok()) {
    out.Tm = std::move(t).value();
  } else {
    level::Error("scan", "Initializing telemetry failed", "Error:", t.error());
  }

  if (!journalReason.empty()) {
    // The journal is still opened: its position now is where the next journal walk continues from.
    level::Warn("scan", "Journal walk cannot continue from its position, walking the folders", "reason",
                journalReason);
    p.WalkType = scan::walkTypeFolderWalk;
    p.JournalID = 0;
    p.LastUSN = 0;
  }
  // A journal error leaves a usable walker that runs a folder walk; any other failure leaves none.
  scan::JournalOpen jo = scan::OpenJournal(p, openJournal);
  out.Journal = std::move(jo.Reader);
  out.Err = std::move(jo.Err);
  out.IsJournalError = jo.IsJournalError;
  if (!out.Err.ok() && !out.IsJournalError) return fail(std::move(out.Err));
  if (!journalReason.empty()) {
    out.Err = base::Error(base::ErrorKind::kOther, journalReason);
    out.IsJournalError = true;
  }

  auto w = scan::NewWalker(std::move(fsys), p, scan::WalkResources{out.Smap, out.Tm, out.Journal});
  if (!w.ok()) return fail(w.error());
  out.W = std::move(w).value();
  // A folder walk that records identifiers is the one the journal walks after it lean on; a journal walk
  // keeps the time of the last one.
  const bool folderWalk = p.UseUSN && out.W->Params().WalkType == scan::walkTypeFolderWalk;
  out.Record.FolderWalkAt = folderWalk ? out.StartedAt : (*rec && (*rec)->Definition == definition ? (*rec)->FolderWalkAt : 0);
  return out;
}

base::Error RecordComplete(smap::SMap& sm, smap::ScanRecord record, const scan::JournalReader* journal) {
  record.JournalID = journal != nullptr ? journal->JournalID() : 0;
  record.JournalUSN = journal != nullptr ? journal->LastUSN() : 0;
  return sm.PutScanRecord(record);
}

base::Error Close(const std::shared_ptr<smap::SMap>& sm, const std::shared_ptr<telemetry::Telemetry>& tm) {
  if (tm) tm->Close();
  return sm ? sm->Close() : base::Error();
}

}  // namespace quillon::scanopen
