#include "pkg/scanner/chjournal/writer.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "pkg/scanner/chjournal/files_internal.h"

namespace quillon::chjournal {

using internal::lockName;
using internal::stateName;
using internal::stateTempName;
using internal::tailName;

namespace {

// Beyond this many buffered bytes, Append writes them out: the buffer stays small however long a batch is.
constexpr size_t flushAt = 1 << 20;
// A segment being made: its name until its header is written.
constexpr const char* newSuffix = ".new";
// The own-file set only grows by the recorder's own state writes and removals; past this it is reset.
constexpr size_t maxOwn = 4096;

base::Error mkdirs(const std::string& path) {
  if (path.empty()) return base::Error::Invalid("journal root: empty path");
  for (size_t i = 1; i <= path.size(); i++) {
    if (i < path.size() && path[i] != '/') continue;
    const std::string part = path.substr(0, i);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return base::FromErrno(errno, "create " + part);
  }
  return {};
}

std::vector<uint8_t> keyOf(const Handle& h) {
  std::vector<uint8_t> k(4 + h.Size);
  PutU32(k.data(), static_cast<uint32_t>(h.Type));
  std::memcpy(k.data() + 4, h.Bytes.data(), h.Size);
  return k;
}

base::Result<uint64_t> randomID() {
  for (;;) {
    uint64_t v = 0;
    const ssize_t n = ::getrandom(&v, sizeof v, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof v)) return base::FromErrno(n < 0 ? errno : EIO, "random journal identity");
    if (v != 0) return v;
  }
}

}  // namespace

base::Result<FileSystemInfo> DescribeFileSystem(const std::string& mountPoint) {
  Fd fd(::open(mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return base::FromErrno(errno, "open " + mountPoint);
  auto ids = internal::fileSystemOf(fd.get(), mountPoint);
  if (!ids.ok()) return ids.error();
  FileSystemInfo fsi;
  fsi.MountPoint = mountPoint;
  fsi.Dev = ids->dev;
  fsi.Fsid = ids->fsid;
  fsi.FsType = ids->type;
  auto h = HandleAt(fd.get(), "");
  if (!h.ok()) return h.error().Wrap(mountPoint);
  fsi.Root = *h;
  return fsi;
}

Writer::Writer(std::string folder, Fd dir, Fd lock, const FileSystemInfo& fsi, WriterOptions opts)
    : folder_(std::move(folder)), dir_(std::move(dir)), lock_(std::move(lock)), fsi_(fsi), opts_(opts) {}

Writer::~Writer() = default;

base::Result<std::unique_ptr<Writer>> Writer::Open(const std::string& root, const FileSystemInfo& fsi,
                                                   WriterOptions opts) {
  if (opts.MaxSize < MinMaxSize) {
    return base::Error::Invalid("journal size " + std::to_string(opts.MaxSize) + " is below the least, " +
                                std::to_string(MinMaxSize) + " bytes");
  }
  if (opts.SegmentSize == 0) opts.SegmentSize = opts.MaxSize / 8;
  opts.SegmentSize = std::clamp<uint64_t>(opts.SegmentSize, MinSegmentSize, opts.MaxSize);

  if (base::Error e = mkdirs(root); !e.ok()) return e;
  const std::string folder = root + (root.back() == '/' ? "" : "/") + FolderName(fsi.MountPoint);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return base::FromErrno(errno, "create " + folder);
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return base::FromErrno(errno, "open " + folder);
  Fd lock(::openat(dir.get(), lockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock.valid()) return base::FromErrno(errno, "open " + folder + "/" + lockName);
  struct flock fl = {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  if (::fcntl(lock.get(), F_OFD_SETLK, &fl) != 0) {
    const int e = errno;
    if (e == EAGAIN || e == EACCES) {
      return base::Error(base::ErrorKind::kExists,
                         "the journal " + folder + " is in use by another change recorder", e);
    }
    return base::FromErrno(e, "lock " + folder + "/" + lockName);
  }

  std::unique_ptr<Writer> w(new Writer(folder, std::move(dir), std::move(lock), fsi, opts));
  auto old = internal::readState(w->dir_.get());
  if (old.ok()) {
    w->previousEnd_ = old->Closed ? "the journal was closed cleanly" : "the journal was not closed cleanly";
    w->resumeAt_ = std::max(old->First, old->Next);
  } else if (old.error().IsNotFound()) {
    w->previousEnd_ = "no journal yet";
  } else {
    w->previousEnd_ = "the journal's state could not be read (" + old.error().message() + ")";
  }
  // Sequences keep growing across identities: past the end of every segment found, whatever the state said.
  auto segs = internal::listSegments(w->dir_.get());
  if (!segs.ok()) return segs.error();
  for (const auto& s : *segs) {
    struct stat st;
    if (::fstatat(w->dir_.get(), s.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        static_cast<uint64_t>(st.st_size) > SegmentHeaderSize) {
      w->resumeAt_ = std::max(w->resumeAt_, s.start + static_cast<uint64_t>(st.st_size) - SegmentHeaderSize);
    }
  }

  struct stat dst;
  if (::fstat(w->dir_.get(), &dst) != 0) return base::FromErrno(errno, "stat " + folder);
  w->watched_ = static_cast<uint64_t>(dst.st_dev) == fsi.Dev;
  if (w->watched_) {
    auto h = HandleAt(w->dir_.get(), "");
    if (!h.ok()) return h.error().Wrap(folder);
    w->dirHandle_ = *h;
  }
  return w;
}

void Writer::noteOwn(int dirfd, const std::string& name) {
  if (!watched_) return;
  if (own_.size() >= maxOwn) own_.clear();
  auto h = HandleAt(dirfd, name);
  // A file whose handle cannot be had gives no records to recognise; its folder's records still are.
  if (h.ok()) own_.insert(keyOf(*h));
}

base::Error Writer::removeFile(const std::string& name) {
  noteOwn(dir_.get(), name);
  if (::unlinkat(dir_.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
    return base::FromErrno(errno, "remove " + folder_ + "/" + name);
  }
  return {};
}

base::Error Writer::openSegment(uint64_t start) {
  // Made under another name and renamed once its header is written: a reader never meets a segment without one.
  const std::string name = SegmentName(id_, start);
  const std::string temp = name + newSuffix;
  Fd fd(::openat(dir_.get(), temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return base::FromErrno(errno, "create " + folder_ + "/" + temp);
  noteOwn(fd.get(), "");
  const std::vector<uint8_t> header = EncodeSegmentHeader({id_, start});
  if (base::Error e = internal::writeAll(fd.get(), header.data(), header.size(), folder_ + "/" + temp); !e.ok()) {
    return e;
  }
  if (::renameat2(dir_.get(), temp.c_str(), dir_.get(), name.c_str(), RENAME_NOREPLACE) != 0) {
    return base::FromErrno(errno, "rename " + folder_ + "/" + temp);
  }
  seg_ = std::move(fd);
  segments_.push_back({start, SegmentHeaderSize});
  return {};
}

base::Error Writer::writeState(bool closed) {
  StateFile s;
  s.ID = id_;
  s.First = first_;
  s.Next = next_;
  s.Closed = closed;
  s.Dev = fsi_.Dev;
  s.Fsid = fsi_.Fsid;
  s.FsType = fsi_.FsType;
  s.HandleType = fsi_.Root.Type;
  s.HandleSize = fsi_.Root.Size;
  s.RenewedNs = renewedNs_;
  s.MountPoint = fsi_.MountPoint;
  s.Reason = reason_;
  const std::vector<uint8_t> bytes = EncodeState(s);
  const std::string what = folder_ + "/" + stateTempName;
  Fd fd(::openat(dir_.get(), stateTempName, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return base::FromErrno(errno, "create " + what);
  noteOwn(fd.get(), "");
  if (base::Error e = internal::writeAll(fd.get(), bytes.data(), bytes.size(), what); !e.ok()) return e;
  if (::fsync(fd.get()) != 0) return base::FromErrno(errno, "sync " + what);
  // The state being replaced goes away with the rename: its handle is one of ours too.
  noteOwn(dir_.get(), stateName);
  if (::renameat(dir_.get(), stateTempName, dir_.get(), stateName) != 0) {
    return base::FromErrno(errno, "rename " + what);
  }
  if (::fsync(dir_.get()) != 0) return base::FromErrno(errno, "sync " + folder_);
  return {};
}

base::Error Writer::Renew(const std::string& reason) {
  // Records that were only buffered never reached a reader: their sequences are used again. After a failed
  // write, part of them may have reached the segment, so the sequences go on past them.
  if (usable_) next_ -= buf_.size();
  usable_ = false;
  buf_.clear();
  seg_ = Fd();
  segments_.clear();
  const uint64_t start = std::max(resumeAt_, next_);
  const uint64_t oldID = id_;
  do {
    auto id = randomID();
    if (!id.ok()) return id.error();
    id_ = *id;
  } while (id_ == oldID);
  first_ = next_ = start;
  noted_ = start;
  reason_ = reason;
  renewedNs_ = internal::nowNs();
  closed_ = false;

  // The new identity's first segment exists before the state names it, so a reader that finds the state
  // finds its segment; the old identity's segments go only after the state no longer names them. Unless there
  // is no room for the new ones: then the old ones, abandoned anyway, go first (a reader of the old identity
  // that misses a segment its state still names takes the journal for renewed).
  base::Error e = openSegment(start);
  if (!e.ok()) {
    if (base::Error re = removeOthers(); !re.ok()) return re;
    e = openSegment(start);
  }
  if (e.ok()) {
    e = writeState(false);
    if (!e.ok()) {
      if (base::Error re = removeOthers(); !re.ok()) return re;
      e = writeState(false);
    }
  }
  if (!e.ok()) return e;
  if (base::Error re = removeOthers(); !re.ok()) return re;
  resumeAt_ = 0;
  usable_ = true;
  return {};
}

base::Error Writer::removeOthers() {
  auto segs = internal::listSegments(dir_.get());
  if (!segs.ok()) return segs.error();
  for (const auto& s : *segs) {
    if (s.id == id_) continue;
    if (base::Error e = removeFile(s.name); !e.ok()) return e;
  }
  // Segments a recorder was making when it died, or could not finish.
  auto leftovers = internal::listNames(dir_.get(), newSuffix);
  if (!leftovers.ok()) return leftovers.error();
  for (const auto& name : *leftovers) {
    if (base::Error e = removeFile(name); !e.ok()) return e;
  }
  return {};
}

base::Error Writer::rollAndTrim() {
  if (base::Error e = openSegment(next_); !e.ok()) return e;
  // The new segment will grow to SegmentSize: room is made for it now, so the total never exceeds MaxSize.
  uint64_t total = opts_.SegmentSize;
  for (size_t i = 0; i + 1 < segments_.size(); i++) total += segments_[i].size;
  size_t drop = 0;
  while (total > opts_.MaxSize && drop + 1 < segments_.size()) {
    total -= segments_[drop].size;
    drop++;
  }
  if (drop > 0) first_ = segments_[drop].start;
  // The state first, so that no reader is sent to a segment that is gone; it also refreshes Next there.
  if (base::Error e = writeState(false); !e.ok()) return e;
  for (size_t i = 0; i < drop; i++) {
    if (base::Error e = removeFile(SegmentName(id_, segments_.front().start)); !e.ok()) return e;
    segments_.pop_front();
  }
  return {};
}

base::Error Writer::Append(const Record& r) {
  if (!usable_) {
    return base::Error::Closed(closed_ ? "the journal is closed" : "the journal has no identity: renew it");
  }
  const size_t size = EncodedSize(r);
  if (segments_.back().size + buf_.size() + size > opts_.SegmentSize &&
      segments_.back().size + buf_.size() > SegmentHeaderSize) {
    if (base::Error e = Flush(); !e.ok()) return e;
    if (base::Error e = rollAndTrim(); !e.ok()) {
      usable_ = false;
      return e;
    }
  }
  if (base::Error e = AppendRecord(buf_, r); !e.ok()) return e;
  next_ += size;
  if (buf_.size() >= flushAt) return Flush();
  return {};
}

base::Error Writer::Flush() {
  if (buf_.empty()) return {};
  if (!usable_) return base::Error::Closed("the journal has no identity: renew it");
  base::Error e = internal::writeAll(seg_.get(), buf_.data(), buf_.size(), folder_ + " segment");
  if (!e.ok()) {
    usable_ = false;
    return e;
  }
  segments_.back().size += buf_.size();
  buf_.clear();
  noteTail();
  return {};
}

void Writer::noteTail() {
  if (next_ - noted_ < TailNoteEvery) return;
  // Tried once per TailNoteEvery bytes, whatever comes of it: a note that fails costs readers a longer read,
  // and nothing else.
  noted_ = next_;
  if (!tail_.valid()) {
    // Truncated once, so that whatever an earlier recorder left there is not taken for part of a note.
    tail_ = Fd(::openat(dir_.get(), tailName, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!tail_.valid()) return;
    noteOwn(tail_.get(), "");
  }
  // Overwritten in place: a reader that meets a note half written finds its checksum wrong and reads the
  // newest segment from its start, as it does without a note.
  const std::vector<uint8_t> note = EncodeTailNote({id_, next_});
  const ssize_t n = ::pwrite(tail_.get(), note.data(), note.size(), 0);
  (void)n;  // deliberately ignored: see above
}

base::Error Writer::Close() {
  if (closed_) return {};
  if (!usable_) return base::Error::Closed("the journal has no identity to close");
  if (base::Error e = Flush(); !e.ok()) return e;
  closed_ = true;
  usable_ = false;
  return writeState(true);
}

bool Writer::IsOwnRecord(const Record& r) {
  if (!watched_) return false;
  if (!r.Parent.Empty() && r.Parent == dirHandle_) return true;
  if (r.Object.Empty()) return false;
  auto it = own_.find(keyOf(r.Object));
  if (it == own_.end()) return false;
  if ((r.Mask & kSelfDeleted) != 0) own_.erase(it);
  return true;
}

}  // namespace quillon::chjournal
