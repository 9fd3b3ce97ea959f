// The change-journal reader: opens the journal of a volume, checks that it continues the journal the last
// backup read from where that backup stopped, and hands out the records written since, up to the end of the
// journal as it stood when it was opened. Each record's current path and file information are found by its
// file reference number on request.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "pkg/fs/fs.h"
#include "pkg/fs/winfs/fileinfo.h"
#include "pkg/scanner/usn/device.h"
#include "pkg/scanner/usn/layout.h"

namespace quillon::usn {

// The reader's own errors: the journal cannot continue where the last backup stopped, so the caller falls
// back to a walk of the folders. The error's text is the code's text.
enum class ErrorCode : int64_t {
  JournalNotExists = 1,   // "USN01": the journal could not be queried and was created anew
  JournalIDMismatch = 2,  // "USN02": the journal is not the one the last backup read
  LastUSNNotFound = 3,    // "USN03": the journal cannot be read from the last backup's USN: purged, past
                          // the journal's end, or not the start of a record
};
std::string ErrorText(ErrorCode code);

// One journal record. Implements fs::DirEntry over the file information that UpdatePathAndStat found:
// Mode and Sys from it, Name the file name, Path the resolved path (empty until resolved), Stat the stat
// record of the path built from it, OpenDir no directory and no error. Used by one thread at a time.
class Entry final : public fs::DirEntry {
 public:
  Entry() : fileInfo(winfs::FileInformation::Empty("")) {}

  fs::EntryMode Mode() const override { return fileInfo.Mode(); }
  const std::string& Name() const override { return Filename; }
  base::Result<fs::DirPtr> OpenDir() const override { return fs::DirPtr(); }
  std::string Path() const override { return Filepath; }
  // Fails for an entry without file information, and when the security descriptor cannot be read.
  base::Result<fs::StatPtr> Stat() const override;
  tarselstat::NativeRecord Sys() const override { return fileInfo.Sys(); }

  FRN Ino;
  FRN ParentIno;         // the folder the record names it in (zero when the record names none)
  std::string Filename;  // the record's name; after resolution the last element of Filepath
  std::string Filepath;
  USN Usn = 0;
  winfs::FileInformation fileInfo;  // empty (HasData false) until resolved, or when resolution failed
  // Why resolution could not tell where the file is or what it is (it is held without sharing, access was
  // denied, a read failed); empty when it could, and when the file is gone (its identifier names no file).
  base::Error Unresolved;
};
using EntryPtr = std::shared_ptr<Entry>;

class Helper;

// What Init gives: a reader unless the volume could not be opened or its journal neither queried nor
// created (Err is then that system error), and with a reader possibly an error of the reader's own kind
// (Code set, Err's text the code's text).
struct InitResult {
  std::shared_ptr<Helper> Reader;
  base::Error Err;
  std::optional<ErrorCode> Code;
};

// Opens the journal of drive ("C:") through dev. isReFS reads 128-bit identifiers (version 3 records);
// journalID and startUSN are what the last backup kept (the reader's JournalID and LastUSN of then). At most
// one code is reported, the first that applies: JournalNotExists, JournalIDMismatch, LastUSNNotFound (startUSN
// before the journal's first USN or after its next one, or refused by the journal's first read). Without a
// code, Init reads the first batch from startUSN itself (Next serves it): a read error other than a refused
// start is reported by the first Next, not by Init.
InitResult Init(DevicePtr dev, const std::string& drive, bool isReFS, uint64_t journalID, USN startUSN);

// The reader. Next and UpdatePathAndStat are called by one thread; JournalID and LastUSN never change after
// Init and may be read by any thread. The volume stays open while records are served and resolved, and is
// released when Next reports an error, or when the reader goes.
class Helper {
 public:
  virtual ~Helper();

  // The next record in journal order (the caller may keep it), or null at the end: the journal as it stood
  // at Init. An error of a read ends the reading (the read made at Init included): later calls return the
  // same error.
  virtual base::Result<EntryPtr> Next() = 0;
  // Resolves entry's Filepath, Filename and file information by its identifier. Never fails: an entry whose
  // file is gone, or whose path or information cannot be read, keeps an empty Filepath (or the path found)
  // and an empty file information named by its Filename; Unresolved tells the second from the first.
  virtual void UpdatePathAndStat(Entry& entry) = 0;

  uint64_t JournalID() const { return journalID_; }
  USN LastUSN() const { return lastUSN_; }

 protected:
  Helper(uint64_t journalID, USN lastUSN) : journalID_(journalID), lastUSN_(lastUSN) {}

 private:
  const uint64_t journalID_;
  const USN lastUSN_;
};

}  // namespace quillon::usn
