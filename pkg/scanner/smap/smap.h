// The state map as the rest of the scanner sees it: the entries of the last backup and the transaction log
// (T-Log) of items handed out but not yet committed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace quillon::smap {

// One state-map or T-Log row. A plain value: whatever an operation returns is a new copy owned by the caller;
// entries passed in are only read.
struct Entry {
  std::string Path;     // server path: backslash-separated, relative to the volume root, root = ""
  bool IsDir = false;
  int64_t MTime = 0;    // Unix seconds
  int64_t Age = 0;      // folder age stamp in Unix seconds; 9223372036854775807 when none was recorded
  int64_t INo = 0;      // low half of the file identifier
  int64_t INoHigh = 0;  // high half of the file identifier
  int32_t ChType = 0;   // change type of a T-Log row; 0 in state-map reads
  int64_t Size = 0;
  uint32_t Mode = 0;    // POSIX st_mode
  std::string ACLSum;   // SHA-1 digest (20 bytes) of the ACL text, raw bytes; may be empty
  uint32_t Mdattr = 0;  // Windows attribute word

  bool operator==(const Entry&) const = default;
};

struct Info {
  std::string Version;
};

// What the state map is a picture of, as the last complete scan left it. A scan that finds another
// definition, or no record at all, cannot trust the rows to stand for what it would record itself: it
// compares every folder instead of taking shortcuts (smart or journal walks).
struct ScanRecord {
  std::string Definition;   // the scan settings that decide which entries and fields the rows hold
  std::string Volume;       // identity of the scanned volume
  bool Identities = false;  // the rows carry file identifiers (a journal walk finds entries by them)
  uint64_t JournalID = 0;   // the journal the rows are up to date with; 0 when no position is known
  int64_t JournalUSN = 0;   // and the position in it from which the next journal walk continues
  int64_t FolderWalkAt = 0; // when the last complete folder walk that recorded identifiers began (Unix
                            // seconds); 0 when not known

  bool operator==(const ScanRecord&) const = default;
};

// A forward cursor over entries, used by one task at a time (not thread-safe). It holds no database
// connection between page reads, so any number may be open at once. Once an operation returned an error,
// every later call returns that error again.
class Iterator {
 public:
  virtual ~Iterator() = default;
  // The next entry (owned by the caller) and advances; an empty optional, no error, at the end.
  virtual base::Result<std::optional<Entry>> Next() = 0;
  // The entry the next Next returns (a copy), without advancing; an empty optional at the end.
  virtual base::Result<std::optional<Entry>> Peek() = 0;
};

// An iterator together with the error of reading its first page. Iter is never null, even on error; it
// keeps its state map alive, and once the map is closed its next page read fails with kClosed.
struct [[nodiscard]] IterResult {
  std::unique_ptr<Iterator> Iter;
  base::Error Err;
};

// The state map. Every operation is thread-safe and synchronous and holds one pooled connection for its
// duration, so with N connections at most N run at once and further callers wait. Errors are SQLite's,
// returned unchanged; after Close every operation fails with a kClosed error and none of them blocks.
// Paths are compared as case-sensitive bytes.
class SMap {
 public:
  virtual ~SMap() = default;

  // Waits for operations in flight, then closes every connection even when some fail; the last failure
  // is returned. Calling it again is harmless.
  virtual base::Error Close() = 0;
  // Removes each path's row, its own T-Log row and, with isRecursive, the rows of all its descendants
  // (their T-Log rows stay). All or nothing.
  virtual base::Error Delete(std::span<const std::string> pathList, bool isRecursive) = 0;
  // The row of exactly this path; an empty optional, no error, when there is none.
  virtual base::Result<std::optional<Entry>> Get(std::string_view path) = 0;
  // Every row with both identifier halves equal, in no particular order; empty when none match.
  virtual base::Result<std::vector<Entry>> GetByIno(int64_t ino, int64_t inohigh) = 0;
  // The direct children of a folder that are folders, in ascending byte order.
  virtual IterResult GetDirs(std::string_view path) = 0;
  // The version row; an empty optional when the database has none.
  virtual base::Result<std::optional<Info>> GetInfo() = 0;
  // Records handed-out items; a path already in the T-Log keeps its first row. All or nothing.
  virtual base::Error InsertTLog(std::span<const Entry> list) = 0;
  // The direct children of a folder ("" is the root), files and folders, in ascending byte order.
  virtual IterResult ReadDir(std::string_view path) = 0;
  // Every T-Log row with ChType, in ascending byte order: a folder before everything below it, the root "" first.
  virtual IterResult ReadTLog() = 0;
  // Writes committed entries: existing rows keep their age, new rows get 9223372036854775807; each
  // path's T-Log row goes. All or nothing; serialised with UpdateAge.
  virtual base::Error Update(std::span<const Entry> list) = 0;
  // A commit list: Delete with isRecursive of deleteList, then Update of updateList, in one transaction. A
  // cross rename is a deletion and an update of the same path; written apart, an interruption between them
  // would leave neither the row nor its T-Log row. All or nothing; on failure *inDeletion tells whether the
  // deletions failed.
  virtual base::Error Commit(std::span<const std::string> deleteList, std::span<const Entry> updateList,
                             bool* inDeletion) = 0;
  // Sets age stamps; a path not in the map is inserted whole. All or nothing; serialised with Update.
  virtual base::Error UpdateAge(std::span<const Entry> list) = 0;
  // Sets the identifiers (INo, INoHigh) of rows that have none (both 0); other rows and missing paths are
  // left alone. All or nothing; serialised with Update.
  virtual base::Error UpdateIdentity(std::span<const Entry> list) = 0;
  // The record of the last complete scan; an empty optional when none was kept (a new state map, one of an
  // older version, or one whose last scan changed its definition and did not complete).
  virtual base::Result<std::optional<ScanRecord>> GetScanRecord() = 0;
  // Replaces the record; an empty optional removes it. Serialised with Update.
  virtual base::Error PutScanRecord(const std::optional<ScanRecord>& record) = 0;
};

}  // namespace quillon::smap
