// What only the reader and its tests use.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/scanner/usn/usn.h"

namespace quillon::usn {

// Size of the output buffer of one journal read.
inline constexpr size_t usnReadBuffLen = 4096;
// First size of the final-path buffer, in UTF-16 units (terminating NUL included).
inline constexpr size_t maxFileNameLen = 512;
// No path of the system is longer (the long-path limit, NUL included): a larger size asked for is a fault.
inline constexpr size_t maxFinalPathLen = 32768;
// How often a final path that needs a larger buffer is asked for again: the path can grow between the
// calls (a folder renamed meanwhile), so the size reported is not a promise.
inline constexpr int finalPathAttempts = 4;

// A final path as the system reports it, without the \\?\ prefix, and its last element as lastElement
// finds it (the platform's path rules; the tests try both).
struct finalPath {
  std::string path;
  std::string name;
};
finalPath tidyFinalPath(std::string_view raw, std::string (*lastElement)(std::string_view));

// The final path of f: asked with a buffer of maxFileNameLen units, then again with the size the system
// says it needs. Taken up to the first NUL and converted to UTF-8.
base::Result<std::string> readFinalPath(OpenedFile& f);

class helperImpl final : public Helper {
 public:
  helperImpl(DevicePtr dev, std::unique_ptr<Volume> vol, const JournalData& jd, bool isReFS, USN startUSN);

  base::Result<EntryPtr> Next() override;
  void UpdatePathAndStat(Entry& entry) override;

  // Reads the first batch; called at most once, before any Next. What it read, or the error it met, is what
  // the first Next serves, so no batch is read twice. Returns that error, for Init to judge the start
  // position by.
  base::Error ReadFirstBatch();

 private:
  // Reads the batch from startUSN_ into entries_ (readJournal / readJournalReFS).
  base::Error readBatch();
  void closeVolume() { driveHandle_.reset(); }

  const DevicePtr dev_;
  std::unique_ptr<Volume> driveHandle_;
  const int version_;     // journal record version: 2 (NTFS) or 3 (ReFS)
  const int32_t fileIDType_;
  USN startUSN_;
  std::vector<EntryPtr> usnRecords_;
  size_t curIndex_ = 0;
  bool ended_ = false;              // Next reported the end
  std::vector<Record> records_;     // parse buffer, reused from read to read
  std::vector<uint8_t> buf_;        // read buffer
  bool passedLast_ = false;         // the last batch met a record after LastUSN: no further read
  bool firstRead_ = false;          // ReadFirstBatch read the batch in usnRecords_; no Next has looked at it
  base::Error firstErr_;            // and the error it met, which the first Next reports
  base::Error failed_;              // the read error that ended the reading
};

}  // namespace quillon::usn
