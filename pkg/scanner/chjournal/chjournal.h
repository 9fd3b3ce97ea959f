// The change journal of a Linux file system, kept by the change recorder (quillon-recorder) and read by the
// POSIX journal device: what a record says, how a file's identity is computed, and the reader.
//
// The journal root (DefaultRoot) holds one folder per watched file system, named by its mount point
// (FolderName in format.h). In it: `lock`, on which the running recorder holds an OFD write lock for its whole
// life; `state`, replaced atomically, naming the journal's identity, its first sequence, the file system and
// whether the recorder closed it cleanly; the segments of the current identity, `<id>-<start>.seg`, to
// which records are appended; and `tail`, the writer's note of where its records ended lately (a record
// start close to the end, so that a reader need not read the newest segment from its start to find the end;
// journals of earlier recorders have none). A sequence number is the byte offset of a record in the journal's whole history:
// it only grows, across identities too. Trimming deletes whole segments from the front and raises First.
//
// Identity: a file is identified by the file handle the kernel reports for it (name_to_handle_at, the final
// link not followed), at most 16 bytes, packed into an fs::Inode: LowBytes the handle's bytes 0..7 read
// little-endian, HighBytes bytes 8..15, zeros past the handle's size. File systems whose handles are longer
// are refused.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "pkg/fs/fs.h"

namespace quillon::chjournal {

inline constexpr const char* DefaultRoot = "/var/lib/quillon/journal";
inline constexpr size_t MaxHandleSize = 16;
// A name longer than this many bytes is refused (Linux allows 255).
inline constexpr size_t MaxNameSize = 4096;

// An open file descriptor, closed by the destructor. Move-only; one owner.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd();
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership: the caller closes the descriptor.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// A file handle as the kernel encodes it (struct file_handle), at most MaxHandleSize bytes.
struct Handle {
  int32_t Type = 0;
  uint8_t Size = 0;  // 0: no handle (the kernel reported none)
  std::array<uint8_t, MaxHandleSize> Bytes{};

  bool Empty() const { return Size == 0; }
  // The packed identity; Inode() for an empty handle.
  fs::Inode Identity() const;
  bool operator==(const Handle&) const = default;
};

// The handle whose packed identity is id, of the given type and size (State's HandleType and HandleSize for
// files of the journal's file system). kInvalid for a size over MaxHandleSize or 0, or an id with non-zero
// bytes past size.
base::Result<Handle> HandleOf(const fs::Inode& id, int32_t type, size_t size);

// The handle of the entry name in the folder dirfd (name empty: dirfd itself), the final link not followed.
// kUnsupported when the file system has no handles or its handle is longer than MaxHandleSize (the message
// says how long); the system's error otherwise (kNotFound for a missing entry).
base::Result<Handle> HandleAt(int dirfd, const std::string& name);
// HandleAt(...).Identity(): the identity the journal records for that entry.
base::Result<fs::Inode> IdentityAt(int dirfd, const std::string& name);
// The same for a path (relative paths from the working folder).
base::Result<fs::Inode> IdentityOf(const std::string& path);

// Opens the file h names, on the file system of mountFd (any open file of it, usually its root folder),
// with flags for open_by_handle_at (O_PATH, O_RDONLY | O_DIRECTORY, ...; O_CLOEXEC is added). Needs
// CAP_DAC_READ_SEARCH. kNotFound when the file no longer exists (or, for a file the kernel no longer keeps in
// memory on some file systems, cannot be found by its handle alone), kInvalid for an empty handle.
base::Result<Fd> OpenHandle(int mountFd, const Handle& h, int flags);

// What happened, as the bits of Record::Mask. One record may carry several bits: the kernel merges events of
// the same object and name that are still queued.
enum Event : uint32_t {
  kCreated = 1u << 0,       // Name was created in Parent (a file, folder, link or a new hard link)
  kDeleted = 1u << 1,       // Name was removed from Parent
  kModified = 1u << 2,      // the object's content was written
  kAttributes = 1u << 3,    // its attributes changed: mode, owner, times, extended attributes, ACLs, link count
  kRenamedFrom = 1u << 4,   // the object left Parent/Name (the next record of the same rename says where to)
  kRenamedTo = 1u << 5,     // the object arrived at Parent/Name
  kSelfDeleted = 1u << 6,   // the object itself is gone (its last name and last open file)
  kSelfMoved = 1u << 7,     // the object itself was moved (Parent and Name are empty)
  kFolder = 1u << 31,       // the object is a folder
};
inline constexpr uint32_t KnownEvents = kCreated | kDeleted | kModified | kAttributes | kRenamedFrom | kRenamedTo |
                                        kSelfDeleted | kSelfMoved | kFolder;

// One change. A rename gives two records for the same object: kRenamedFrom with the old parent and name, then
// kRenamedTo with the new ones. Events about the object itself (kSelfDeleted, kSelfMoved, an attribute change
// through a hard link) may come with an empty Parent and Name; so may events about a folder itself.
struct Record {
  uint64_t Seq = 0;   // its sequence number; the next record's is Seq + its encoded size
  uint32_t Mask = 0;  // Event bits
  int64_t TimeNs = 0; // when the recorder took the event, ns since 1970 UTC
  Handle Object;      // empty when the kernel did not report it
  Handle Parent;
  std::string Name;   // raw bytes, as in the folder
  bool operator==(const Record&) const = default;
};

// The journal as the reader found it.
struct State {
  uint64_t ID = 0;     // the journal's identity: random, never 0; a new one whenever continuity was lost
  uint64_t First = 0;  // the oldest sequence still kept
  uint64_t Next = 0;   // the sequence after the last whole record, when ForPath looked
  bool Live = false;   // a recorder holds the journal and keeps it
  std::string Reason;  // when not Live: why
  std::string MountPoint;
  uint64_t Dev = 0;     // st_dev and statfs f_fsid (low word first) and f_type of the file system
  uint64_t Fsid = 0;
  int64_t FsType = 0;
  int32_t HandleType = 0;  // type and size of the handles of its files (as its root folder's)
  uint32_t HandleSize = 0;
  std::string Renewal;     // why this identity began ("the change recorder started", "...queue overflowed"...)
  int64_t RenewedNs = 0;   // when, ns since 1970 UTC
  std::string Folder;      // the journal folder
};

// Why a Read cannot go on from where the caller stopped.
enum class ReadError {
  kTrimmed,         // the position was trimmed away (before First); kind kNotFound
  kRenewed,         // the journal got (or is getting) a new identity since the reader was opened; kNotFound
  kNotRecordStart,  // the position lies inside a record, not at the start of one; kind kInvalid
};
// The ReadError of an error Read returned; nothing for other errors.
std::optional<ReadError> ReadErrorOf(const base::Error& err);

// Reads one journal. Not thread-safe: one thread at a time. Never trusts the files: damaged ones give errors.
class Reader {
 public:
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The journal under root of the file system that holds path (matched by st_dev and f_fsid; among several,
  // the one kept, else the one renewed last). kNotFound when there is none (folders with a damaged state are
  // passed over); the error of the system when path cannot be examined. A journal whose recorder is not
  // running (the lock is tested, never taken) or that was closed is returned with Live false and a Reason.
  // Next is found by reading on from the record start the tail note names (at most TailNoteEvery, writer.h, and
  // one flush of the writer behind the end); without a note that the segments bear out (none, torn, of
  // another identity, or past what the segments hold), by reading the newest segment (at most MaxSize / 8
  // bytes) from its start.
  static base::Result<std::unique_ptr<Reader>> ForPath(const std::string& root, const std::string& path);
  // The same for one journal folder: kNotFound when it holds no state, kInvalid when the state is damaged, or
  // the newest segment in the part of it read.
  static base::Result<std::unique_ptr<Reader>> ForFolder(const std::string& folder);

  // The state when the reader was opened.
  const State& Current() const { return state_; }

  // The bytes this reader has read from segment files so far, opening included: what finding the end and
  // the reads cost (tests and benchmarks compare it).
  uint64_t BytesRead() const { return bytesRead_; }

  // Appends to out the records from sequence `from` on, until about maxBytes of records were read (at least
  // one when there is one) or the journal ends; returns the sequence to continue from (from itself when there
  // was nothing). A torn or unfinished record at the end of the journal ends the read without error. Errors:
  // kNotFound with ReadErrorOf kTrimmed when from is before the journal's first record, kRenewed when the
  // journal's identity is no longer Current().ID; kInvalid with ReadErrorOf kNotRecordStart when from lies
  // inside a record; kInvalid without a ReadError when from is past the end or a file is damaged; the system's
  // error when a file cannot be read. Whether from starts a record is only asked when the bytes there do not
  // read as a whole record: the records of its segment are then walked from the segment's start, and one that
  // starts exactly at from makes the record there damaged, or torn at the journal's end (a segment whose walk
  // fails before from is damaged as well).
  // Records taken before an error stay in out. Each call reads the state file again; segments are open only
  // during the call.
  base::Result<uint64_t> Read(uint64_t from, size_t maxBytes, std::vector<Record>& out);

 private:
  Reader(Fd folder, State state);
  // Read, told whether from is known to start a record (a position an earlier read returned, a segment's
  // start, First), so that a torn tail there costs no walk of the segment.
  // Records go to out unless it is null.
  base::Result<uint64_t> read(uint64_t from, size_t maxBytes, std::vector<Record>* out, bool knownStart);
  // The end of the whole records, read on from from, a known record start; from itself when the journal
  // was renewed or trimmed past it meanwhile.
  base::Result<uint64_t> endFrom(uint64_t from);
  // The sequence the tail note names, when it is a note of this identity not before First.
  std::optional<uint64_t> tailNote() const;
  struct Segment;
  base::Error stillCurrent(uint64_t from) const;
  base::Result<std::vector<Segment>> segments() const;

  Fd folder_;
  State state_;
  uint64_t bytesRead_ = 0;
};

}  // namespace quillon::chjournal
