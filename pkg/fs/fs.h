// The abstract file system: the only way the scanning code reaches the disk.
//
// Ownership: every object returned here is owned by the caller through a shared pointer and may be shared
// between threads; none is changed after it is returned, except that a Dir is consumed by ReadDir and
// released by Close. Errors are values: no operation throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "pkg/fs/mode.h"
#include "pkg/tarselstat/tarselstat.h"

namespace quillon::fs {

class Dir;
class DirEntry;
class FileSystem;
using DirPtr = std::shared_ptr<Dir>;
using DirEntryPtr = std::shared_ptr<const DirEntry>;
using tarselstat::StatPtr;

// A file identifier of up to 128 bits; (0, 0) means none is known.
class InodeInfo {
 public:
  virtual ~InodeInfo();
  virtual int64_t High() const = 0;
  virtual int64_t Low() const = 0;
};

// The inode pair: NTFS file index in LowBytes (HighBytes 0), or the two halves of a ReFS identifier.
struct Inode final : InodeInfo {
  Inode() = default;
  Inode(int64_t low, int64_t high) : LowBytes(low), HighBytes(high) {}
  int64_t High() const override { return HighBytes; }
  int64_t Low() const override { return LowBytes; }
  bool operator==(const Inode& o) const { return LowBytes == o.LowBytes && HighBytes == o.HighBytes; }

  int64_t LowBytes = 0;
  int64_t HighBytes = 0;
};

// A hash of an identifier's two halves, for containers keyed by identifiers.
inline size_t HashInode(int64_t low, int64_t high) noexcept {
  return std::hash<int64_t>()(low) ^ (std::hash<int64_t>()(high) * 0x9E3779B97F4A7C15ull);
}
struct InodeHash {
  size_t operator()(const Inode& i) const noexcept { return HashInode(i.LowBytes, i.HighBytes); }
};

// Which entry stands at a path: the volume it lies on and its identifier there. Equal for two looks at a path
// only while the same entry stays there; an entry removed and made again, or another one moved into its
// place, has another identity.
struct EntryIdentity {
  uint64_t Volume = 0;
  Inode File;
  bool operator==(const EntryIdentity&) const = default;
};

// Maps paths to file identifiers. Stateless and thread-safe.
class InodeHelper {
 public:
  virtual ~InodeHelper();
  // Never fails: an entry whose identifier cannot be obtained yields (0, 0).
  virtual Inode GetInodeInfo(const std::string& path) const = 0;
};
using InodeHelperPtr = std::shared_ptr<const InodeHelper>;

// One entry of a listing. Immutable and thread-safe.
class DirEntry {
 public:
  virtual ~DirEntry();
  // From the listing data, without a further system call.
  virtual EntryMode Mode() const = 0;
  // The entry's own name (last path element), UTF-8.
  virtual const std::string& Name() const = 0;
  // Opens the entry as a directory whose Path is this entry's Path. Errors as FileSystem::OpenDir.
  virtual base::Result<DirPtr> OpenDir() const = 0;
  // The directory's path joined with Name.
  virtual std::string Path() const = 0;
  // A fresh, full stat record including the security text: the expensive operation of an entry.
  virtual base::Result<StatPtr> Stat() const = 0;
  // The native record of the listing data (may be empty).
  virtual tarselstat::NativeRecord Sys() const = 0;
  // True when the listing data alone shows that the entry is neither a reparse point nor a mount point, so
  // FileSystem::CheckReparsePointAllowed would allow it; false when only that check can tell. No system call.
  virtual bool ListingShowsNoReparsePoint() const { return false; }
  // FileSystem::CheckReparsePointAllowed for this entry; fsys is the file system that listed it. The default
  // asks fsys by Path(); an implementation may answer relative to its open folder instead, which needs no
  // path and so reaches any depth. An entry whose listing could not examine it answers with that error.
  virtual base::Result<bool> CheckReparsePointAllowed(const FileSystem& fsys) const;
};

// The result of ReadDir in the file system's enumeration order, plus what a generic sort needs.
// Ordering is by name as unsigned bytes (case-sensitive; a proper prefix sorts first).
class DirEntryList {
 public:
  DirEntryList() = default;
  explicit DirEntryList(std::vector<DirEntryPtr> entries) : entries_(std::move(entries)) {}

  size_t Len() const { return entries_.size(); }
  // An index outside the list is a programming error and ends the process.
  bool Less(size_t i, size_t j) const;
  void Swap(size_t i, size_t j);
  const DirEntryPtr& At(size_t i) const;

  // Whether the list is already in name order (the walker sorts only when it is not).
  bool IsSorted() const;
  void Sort();

  const std::vector<DirEntryPtr>& Entries() const { return entries_; }
  std::vector<DirEntryPtr>& Entries() { return entries_; }

 private:
  std::vector<DirEntryPtr> entries_;
};

// Byte-wise name order of DirEntryList::Less.
bool NameLess(const std::string& a, const std::string& b);

// An open directory. One thread at a time; Close is called once by whoever opened it (the destructor
// releases the handle if Close was never called).
class Dir {
 public:
  virtual ~Dir();
  // Releases the handle. A second Close fails with kClosed.
  virtual base::Error Close() = 0;
  // The path the directory was opened with, unchanged.
  virtual std::string Path() const = 0;
  // All entries in one call, without "." and "..", in enumeration order. On error the list is empty.
  virtual base::Result<DirEntryList> ReadDir() = 0;
};

// The file system as a whole. Implementations are thread-safe.
class FileSystem {
 public:
  virtual ~FileSystem();
  // Whether the entry may be backed up with respect to reparse points; on failure the error (never true).
  virtual base::Result<bool> CheckReparsePointAllowed(const std::string& path) const = 0;
  // A shared stateless helper: (0, 0) for every path when useUSN is false; else the ReFS or NTFS helper.
  virtual InodeHelperPtr GetInodeHelper(bool useUSN, bool isReFS) const = 0;
  // False only when the error says the file or path does not exist (access denied counts as existing).
  virtual bool IsExist(const base::Error& err) const = 0;
  // The identity of the entry itself (a final link or junction is not followed), without its stat record:
  // about the cost of one attribute query. kNotFound when nothing is there.
  virtual base::Result<EntryIdentity> Identity(const std::string& path) const = 0;
  // The stat record of the entry itself, not following a final link or junction.
  virtual base::Result<StatPtr> Lstat(const std::string& path) const = 0;
  // The Windows attribute word from the stat's native record; 0 for a record of another file system.
  virtual uint32_t MDAttr(const tarselstat::Stat& st) const = 0;
  // Opens a directory for listing: kNotFound, kAccessDenied or another kind on failure.
  virtual base::Result<DirPtr> OpenDir(const std::string& path) const = 0;
  // Applies a stat record to a path; unsupported by the platform file systems.
  virtual base::Error SetStat(const std::string& path, const tarselstat::Stat& st) const = 0;
};
using FileSystemPtr = std::shared_ptr<const FileSystem>;

}  // namespace quillon::fs
