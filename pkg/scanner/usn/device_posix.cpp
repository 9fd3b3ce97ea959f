// The system device of Linux: the change journal that the change recorder (quillon-recorder) keeps of a file
// system, served as the journal controls of a volume. Its records are version 3 records whose identifiers are
// the file handles of the objects; an identifier is resolved to a path through the folder and name the journal
// last saw the object under (a regular file cannot be found by its own handle once the kernel dropped it from
// its caches, and then has no path; a folder always can). Paths are served relative to the file set folder the
// volume was opened for, so a path the reader gets is the entry's server path; file information is read there.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/paths.h"
#include "pkg/fs/winfs/fileinfo_posix.h"
#include "pkg/scanner/chjournal/chjournal.h"
#include "pkg/scanner/usn/device.h"
#include "pkg/scanner/usn/layout.h"

namespace quillon::usn {

namespace {

// System codes the volume reports, as Windows does, so the reader treats them alike.
constexpr int64_t errInvalidFunction = 1;
constexpr int64_t errFileNotFound = 2;
constexpr int64_t errInvalidParameter = 87;
constexpr int64_t errJournalNotActive = 1179;
constexpr int64_t errJournalEntryDeleted = 1181;

// Records taken from the journal per read of it: about the reader's buffer.
constexpr size_t kReadBytes = 64 * 1024;

base::Error invalid() { return base::Error(base::ErrorKind::kInvalid, "The parameter is incorrect.", errInvalidParameter); }
base::Error notFound() { return base::Error::NotFound("The system cannot find the file specified.", errFileNotFound); }
base::Error entryDeleted() {
  return base::Error(base::ErrorKind::kIO, "The journal entry has been deleted from the journal.", errJournalEntryDeleted);
}

// A failed read of the journal as Windows reports it, so the reader tells a position it cannot continue from
// by the same codes: one trimmed away or of an identity renewed since is a record deleted from the journal; one
// inside a record is a parameter Windows refuses, in the journal's own words. Any other error stays as it is.
base::Error volumeError(const base::Error& err) {
  const std::optional<chjournal::ReadError> why = chjournal::ReadErrorOf(err);
  if (!why) return err;
  if (*why == chjournal::ReadError::kNotRecordStart) {
    return base::Error(base::ErrorKind::kInvalid, err.message(), errInvalidParameter);
  }
  return entryDeleted();
}

// The path of an open file as the kernel names it; empty when it has none (a deleted folder).
std::string pathOfFd(int fd) {
  char buf[PATH_MAX + 1];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), buf, PATH_MAX);
  if (n <= 0 || buf[0] != '/') return {};
  std::string p(buf, static_cast<size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  if (p.size() > kDeleted.size() && p.compare(p.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) return {};
  return p;
}

class servedFile final : public OpenedFile {
 public:
  explicit servedFile(std::string path) : path_(std::move(path)) {}
  base::Result<uint32_t> FinalPathName(std::span<char16_t> buf) override {
    return WriteFinalPath(path_, buf);
  }

 private:
  std::string path_;
};

class journalVolume final : public Volume {
 public:
  journalVolume(std::unique_ptr<chjournal::Reader> reader, chjournal::Fd mount, std::string root)
      : reader_(std::move(reader)), mount_(std::move(mount)), root_(std::move(root)) {}

  base::Result<size_t> Control(uint32_t code, std::span<const uint8_t> in, std::span<uint8_t> out) override {
    const chjournal::State& st = reader_->Current();
    switch (code) {
      case FsctlQueryUsnJournal: {
        if (!st.Live) {
          return base::Error(base::ErrorKind::kIO, "The volume change journal is not active: " + st.Reason,
                             errJournalNotActive);
        }
        if (out.size() < JournalDataSize) return invalid();
        JournalData jd;
        jd.UsnJournalID = st.ID;
        jd.FirstUsn = static_cast<USN>(st.First);
        jd.NextUsn = static_cast<USN>(st.Next);
        jd.LowestValidUsn = static_cast<USN>(st.First);
        jd.MaxUsn = INT64_MAX;
        const auto b = EncodeJournalData(jd);
        std::copy(b.begin(), b.end(), out.begin());
        return JournalDataSize;
      }
      case FsctlCreateUsnJournal:
        // Only the recorder keeps a journal; there is nothing to create here.
        return base::Error(base::ErrorKind::kUnsupported,
                           "the change journal of " + st.MountPoint + " is kept by quillon-recorder, which " +
                               (st.Reason.empty() ? std::string("does not keep it now") : "says: " + st.Reason));
      case FsctlReadUsnJournal: return read(in, out);
      default: return base::Error(base::ErrorKind::kIO, "Incorrect function.", errInvalidFunction);
    }
  }

  base::Result<std::unique_ptr<OpenedFile>> OpenByID(std::span<const uint8_t> descriptor) override {
    auto d = DecodeFileIDDescriptor(descriptor);
    if (!d.ok() || d->Size != FileIDDescriptorSize || d->FileIDType != FileIDTypeExtended) return invalid();
    const auto at = where_.find(d->Ino);
    auto path = at != where_.end() ? resolve(d->Ino, at->second) : base::Result<std::string>(notFound());
    // Records of an object itself may name no folder; a folder (and a file the kernel still keeps in memory)
    // is also found by its own handle.
    if (!path.ok()) path = resolveByHandle(d->Ino);
    if (!path.ok()) return path.error();
    return std::unique_ptr<OpenedFile>(new servedFile(std::move(path).value()));
  }

 private:
  // Where the journal last saw an object: the folder and name of its last record that had them.
  struct location {
    chjournal::Handle parent;
    std::string name;
  };

  // The served path of the object id last seen at loc: "/" and its path below the root, checked to be the
  // same object. kNotFound when it is not there any more, or lies outside the root.
  base::Result<std::string> resolve(const fs::Inode& id, const location& loc) {
    auto folder = chjournal::OpenHandle(mount_.get(), loc.parent, O_PATH | O_DIRECTORY);
    if (!folder.ok()) return notFound();
    auto there = chjournal::IdentityAt(folder->get(), loc.name);
    if (!there.ok() || !(*there == id)) return notFound();
    const std::string dir = pathOfFd(folder->get());
    if (dir.empty()) return notFound();
    return served(dir == "/" ? "/" + loc.name : dir + "/" + loc.name);
  }

  // "/" and the path of full below the root; kNotFound outside it.
  base::Result<std::string> served(const std::string& full) const {
    if (full == root_) return std::string("/");
    if (root_ == "/") return full;
    if (full.size() <= root_.size() || full.compare(0, root_.size(), root_) != 0 || full[root_.size()] != '/') {
      return notFound();
    }
    return full.substr(root_.size());
  }

  // The served path of the object id found by its own handle, checked to be the object at that path.
  base::Result<std::string> resolveByHandle(const fs::Inode& id) {
    const chjournal::State& st = reader_->Current();
    auto h = chjournal::HandleOf(id, st.HandleType, st.HandleSize);
    if (!h.ok()) return notFound();
    auto obj = chjournal::OpenHandle(mount_.get(), *h, O_PATH);
    if (!obj.ok()) return notFound();
    const std::string full = pathOfFd(obj->get());
    auto there = chjournal::IdentityOf(full);
    if (full.empty() || !there.ok() || !(*there == id)) return notFound();
    return served(full);
  }

  // Learns where each object named from `from` to the end of the journal (as it stood when it was opened)
  // was last seen, so that an object is found under its last name whichever of its records is served first.
  base::Error learn(uint64_t from) {
    const uint64_t end = reader_->Current().Next;
    std::vector<chjournal::Record> recs;
    while (from < end) {
      recs.clear();
      auto next = reader_->Read(from, kReadBytes, recs);
      if (!next.ok()) return next.error();
      for (chjournal::Record& r : recs) {
        if (r.Seq >= end) return {};
        if (r.Object.Empty() || r.Parent.Empty()) continue;
        where_[r.Object.Identity()] = location{r.Parent, std::move(r.Name)};
      }
      if (*next == from) break;
      from = *next;
    }
    return {};
  }

  base::Result<size_t> read(std::span<const uint8_t> in, std::span<uint8_t> out) {
    auto req = DecodeReadRequestV1(in);
    if (!req.ok() || in.size() != ReadRequestV1Size || req->MinMajorVersion != 3 || req->MaxMajorVersion != 3) {
      return invalid();
    }
    const chjournal::State& st = reader_->Current();
    if (!st.Live) {
      return base::Error(base::ErrorKind::kIO, "The volume change journal is not active: " + st.Reason, errJournalNotActive);
    }
    if (req->UsnJournalID != st.ID || req->StartUsn < 0 || static_cast<uint64_t>(req->StartUsn) < st.First) {
      return entryDeleted();
    }
    // Past the end of the journal as it was opened there is nothing to serve, and an empty batch would read
    // as the end: the records between the end and that position would go unreported.
    if (static_cast<uint64_t>(req->StartUsn) > st.Next) {
      return base::Error(base::ErrorKind::kInvalid,
                         "change journal " + st.Folder + ": sequence " + std::to_string(req->StartUsn) +
                             " is past its end " + std::to_string(st.Next),
                         errInvalidParameter);
    }
    if (out.size() < 8) return invalid();
    if (!learned_) {
      if (base::Error err = learn(static_cast<uint64_t>(req->StartUsn)); !err.ok()) return volumeError(err);
      learned_ = true;
    }

    // Records without an object are passed over; a batch ends when the next record does not fit, or with the
    // journal as it stood when it was opened. An empty batch means the end to the reader, so one is only
    // returned there.
    std::vector<uint8_t> b;
    AppendUsn(b, 0);
    uint64_t next = static_cast<uint64_t>(req->StartUsn);
    while (next < st.Next) {
      if (aheadAt_ == ahead_.size() || ahead_[aheadAt_].Seq != next) {
        if (base::Error err = readAhead(next); !err.ok()) return volumeError(err);
        if (ahead_.empty()) break;
      }
      const chjournal::Record& r = ahead_[aheadAt_];
      if (r.Seq >= st.Next) {
        next = r.Seq;
        break;
      }
      if (!r.Object.Empty()) {
        Record u;
        u.Ino = r.Object.Identity();
        if (!r.Parent.Empty()) u.ParentIno = r.Parent.Identity();
        u.Usn = static_cast<USN>(r.Seq);
        u.FileName = r.Name;
        auto bytes = EncodeRecord(3, u);
        if (!bytes.ok()) return bytes.error();
        if (b.size() + bytes->size() > out.size()) break;
        b.insert(b.end(), bytes->begin(), bytes->end());
      }
      aheadAt_++;
      next = aheadAt_ < ahead_.size() ? ahead_[aheadAt_].Seq : aheadEnd_;
    }
    std::vector<uint8_t> head;
    AppendUsn(head, static_cast<USN>(next));
    std::copy(head.begin(), head.end(), b.begin());
    std::copy(b.begin(), b.end(), out.begin());
    return b.size();
  }

  // Reads the records from sequence `from` on into ahead_: the reader's buffer is far smaller than one read
  // of the journal, so what a batch cannot take waits there for the next one.
  base::Error readAhead(uint64_t from) {
    ahead_.clear();
    aheadAt_ = 0;
    auto after = reader_->Read(from, kReadBytes, ahead_);
    if (!after.ok()) {
      ahead_.clear();
      return after.error();
    }
    aheadEnd_ = *after;
    return {};
  }

  std::unique_ptr<chjournal::Reader> reader_;
  chjournal::Fd mount_;
  const std::string root_;
  std::unordered_map<fs::Inode, location, fs::InodeHash> where_;
  bool learned_ = false;
  // Records read and not served yet: ahead_[aheadAt_...], after which the journal goes on at aheadEnd_.
  std::vector<chjournal::Record> ahead_;
  size_t aheadAt_ = 0;
  uint64_t aheadEnd_ = 0;
};

// Where the recorder keeps its journals: QUILLON_JOURNAL_ROOT when set, for a recorder started with another
// --journal-root.
std::string journalRoot() {
  const char* env = std::getenv("QUILLON_JOURNAL_ROOT");
  return env != nullptr && *env != '\0' ? std::string(env) : std::string(chjournal::DefaultRoot);
}

class journalDevice final : public Device {
 public:
  explicit journalDevice(std::string journalRoot) : journalRoot_(std::move(journalRoot)) {}

  // drive is the file set folder: the journal is that of its file system, and paths are served below it.
  base::Result<std::unique_ptr<Volume>> OpenVolume(const std::string& drive) override {
    char real[PATH_MAX];
    if (::realpath(drive.c_str(), real) == nullptr) {
      return base::FromErrno(errno, "open volume " + drive);
    }
    auto reader = chjournal::Reader::ForPath(journalRoot_, real);
    if (!reader.ok()) {
      if (reader.error().kind() == base::ErrorKind::kNotFound) {
        return base::Error(base::ErrorKind::kUnsupported,
                           "open volume " + drive + ": no change journal is kept of its file system under " +
                               journalRoot_ + " (quillon-recorder keeps one)");
      }
      return reader.error().Wrap("open volume " + drive);
    }
    const chjournal::State& st = (*reader)->Current();
    chjournal::Fd mount(::open(st.MountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!mount.valid()) return base::FromErrno(errno, "open volume " + drive + ": mount point " + st.MountPoint);
    // Finding files by their handles needs CAP_DAC_READ_SEARCH: without it every changed file would look gone.
    auto self = chjournal::HandleAt(mount.get(), "");
    if (!self.ok()) return self.error().Wrap("open volume " + drive);
    if (auto probe = chjournal::OpenHandle(mount.get(), *self, O_PATH); !probe.ok()) {
      return probe.error().Wrap("open volume " + drive + ": files cannot be found by their handles");
    }
    {
      std::lock_guard<std::mutex> lk(mu_);
      servedDir_ = real;
    }
    return std::unique_ptr<Volume>(new journalVolume(std::move(reader).value(), std::move(mount), real));
  }

  base::Result<winfs::FileInformation> FileInfo(const std::string& path) override {
    std::string dir;
    {
      std::lock_guard<std::mutex> lk(mu_);
      dir = servedDir_;
    }
    // The walk reads the entry's stat record with its security text itself; here only its kind counts.
    if (dir.empty() || dir == "/") return winfs::FileInformationOf(path);
    return winfs::FileInformationOf(path == "/" ? dir : dir + path);
  }

 private:
  const std::string journalRoot_;
  std::mutex mu_;
  // The folder the served paths are relative to, set when a volume is opened (file information is read
  // there). One scan opens one volume at a time.
  std::string servedDir_;  // guarded by mu_
};

}  // namespace

bool SystemIdentifiersAre128Bit() { return true; }

DevicePtr NewSystemDevice(fs::FileSystemPtr) { return std::make_shared<journalDevice>(journalRoot()); }

}  // namespace quillon::usn
