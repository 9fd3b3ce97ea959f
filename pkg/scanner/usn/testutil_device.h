// Tests only: a journal device that serves journal records of changes a test really makes in a temporary
// tree. Identifiers are the platform's (testutil_device_posix.h: the files' inode numbers, with the device
// number in the high half of version 3 records; testutil_device_windows.h: the file system's identifiers);
// final paths come from a map the test keeps as it renames and deletes; file information is the real Lstat
// of the path. Records and controls are encoded and decoded by the same layout functions the reader uses.
// Faults that a real volume cannot be made to show on demand are switches: an inactive journal, another
// journal identifier, purged records (also between the query and a read), failing opens, reads and path
// queries, and raw batch bytes served as they are. A read from a USN past the journal's end or inside a record
// is refused with ERROR_INVALID_PARAMETER, as the POSIX device refuses it.
#pragma once

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/paths.h"
#include "pkg/fs/winfs/winfs.h"
#include "pkg/scanner/usn/device.h"
#include "pkg/scanner/usn/layout.h"
// identifierOf: the build names testutil_device_posix.h or testutil_device_windows.h.
#include QUILLON_USN_TESTUTIL_H

namespace quillon::usn::testutil {

// System codes the device reports, as Windows does.
inline constexpr int64_t errInvalidParameter = 87;
inline constexpr int64_t errJournalNotActive = 1179;
inline constexpr int64_t errJournalEntryDeleted = 1181;

class TestDevice final : public Device {
 public:
  explicit TestDevice(bool refs, std::string volumeRoot = {}) : st_(std::make_shared<state>()) {
    st_->version = refs ? 3 : 2;
    st_->root = std::move(volumeRoot);
  }

  // --- the journal, as the test changes it ---

  // The identifier of the file at path (the entry itself, a final link not followed), remembered with path
  // as its final path. FRN() when the entry cannot be read.
  FRN Track(const std::string& path) {
    const std::optional<FRN> id = identifierOf(path, st_->version);
    if (!id) return FRN();
    const FRN ino = *id;
    std::lock_guard<std::mutex> lk(st_->mu);
    st_->paths[key(ino)] = served(path);
    return ino;
  }
  // Appends a record for ino named name in the folder parent (none: zero); returns its USN.
  USN Append(const FRN& ino, const std::string& name, const FRN& parent = FRN()) {
    std::lock_guard<std::mutex> lk(st_->mu);
    Record r;
    r.Ino = ino;
    r.ParentIno = parent;
    r.Usn = st_->journal.NextUsn;
    r.FileName = name;
    auto bytes = EncodeRecord(st_->version, r);
    if (!bytes.ok()) return -1;
    st_->records.push_back({r.Usn, std::move(bytes).value()});
    st_->journal.NextUsn += static_cast<USN>(st_->records.back().second.size());
    st_->journal.MaxUsn = st_->journal.NextUsn;
    return r.Usn;
  }
  // The file ino now lives at path (after a rename), or nowhere (after a deletion: empty path).
  void Move(const FRN& ino, const std::string& path) {
    std::lock_guard<std::mutex> lk(st_->mu);
    if (path.empty()) {
      st_->paths.erase(key(ino));
    } else {
      st_->paths[key(ino)] = served(path);
    }
  }

  // --- the journal's state and faults ---

  JournalData Journal() const {
    std::lock_guard<std::mutex> lk(st_->mu);
    return st_->journal;
  }
  void SetJournalID(uint64_t id) {
    std::lock_guard<std::mutex> lk(st_->mu);
    st_->journal.UsnJournalID = id;
  }
  // Drops every record older than usn, as the system does when the journal outgrows its size.
  void PurgeBefore(USN usn) {
    std::lock_guard<std::mutex> lk(st_->mu);
    purge(*st_, usn);
  }
  // The next read first drops every record older than usn: the journal wrapped after it was queried.
  void PurgeBeforeNextRead(USN usn) { set(&state::purgeAtRead, std::optional<USN>(usn)); }
  // The query fails until the journal is created; creation starts a new journal with id.
  void Deactivate(uint64_t newID) {
    std::lock_guard<std::mutex> lk(st_->mu);
    st_->active = false;
    st_->newID = newID;
  }
  void FailOpen(bool fail) { set(&state::failOpen, fail); }
  void FailCreate(bool fail) { set(&state::failCreate, fail); }
  // The read numbered n (1 for the next read) fails; 0 for none.
  void FailReadNumber(int n) {
    std::lock_guard<std::mutex> lk(st_->mu);
    st_->failReadAt = n == 0 ? 0 : st_->reads + n;
  }
  void FailFinalPath(bool fail) { set(&state::failFinalPath, fail); }
  // The next read returns these bytes as they are.
  void ServeRaw(std::vector<uint8_t> bytes) {
    std::lock_guard<std::mutex> lk(st_->mu);
    st_->raw.push_back(std::move(bytes));
  }
  // At most n records per read (0: as many as fit).
  void SetRecordsPerRead(size_t n) { set(&state::perRead, n); }

  // --- what the reader did ---

  int OpenVolumes() const { return get(&state::openVolumes); }
  int OpenFiles() const { return get(&state::openFiles); }
  int Reads() const { return get(&state::reads); }
  int PathQueries() const { return get(&state::pathQueries); }
  std::optional<CreateData> LastCreate() const { return get(&state::lastCreate); }
  std::vector<ReadRequest> Requests() const { return get(&state::requests); }
  std::vector<FileIDDescriptor> Descriptors() const { return get(&state::descriptors); }
  std::vector<std::string> VolumeNames() const { return get(&state::volumeNames); }

  // --- Device ---

  base::Result<std::unique_ptr<Volume>> OpenVolume(const std::string& drive) override {
    std::lock_guard<std::mutex> lk(st_->mu);
    st_->volumeNames.push_back(drive);
    if (st_->failOpen) return base::Error::NotFound("open volume \\\\.\\" + drive + ": The system cannot find the file specified.", 2);
    st_->openVolumes++;
    return std::unique_ptr<Volume>(new volume(st_));
  }
  base::Result<winfs::FileInformation> FileInfo(const std::string& path) override {
    std::string real;
    {
      std::lock_guard<std::mutex> lk(st_->mu);
      real = st_->root + path;
    }
    return FileInfoByLstat(*winfs::NewWinFS(), real);
  }

 private:
  using idKey = std::pair<int64_t, int64_t>;
  static idKey key(const FRN& ino) { return {ino.LowBytes, ino.HighBytes}; }
  // The path the device reports for the real path p (under the lock).
  std::string served(const std::string& p) const {
    if (st_->root.empty() || p.compare(0, st_->root.size(), st_->root) != 0) return p;
    const std::string rest = p.substr(st_->root.size());
    return rest.empty() ? std::string(1, base::nativepath::kSeparator) : rest;
  }

  struct state {
    mutable std::mutex mu;
    int version = 2;
    std::string root;  // the volume root, empty for paths served as they are
    JournalData journal{0x1D0A5E11C0FFEE, 1 << 20, 1 << 20, 1 << 20, 1 << 20, 32 << 20, 8 << 20};
    std::deque<std::pair<USN, std::vector<uint8_t>>> records;
    std::map<idKey, std::string> paths;
    std::deque<std::vector<uint8_t>> raw;
    bool active = true;
    uint64_t newID = 0;
    bool failOpen = false;
    bool failCreate = false;
    bool failFinalPath = false;
    int failReadAt = 0;
    size_t perRead = 0;
    std::optional<USN> purgeAtRead;
    int openVolumes = 0;
    int openFiles = 0;
    int reads = 0;
    int pathQueries = 0;
    std::optional<CreateData> lastCreate;
    std::vector<ReadRequest> requests;
    std::vector<FileIDDescriptor> descriptors;
    std::vector<std::string> volumeNames;
  };
  using statePtr = std::shared_ptr<state>;

  static void purge(state& st, USN usn) {
    st.journal.FirstUsn = usn;
    st.journal.LowestValidUsn = usn;
    while (!st.records.empty() && st.records.front().first < usn) st.records.pop_front();
  }

  template <typename T, typename V>
  void set(T state::*field, V v) {
    std::lock_guard<std::mutex> lk(st_->mu);
    (*st_).*field = v;
  }
  template <typename T>
  T get(T state::*field) const {
    std::lock_guard<std::mutex> lk(st_->mu);
    return (*st_).*field;
  }

  class file final : public OpenedFile {
   public:
    file(statePtr st, std::string path) : st_(std::move(st)), path_(std::move(path)) {}
    ~file() override {
      std::lock_guard<std::mutex> lk(st_->mu);
      st_->openFiles--;
    }
    base::Result<uint32_t> FinalPathName(std::span<char16_t> buf) override {
      std::lock_guard<std::mutex> lk(st_->mu);
      st_->pathQueries++;
      if (st_->failFinalPath) return base::Error(base::ErrorKind::kIO, "The request is not supported.", 50);
      return WriteFinalPath(path_, buf);
    }

   private:
    statePtr st_;
    std::string path_;
  };

  class volume final : public Volume {
   public:
    explicit volume(statePtr st) : st_(std::move(st)) {}
    ~volume() override {
      std::lock_guard<std::mutex> lk(st_->mu);
      st_->openVolumes--;
    }

    base::Result<size_t> Control(uint32_t code, std::span<const uint8_t> in, std::span<uint8_t> out) override {
      std::lock_guard<std::mutex> lk(st_->mu);
      switch (code) {
        case FsctlQueryUsnJournal: {
          if (!st_->active) return base::Error(base::ErrorKind::kIO, "The volume change journal is not active.", errJournalNotActive);
          if (out.size() < JournalDataSize) return invalid();
          const auto b = EncodeJournalData(st_->journal);
          std::copy(b.begin(), b.end(), out.begin());
          return JournalDataSize;
        }
        case FsctlCreateUsnJournal: {
          auto cd = DecodeCreateData(in);
          if (!cd.ok()) return invalid();
          st_->lastCreate = *cd;
          if (st_->failCreate) return base::Error::AccessDenied("Access is denied.", 5);
          if (!st_->active) {
            st_->active = true;
            st_->journal.UsnJournalID = st_->newID;
            st_->journal.FirstUsn = st_->journal.NextUsn;
            st_->journal.LowestValidUsn = st_->journal.NextUsn;
            st_->records.clear();
          }
          return size_t{0};
        }
        case FsctlReadUsnJournal: return read(in, out);
        default: return base::Error(base::ErrorKind::kIO, "Incorrect function.", 1);
      }
    }

    base::Result<std::unique_ptr<OpenedFile>> OpenByID(std::span<const uint8_t> descriptor) override {
      std::lock_guard<std::mutex> lk(st_->mu);
      auto d = DecodeFileIDDescriptor(descriptor);
      if (!d.ok()) return invalid();
      st_->descriptors.push_back(*d);
      const int32_t wantType = st_->version == 3 ? FileIDTypeExtended : FileIDTypeNTFS;
      if (d->Size != FileIDDescriptorSize || d->FileIDType != wantType) return invalid();
      auto it = st_->paths.find(key(d->Ino));
      if (it == st_->paths.end()) {
        return base::Error::NotFound("The system cannot find the file specified.", 2);
      }
      st_->openFiles++;
      return std::unique_ptr<OpenedFile>(new file(st_, it->second));
    }

   private:
    static base::Error invalid() {
      return base::Error(base::ErrorKind::kInvalid, "The parameter is incorrect.", errInvalidParameter);
    }

    base::Result<size_t> read(std::span<const uint8_t> in, std::span<uint8_t> out) {
      st_->reads++;
      if (st_->failReadAt != 0 && st_->reads == st_->failReadAt) {
        return base::Error(base::ErrorKind::kIO, "The device is not ready.", 21);
      }
      auto req = st_->version == 3 ? DecodeReadRequestV1(in) : DecodeReadRequestV0(in);
      if (!req.ok()) return invalid();
      st_->requests.push_back(*req);
      if (!st_->raw.empty()) {
        std::vector<uint8_t> b = std::move(st_->raw.front());
        st_->raw.pop_front();
        const size_t n = std::min(b.size(), out.size());
        std::copy(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n), out.begin());
        return n;
      }
      const size_t wantSize = st_->version == 3 ? ReadRequestV1Size : ReadRequestV0Size;
      if (in.size() != wantSize) return invalid();
      if (st_->version == 3 && (req->MinMajorVersion != 3 || req->MaxMajorVersion != 3)) return invalid();
      if (!st_->active) return base::Error(base::ErrorKind::kIO, "The volume change journal is not active.", errJournalNotActive);
      if (st_->purgeAtRead) purge(*st_, *std::exchange(st_->purgeAtRead, std::nullopt));
      if (req->UsnJournalID != st_->journal.UsnJournalID || req->StartUsn < st_->journal.FirstUsn) {
        return base::Error(base::ErrorKind::kIO, "The journal entry has been deleted from the journal.",
                           errJournalEntryDeleted);
      }
      if (out.size() < 8) return invalid();
      std::vector<uint8_t> b;
      AppendUsn(b, 0);
      USN next = st_->journal.NextUsn;
      size_t taken = 0;
      // Records are in USN order: the first to serve is found by bisection, so reading a long journal
      // batch by batch costs what the batches hold.
      auto from = std::lower_bound(st_->records.begin(), st_->records.end(), req->StartUsn,
                                   [](const auto& rec, USN start) { return rec.first < start; });
      // A read starts at a record, or at the end.
      const bool atRecord = from != st_->records.end() && from->first == req->StartUsn;
      if (!atRecord && req->StartUsn != st_->journal.NextUsn) return invalid();
      for (auto it = from; it != st_->records.end(); ++it) {
        const auto& [usn, bytes] = *it;
        if (b.size() + bytes.size() > out.size() || (st_->perRead != 0 && taken == st_->perRead)) {
          next = usn;
          break;
        }
        b.insert(b.end(), bytes.begin(), bytes.end());
        taken++;
      }
      std::vector<uint8_t> head;
      AppendUsn(head, next);
      std::copy(head.begin(), head.end(), b.begin());
      std::copy(b.begin(), b.end(), out.begin());
      return b.size();
    }

    statePtr st_;
  };

  statePtr st_;
};

}  // namespace quillon::usn::testutil
