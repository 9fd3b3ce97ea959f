/*
 * Walks the bytes of one fanotify read event by event, and within an event record by record,
 * checking each length against what is left before using it. ParseEvents sorts the identifier
 * records by kind, readFid decodes them, and bitsOf translates the kernel's mask; the results are
 * appended as journal records. Malformed bytes end the call with an error, while an overflow or an
 * oversized identity is noted in the Batch and the walk goes on. No state outlives a call.
 */
#include "recorder/events.h"

#include <sys/fanotify.h>

#include <cstring>

namespace quillon::recorder {

namespace {

using chjournal::Handle;
using chjournal::Record;

constexpr size_t metadataSize = sizeof(struct fanotify_event_metadata);
constexpr size_t infoHeaderSize = sizeof(struct fanotify_event_info_header);
// An identifier record: the header, the file system's fsid, then struct file_handle (size, type, bytes).
constexpr size_t fidFixedSize = infoHeaderSize + sizeof(__kernel_fsid_t) + 8;

// Copies instead of casting the pointer, because a position in the buffer need not be aligned for
// T. T must be trivially copyable.
template <typename T>
T load(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// One identifier record of an event, as far as it was present.
struct fid {
  bool present = false;
  bool tooLong = false;
  Handle handle;
  std::string name;
  bool hasName = false;
};

// Reads the identifier record at p (len bytes, the header's length). Error text when it does not fit.
std::string readFid(const uint8_t* p, size_t len, bool named, fid& out) {
  if (len < fidFixedSize) return "identifier record too short";
  const uint32_t bytes = load<uint32_t>(p + infoHeaderSize + sizeof(__kernel_fsid_t));
  const int32_t type = load<int32_t>(p + infoHeaderSize + sizeof(__kernel_fsid_t) + 4);
  // The fixed part is 20 bytes, so a record of 32 leaves 12 for the handle and a claimed 13 is
  // refused. Subtracting from len, already checked above, avoids the wrap that adding to a huge
  // claimed size could cause.
  if (bytes > len - fidFixedSize) return "file handle runs past its record";
  out.present = true;
  // A handle of no bytes identifies nothing, so it is treated like an oversized one: the record is
  // well formed but the event cannot be journaled.
  if (bytes > chjournal::MaxHandleSize || bytes == 0) {
    out.tooLong = true;
  } else {
    out.handle.Type = type;
    out.handle.Size = static_cast<uint8_t>(bytes);
    std::memcpy(out.handle.Bytes.data(), p + fidFixedSize, bytes);
  }
  if (named) {
    const char* name = reinterpret_cast<const char*>(p + fidFixedSize + bytes);
    const size_t room = len - fidFixedSize - bytes;
    // The record may be padded after the name, so the NUL ends it, not the record's length:
    // "a.txt" in a room of 8 gives 5. Reaching room means that there was no NUL.
    const size_t n = strnlen(name, room);
    if (n == room) return "name without its terminating NUL";
    out.name.assign(name, n);
    out.hasName = true;
    if (n > chjournal::MaxNameSize) out.tooLong = true;
  }
  return "";
}

// One event may carry several changes, so the bits add up. FAN_RENAME has no bit here because
// ParseEvents splits it into its two places.
uint32_t bitsOf(uint64_t mask) {
  uint32_t bits = 0;
  if (mask & FAN_CREATE) bits |= chjournal::kCreated;
  if (mask & FAN_DELETE) bits |= chjournal::kDeleted;
  if (mask & (FAN_MODIFY | FAN_CLOSE_WRITE)) bits |= chjournal::kModified;
  if (mask & FAN_ATTRIB) bits |= chjournal::kAttributes;
  if (mask & FAN_MOVED_FROM) bits |= chjournal::kRenamedFrom;
  if (mask & FAN_MOVED_TO) bits |= chjournal::kRenamedTo;
  if (mask & FAN_DELETE_SELF) bits |= chjournal::kSelfDeleted;
  if (mask & FAN_MOVE_SELF) bits |= chjournal::kSelfMoved;
  if (mask & FAN_ONDIR) bits |= chjournal::kFolder;
  return bits;
}

}  // namespace

// Narrower than what the parser understands: bitsOf also translates bits that are not requested
// here, such as FAN_CLOSE_WRITE.
uint64_t EventMask() {
  return FAN_CREATE | FAN_DELETE | FAN_RENAME | FAN_MODIFY | FAN_ATTRIB | FAN_ONDIR;
}

base::Result<Batch> ParseEvents(std::span<const uint8_t> buf, int64_t timeNs, std::vector<Record>& out) {
  Batch b;
  // out may already hold records of earlier reads; AfterLoss is counted from here.
  const size_t base = out.size();
  size_t at = 0;
  while (at < buf.size()) {
    const size_t left = buf.size() - at;
    if (left < metadataSize) return base::Error::Invalid("fanotify event cut short");
    const uint8_t* ev = buf.data() + at;
    const auto m = load<struct fanotify_event_metadata>(ev);
    if (m.vers != FANOTIFY_METADATA_VERSION) {
      return base::Error::Invalid("fanotify event of version " + std::to_string(m.vers) + ", not " +
                                  std::to_string(FANOTIFY_METADATA_VERSION));
    }
    // These checks also guarantee progress: event_len is at least metadataSize, so the walk cannot
    // stand still on a zero length.
    if (m.metadata_len < metadataSize || m.event_len < m.metadata_len || m.event_len > left) {
      return base::Error::Invalid("fanotify event lengths do not fit");
    }
    // Advanced before the event is examined, so that each continue below moves on to the next one.
    at += m.event_len;

    if (m.mask & FAN_Q_OVERFLOW) {
      b.Lost = true;
      // A later loss overwrites an earlier one, so this marks the records after the last loss. If
      // two records were appended before it, the value is 2.
      b.AfterLoss = out.size() - base;
      b.LossReason = "the kernel's event queue overflowed";
      continue;
    }
    fid object, parent, dir, oldPlace, newPlace;
    bool tooLong = false;
    // Starts at the length that the event states, not at metadataSize, so a longer header is
    // stepped over correctly.
    for (size_t i = m.metadata_len; i < m.event_len;) {
      if (m.event_len - i < infoHeaderSize) return base::Error::Invalid("fanotify information record cut short");
      const auto h = load<struct fanotify_event_info_header>(ev + i);
      if (h.len < infoHeaderSize || h.len > m.event_len - i) {
        return base::Error::Invalid("fanotify information record lengths do not fit");
      }
      fid* into = nullptr;
      bool named = false;
      switch (h.info_type) {
        case FAN_EVENT_INFO_TYPE_FID: into = &object; break;
        case FAN_EVENT_INFO_TYPE_DFID: into = &dir; break;
        case FAN_EVENT_INFO_TYPE_DFID_NAME: into = &parent; named = true; break;
        case FAN_EVENT_INFO_TYPE_OLD_DFID_NAME: into = &oldPlace; named = true; break;
        case FAN_EVENT_INFO_TYPE_NEW_DFID_NAME: into = &newPlace; named = true; break;
        default: break;  // process ids, error records: nothing to journal
      }
      if (into != nullptr) {
        const std::string problem = readFid(ev + i, h.len, named, *into);
        if (!problem.empty()) return base::Error::Invalid("fanotify " + problem);
        tooLong = tooLong || into->tooLong;
      }
      i += h.len;
    }
    // Decided only after all records of the event were checked, so malformed bytes still win over
    // a mere loss.
    if (tooLong) {
      b.Lost = true;
      b.AfterLoss = out.size() - base;
      b.LossReason = "an event named a file by a handle longer than " + std::to_string(chjournal::MaxHandleSize) +
                     " bytes or a name longer than " + std::to_string(chjournal::MaxNameSize);
      continue;
    }

    const uint32_t folder = (m.mask & FAN_ONDIR) ? static_cast<uint32_t>(chjournal::kFolder) : 0u;
    if (m.mask & FAN_RENAME) {
      // The old place goes first, so a reader meets the departure before the arrival. A place that
      // was not reported is skipped, leaving a single record.
      for (const auto* place : {&oldPlace, &newPlace}) {
        if (!place->present) continue;
        Record r;
        r.Mask = (place == &oldPlace ? chjournal::kRenamedFrom : chjournal::kRenamedTo) | folder;
        r.TimeNs = timeNs;
        r.Object = object.handle;
        r.Parent = place->handle;
        r.Name = place->name;
        out.push_back(std::move(r));
      }
      // An event may combine a rename with other changes. FAN_RENAME with FAN_ONDIR ends here, as
      // the folder bit alone is no change; with FAN_ATTRIB as well, a further record follows for
      // the attributes.
      if ((bitsOf(m.mask) & ~chjournal::kFolder) == 0) continue;
    }
    Record r;
    r.Mask = bitsOf(m.mask);
    r.TimeNs = timeNs;
    r.Object = object.handle;
    // The name "." means that the folder itself changed, so its handle must not be taken for that
    // of a parent.
    if (parent.present && parent.name != ".") {
      r.Parent = parent.handle;
      r.Name = parent.name;
    } else if (!object.present && (parent.present || dir.present)) {
      // An event of a folder about itself names the folder as its own "." entry.
      r.Object = parent.present ? parent.handle : dir.handle;
    }
    // Dropped only if it has neither a known change nor an identity; an event with a handle is
    // kept even when its mask translates to 0.
    if (r.Mask == 0 && r.Object.Empty() && r.Parent.Empty()) continue;
    out.push_back(std::move(r));
  }
  return b;
}

}  // namespace quillon::recorder
