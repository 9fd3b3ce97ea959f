#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "pkg/scanner/chjournal/chjournal.h"
#include "pkg/scanner/chjournal/files_internal.h"
#include "pkg/scanner/chjournal/format.h"

namespace quillon::chjournal {

namespace {

// The codes that tell Read's errors of position apart: no system uses negative ones. The two continuity
// errors have the kind kNotFound, a position inside a record kInvalid.
constexpr int64_t trimmedCode = -2001;
constexpr int64_t renewedCode = -2002;
constexpr int64_t notRecordStartCode = -2003;

// A record's length is a multiple of this, so every record of a segment starts on this grid from its start.
constexpr uint64_t recordAlign = 8;

// Bytes read from a segment at once: enough for the longest record, so a record never spans two reads
// without the second holding all of it.
constexpr size_t minChunk = 64 << 10;
constexpr size_t maxChunk = 4 << 20;
static_assert(minChunk >= MaxRecordSize);

base::Error damaged(const std::string& folder, const std::string& what) {
  return base::Error::Invalid("change journal " + folder + " is damaged: " + what);
}

// Reads up to size bytes at offset; fewer only at the end of the file. What it read is added to counted.
base::Result<size_t> preadAll(int fd, uint8_t* buf, size_t size, uint64_t offset, uint64_t& counted) {
  size_t have = 0;
  while (have < size) {
    const ssize_t n = ::pread(fd, buf + have, size - have, static_cast<off_t>(offset + have));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::FromErrno(errno, "read journal segment");
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
    counted += static_cast<uint64_t>(n);
  }
  return have;
}

// Whether a record of the segment in fd (first sequence segStart, records up to sequence end) starts exactly
// at sequence at, segStart <= at < end: the segment's records are walked from its start, which always is
// one. Asked only once the bytes at `at` did not read as a record, so a position inside a record can be told
// from a damaged one. Errors: damage met before `at` (the walk cannot pass it, and that segment is damaged
// whatever the position), the system's error of a read.
base::Result<bool> recordStartsAt(int fd, uint64_t segStart, uint64_t end, uint64_t at, const std::string& folder,
                                  const std::string& segName, uint64_t& counted) {
  if ((at - segStart) % recordAlign != 0) return false;
  uint64_t pos = segStart;
  std::vector<uint8_t> chunk;
  while (pos < at) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(end - pos, maxChunk));
    chunk.resize(want);
    auto n = preadAll(fd, chunk.data(), want, SegmentHeaderSize + (pos - segStart), counted);
    if (!n.ok()) return n.error();
    // Records are taken up to `at` only; what they say is not kept, only where they end.
    const Scan s = ScanRecords(std::span<const uint8_t>(chunk.data(), *n), pos, at - pos, nullptr);
    pos += s.Used;
    if (pos >= at) break;
    if (s.End == Framing::kDamaged) {
      return damaged(folder, segName + " at sequence " + std::to_string(pos) + ": " + s.Problem);
    }
    // The record at pos runs past what the file holds (a chunk always covers the longest record), so over
    // `at` too.
    if (s.Used == 0) return false;
  }
  return pos == at;
}

}  // namespace

std::optional<ReadError> ReadErrorOf(const base::Error& err) {
  if (err.IsNotFound()) {
    if (err.code() == trimmedCode) return ReadError::kTrimmed;
    if (err.code() == renewedCode) return ReadError::kRenewed;
  } else if (err.kind() == base::ErrorKind::kInvalid && err.code() == notRecordStartCode) {
    return ReadError::kNotRecordStart;
  }
  return std::nullopt;
}

struct Reader::Segment {
  std::string name;
  uint64_t start = 0;
};

Reader::Reader(Fd folder, State state) : folder_(std::move(folder)), state_(std::move(state)) {}
Reader::~Reader() = default;

base::Result<std::unique_ptr<Reader>> Reader::ForFolder(const std::string& folder) {
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return base::FromErrno(errno, "open change journal " + folder);
  auto sf = internal::readState(dir.get());
  if (!sf.ok()) {
    if (sf.error().IsNotFound()) return base::Error::NotFound("no change journal in " + folder);
    return sf.error().Wrap(folder);
  }
  auto held = internal::lockHeld(dir.get());
  if (!held.ok()) return held.error().Wrap(folder);

  State st;
  st.ID = sf->ID;
  st.First = sf->First;
  st.Next = sf->First;
  st.MountPoint = sf->MountPoint;
  st.Dev = sf->Dev;
  st.Fsid = sf->Fsid;
  st.FsType = sf->FsType;
  st.HandleType = sf->HandleType;
  st.HandleSize = sf->HandleSize;
  st.Renewal = sf->Reason;
  st.RenewedNs = sf->RenewedNs;
  st.Folder = folder;
  st.Live = *held && !sf->Closed;
  if (!*held) {
    st.Reason = sf->Closed ? "the change recorder is not running"
                           : "the change recorder is not running (the journal was not closed cleanly)";
  } else if (sf->Closed) {
    st.Reason = "the change recorder is stopping";
  }

  std::unique_ptr<Reader> r(new Reader(std::move(dir), st));
  // Next: the end of the whole records, found by reading on from a record start. The writer's tail note
  // names one close to the end; without a note that the segments bear out, the newest segment's start.
  auto segs = r->segments();
  if (!segs.ok()) return segs.error();
  if (!segs->empty()) {
    const uint64_t segStart = std::max(segs->back().start, st.First);
    std::optional<uint64_t> end;
    if (const std::optional<uint64_t> noted = r->tailNote(); noted && *noted > segStart) {
      // A note the segments do not bear out (one noted before a crash cut the segment short, say) is passed
      // over: the read from the segment's start finds the end, or says what is wrong.
      if (auto e = r->endFrom(*noted); e.ok()) end = *e;
    }
    if (!end) {
      auto e = r->endFrom(segStart);
      if (!e.ok()) return e.error();
      end = *e;
    }
    r->state_.Next = *end;
  }
  return r;
}

std::optional<uint64_t> Reader::tailNote() const {
  // No note, or one that is unreadable, torn, or of another identity (an earlier recorder's, or one of this
  // journal's before a renewal): nothing is known beyond the segments.
  auto bytes = internal::readFile(folder_.get(), internal::tailName, TailNoteSize);
  if (!bytes.ok()) return std::nullopt;
  auto note = DecodeTailNote(*bytes);
  if (!note.ok() || note->ID != state_.ID || note->Seq < state_.First) return std::nullopt;
  return note->Seq;
}

base::Result<uint64_t> Reader::endFrom(uint64_t from) {
  for (;;) {
    // Reading in large steps; records are not kept, only the position counts. Every from here is a known
    // record start: the caller's, or where a read ended.
    auto next = read(from, maxChunk, nullptr, true);
    if (!next.ok()) {
      // A journal renewed or trimmed meanwhile is described as it was: its reader's reads will say so.
      const std::optional<ReadError> why = ReadErrorOf(next.error());
      if (why == ReadError::kTrimmed || why == ReadError::kRenewed) return from;
      return next.error();
    }
    if (*next == from) return from;
    from = *next;
  }
}

base::Result<std::unique_ptr<Reader>> Reader::ForPath(const std::string& root, const std::string& path) {
  // The file system path lies on (followed to the end, as stat does).
  Fd at(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (!at.valid()) return base::FromErrno(errno, "stat " + path);
  auto want = internal::fileSystemOf(at.get(), path);
  if (!want.ok()) return want.error();
  Fd rootFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!rootFd.valid()) {
    if (errno == ENOENT) {
      return base::Error::NotFound("no change journal for the file system of " + path + ": " + root +
                                   " does not exist (is quillon-recorder running for it?)");
    }
    return base::FromErrno(errno, "open change journal root " + root);
  }
  auto listed = internal::listEntries(rootFd.get(), "change journal root " + root,
                                      [](std::string_view, unsigned char type) {
                                        return type == DT_DIR || type == DT_UNKNOWN;
                                      });
  if (!listed.ok()) return listed.error();
  std::vector<std::string> folders = std::move(listed).value();
  std::sort(folders.begin(), folders.end());

  // Among the journals of that file system (a bind mount or an older mount point may have left one too),
  // the one being kept, else the one renewed last.
  std::string best;
  bool bestLive = false;
  int64_t bestRenewed = 0;
  for (const auto& name : folders) {
    Fd dir(::openat(rootFd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid()) continue;
    auto sf = internal::readState(dir.get());
    if (!sf.ok() || sf->Dev != want->dev || sf->Fsid != want->fsid) continue;
    auto held = internal::lockHeld(dir.get());
    const bool live = held.ok() && *held && !sf->Closed;
    if (best.empty() || (live && !bestLive) || (live == bestLive && sf->RenewedNs > bestRenewed)) {
      best = name;
      bestLive = live;
      bestRenewed = sf->RenewedNs;
    }
  }
  if (best.empty()) {
    return base::Error::NotFound("no change journal for the file system of " + path + " in " + root +
                                 " (is quillon-recorder running for it?)");
  }
  return ForFolder(root + (root.back() == '/' ? "" : "/") + best);
}

base::Error Reader::stillCurrent(uint64_t from) const {
  auto sf = internal::readState(folder_.get());
  if (!sf.ok()) return sf.error().Wrap(state_.Folder);
  if (sf->ID != state_.ID) {
    return base::Error(base::ErrorKind::kNotFound,
                       "the change journal of " + state_.MountPoint + " was renewed since it was opened (" +
                           sf->Reason + ")",
                       renewedCode);
  }
  if (from < sf->First) {
    return base::Error(base::ErrorKind::kNotFound,
                       "the change journal of " + state_.MountPoint + " no longer reaches back to sequence " +
                           std::to_string(from) + " (its first is " + std::to_string(sf->First) + ")",
                       trimmedCode);
  }
  return {};
}

base::Result<std::vector<Reader::Segment>> Reader::segments() const {
  auto all = internal::listSegments(folder_.get());
  if (!all.ok()) return all.error().Wrap(state_.Folder);
  std::vector<Segment> out;
  for (const auto& s : *all) {
    if (s.id == state_.ID) out.push_back({s.name, s.start});
  }
  return out;
}

base::Result<uint64_t> Reader::Read(uint64_t from, size_t maxBytes, std::vector<Record>& out) {
  return read(from, maxBytes, &out, false);
}

base::Result<uint64_t> Reader::read(uint64_t from, size_t maxBytes, std::vector<Record>* out, bool knownStart) {
  if (base::Error e = stillCurrent(from); !e.ok()) return e;
  auto segs = segments();
  if (!segs.ok()) return segs.error();
  // The writer makes an identity's first segment before its state names it, and never removes its newest:
  // no segment, or none that reaches back to from, means the journal moved on since the state was read.
  size_t i = segs->size();
  while (i > 0 && (*segs)[i - 1].start > from) i--;
  if (i == 0) {
    if (base::Error e = stillCurrent(from); !e.ok()) return e;
    return damaged(state_.Folder, "no segment holds sequence " + std::to_string(from));
  }
  i--;

  uint64_t pos = from;
  size_t taken = 0;
  std::vector<uint8_t> chunk;
  for (; i < segs->size(); i++) {
    const Segment& seg = (*segs)[i];
    const bool last = i + 1 == segs->size();
    if (pos != from && seg.start != pos) {
      return damaged(state_.Folder, "segment " + seg.name + " does not start where the one before it ends");
    }
    Fd fd(::openat(folder_.get(), seg.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
      const int e = errno;
      if (e == ENOENT) {
        // Trimmed or renewed since it was listed; a writer trims only after raising First in the state, so a
        // segment gone while the state still reaches back to it is one of a renewal under way.
        if (base::Error se = stillCurrent(pos); !se.ok()) return se;
        return base::Error(base::ErrorKind::kNotFound,
                           "the change journal of " + state_.MountPoint + " is being renewed (" + seg.name +
                               " is gone)",
                           renewedCode);
      }
      return base::FromErrno(e, "open " + state_.Folder + "/" + seg.name);
    }
    uint8_t header[SegmentHeaderSize];
    auto got = preadAll(fd.get(), header, sizeof header, 0, bytesRead_);
    if (!got.ok()) return got.error();
    auto h = DecodeSegmentHeader(std::span<const uint8_t>(header, *got));
    if (!h.ok()) return damaged(state_.Folder, seg.name + ": " + h.error().message());
    if (h->ID != state_.ID || h->Start != seg.start) {
      return damaged(state_.Folder, seg.name + ": its header names another segment");
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return base::FromErrno(errno, "stat " + state_.Folder + "/" + seg.name);
    const uint64_t end = seg.start + static_cast<uint64_t>(st.st_size) - SegmentHeaderSize;
    if (pos > end) {
      if (last) {
        return base::Error::Invalid("change journal " + state_.Folder + ": sequence " + std::to_string(pos) +
                                    " is past its end " + std::to_string(end));
      }
      return damaged(state_.Folder, "no segment holds sequence " + std::to_string(pos));
    }
    while (pos < end) {
      if (taken > 0 && taken >= maxBytes) return pos;
      const size_t budget = taken < maxBytes ? maxBytes - taken : 1;
      const size_t want = static_cast<size_t>(std::min<uint64_t>(end - pos, std::clamp(budget, minChunk, maxChunk)));
      chunk.resize(want);
      auto n = preadAll(fd.get(), chunk.data(), want, SegmentHeaderSize + (pos - seg.start), bytesRead_);
      if (!n.ok()) return n.error();
      const Scan s = ScanRecords(std::span<const uint8_t>(chunk.data(), *n), pos, budget, out);
      if (s.Used == 0 && pos == from && !knownStart) {
        // The bytes at the caller's position do not read as a whole record. A position inside a record looks
        // just like damage or a torn tail at a record's start, and only the records before it tell which:
        // without asking, a sound journal would be called damaged, or a tail that seems torn would end the
        // journal early without a word.
        auto starts = recordStartsAt(fd.get(), seg.start, end, from, state_.Folder, seg.name, bytesRead_);
        if (!starts.ok()) return starts.error();
        if (!*starts) {
          return base::Error(base::ErrorKind::kInvalid,
                             "change journal " + state_.Folder + ": sequence " + std::to_string(from) +
                                 " is not the start of a record",
                             notRecordStartCode);
        }
      }
      pos += s.Used;
      taken += s.Used;
      if (s.End == Framing::kDamaged) {
        return damaged(state_.Folder, seg.name + " at sequence " + std::to_string(pos) + ": " + s.Problem);
      }
      if (s.End == Framing::kRecord) return pos;
      if (s.Used == 0) {
        // The record at pos is not whole in what the file holds (a read always covers the longest record):
        // the writer has not finished it, or it was torn. Either way the journal ends here for now; inside a
        // segment that has a successor it can only be damage.
        if (*n < want || pos + *n >= end) {
          if (last) return pos;
          return damaged(state_.Folder, seg.name + " ends in a torn record at sequence " + std::to_string(pos));
        }
        return damaged(state_.Folder, seg.name + " at sequence " + std::to_string(pos) + ": unreadable record");
      }
    }
  }
  return pos;
}

}  // namespace quillon::chjournal
