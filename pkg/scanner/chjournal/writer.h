// The writing side of the change journal, for the change recorder: one Writer per journal folder, held by one
// process at a time (an OFD lock on the folder's `lock` file), used by one thread.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "pkg/scanner/chjournal/chjournal.h"
#include "pkg/scanner/chjournal/format.h"

namespace quillon::chjournal {

// What the journal's state says about the watched file system.
struct FileSystemInfo {
  std::string MountPoint;
  uint64_t Dev = 0;
  uint64_t Fsid = 0;
  int64_t FsType = 0;
  Handle Root;  // the handle of its root folder: type and size of the file system's handles
};
// Describes the file system whose root is mountPoint. kUnsupported when its handles are longer than
// MaxHandleSize bytes or it has none (the message says so); the system's error when it cannot be examined.
base::Result<FileSystemInfo> DescribeFileSystem(const std::string& mountPoint);

// The segments' total size never exceeds MaxSize: when a segment is full, the oldest are deleted until a new
// one fits, so between MaxSize - SegmentSize and MaxSize of records are kept.
struct WriterOptions {
  uint64_t MaxSize = 256ull << 20;
  uint64_t SegmentSize = 0;  // a segment is full when the next record does not fit; 0: MaxSize / 8
};
inline constexpr uint64_t MinMaxSize = 64 << 10;
// Segments are at least this large (and at most MaxSize): the longest record always fits one.
inline constexpr uint64_t MinSegmentSize = 8 << 10;
static_assert(MinSegmentSize >= SegmentHeaderSize + MaxRecordSize);
// Once the records written reach this many bytes past the last tail note, the next flush notes their end in
// the folder's `tail` file, so that a reader finds the journal's end by reading on from there instead of
// reading the newest segment from its start. The note is a shortcut, never a promise: it is written without
// a sync, and a reader that cannot bear it out reads the segment from its start.
inline constexpr uint64_t TailNoteEvery = 64 << 10;

class Writer {
 public:
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Opens the journal folder of fsi.MountPoint under root (creating both, mode 0700) and takes its lock.
  // kExists when another process holds the lock; kInvalid for a MaxSize below MinMaxSize. No identity is
  // started yet (call Renew): what the previous recorder left is only examined, and PreviousEnd says why it
  // cannot be continued.
  static base::Result<std::unique_ptr<Writer>> Open(const std::string& root, const FileSystemInfo& fsi,
                                                    WriterOptions opts);

  // Why the journal found at Open cannot be continued: "no journal yet", "the journal was not closed
  // cleanly", "the journal was closed cleanly", or why its state could not be read.
  const std::string& PreviousEnd() const { return previousEnd_; }

  // Starts a new identity: a new random ID, First and Next past every sequence used before, its first
  // segment made, the state published with reason (replacing the file atomically and durably), then every
  // segment of other identities deleted (before, when there is no room for the new segment or state otherwise).
  // Records buffered and not yet flushed are dropped. On error the writer takes no records until a Renew
  // succeeds.
  base::Error Renew(const std::string& reason);

  // Buffers r as the next record (its Seq is ignored: it gets Next()), writing the buffer out when the
  // segment is full; a full segment is followed by a new one, and the oldest segments are deleted while the
  // total exceeds MaxSize. kInvalid for a record that cannot be encoded (nothing changes); kClosed without an
  // identity; the system's error of a write (the records are then lost: renew the journal).
  base::Error Append(const Record& r);
  // Writes the buffered records to the segment (one write), then notes their end in the tail note when they
  // reach TailNoteEvery bytes past the last note (a note that cannot be written is passed over: readers then
  // read further). Errors as Append.
  base::Error Flush();
  // Flushes and marks the journal closed cleanly (durably). The writer takes no more records. Releasing the
  // lock happens in the destructor.
  base::Error Close();

  uint64_t ID() const { return id_; }
  uint64_t First() const { return first_; }
  uint64_t Next() const { return next_; }
  const std::string& Folder() const { return folder_; }

  // Whether r is about the journal's own files: a record in the journal folder, or one about a file the writer
  // created there or deleted (its identity is forgotten once the record says it is gone). Such records are not
  // journaled, so that keeping the journal does not feed it.
  bool IsOwnRecord(const Record& r);

 private:
  struct segment {
    uint64_t start;
    uint64_t size;  // file size, header included
  };
  Writer(std::string folder, Fd dir, Fd lock, const FileSystemInfo& fsi, WriterOptions opts);
  base::Error writeState(bool closed);
  base::Error openSegment(uint64_t start);
  base::Error rollAndTrim();
  base::Error removeFile(const std::string& name);
  // Removes the segments of other identities and unfinished ones.
  base::Error removeOthers();
  void noteOwn(int dirfd, const std::string& name);
  void noteTail();

  const std::string folder_;
  Fd dir_;
  Fd lock_;
  const FileSystemInfo fsi_;
  WriterOptions opts_;
  std::string previousEnd_;
  uint64_t resumeAt_ = 0;  // the first sequence of the next identity

  uint64_t id_ = 0;
  uint64_t first_ = 0;
  uint64_t next_ = 0;
  std::string reason_;
  int64_t renewedNs_ = 0;
  bool usable_ = false;  // an identity is started and no write failed since
  bool closed_ = false;
  Fd seg_;                         // the segment being written
  std::deque<segment> segments_;   // of this identity, oldest first; the last is seg_
  std::vector<uint8_t> buf_;       // records not yet written
  Fd tail_;                        // the tail note, once one was written
  uint64_t noted_ = 0;             // the sequence the last tail note named (or tried to)

  bool watched_ = false;  // the folder is on the watched file system
  Handle dirHandle_;
  std::set<std::vector<uint8_t>> own_;  // handles (type and bytes) of files made or removed here
};

}  // namespace quillon::chjournal
