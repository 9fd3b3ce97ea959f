// Event buffers built as the kernel lays them out: what records they give, and malformed buffers refused.
#include "recorder/events.h"

#include <sys/fanotify.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace quillon::recorder {
namespace {

using chjournal::Handle;
using chjournal::Record;

// The bytes count up from tag, so handle(0x10) holds 0x10 to 0x1b. The tests take tags 0x10 apart,
// which keeps their handles different in every byte. The loop also stops at MaxHandleSize, so a
// larger size would set Size without writing past Bytes.
Handle handle(uint8_t tag, uint8_t size = 12) {
  Handle h;
  h.Type = 1;
  h.Size = size;
  for (uint8_t i = 0; i < size && i < chjournal::MaxHandleSize; i++) h.Bytes[i] = static_cast<uint8_t>(tag + i);
  return h;
}

// One information record: header, fsid, struct file_handle, the name with its NUL, padded to 4 bytes.
struct Info {
  uint8_t type;
  Handle h;
  std::string name;
  uint32_t size = 0;  // the handle's size as written; 0: h.Size
};

// Lays one event out in memory: the metadata first, then the information records in the order
// given, since the metadata's length can be filled in once the records are built. An empty infos
// gives bare metadata, as the queue overflow case uses.
std::vector<uint8_t> event(uint64_t mask, const std::vector<Info>& infos) {
  std::vector<uint8_t> body;
  for (const Info& in : infos) {
    // A size given in the Info wins over the handle's own, which lets a test write a handle longer
    // than Handle can hold.
    const uint32_t size = in.size ? in.size : in.h.Size;
    // These three types carry a name behind the handle. For the others in.name is ignored and not
    // even a NUL is written.
    const bool named = in.type == FAN_EVENT_INFO_TYPE_DFID_NAME || in.type == FAN_EVENT_INFO_TYPE_OLD_DFID_NAME ||
                       in.type == FAN_EVENT_INFO_TYPE_NEW_DFID_NAME;
    // Header 4, fsid 8, handle size and type 8, then the handle bytes, the name and its NUL. A
    // 12-byte handle with the name "f" takes 4 + 8 + 8 + 12 + 2 = 34 bytes, which the next line
    // rounds up to 36.
    size_t len = 4 + 8 + 8 + size + (named ? in.name.size() + 1 : 0);
    len = (len + 3) / 4 * 4;
    // The zero fill supplies what is not written below: the fsid, the name's NUL and the padding.
    std::vector<uint8_t> rec(len, 0);
    rec[0] = in.type;
    // The record's length includes its padding, so the next record starts exactly where this one
    // says it ends.
    const uint16_t l16 = static_cast<uint16_t>(len);
    std::memcpy(&rec[2], &l16, 2);
    // The file handle begins at offset 12, behind header and fsid: its size at 12, its type at 16,
    // its bytes from 20.
    std::memcpy(&rec[12], &size, 4);
    std::memcpy(&rec[16], &in.h.Type, 4);
    // Past MaxHandleSize there is nothing to copy from in.h.Bytes, so a handle written as 20 bytes
    // ends in filler.
    for (uint32_t i = 0; i < size; i++) rec[20 + i] = i < chjournal::MaxHandleSize ? in.h.Bytes[i] : 0xee;
    if (named) std::memcpy(&rec[20 + size], in.name.data(), in.name.size());
    body.insert(body.end(), rec.begin(), rec.end());
  }
  fanotify_event_metadata m = {};
  // The length spans the metadata and all its records. A reader steps from event to event by it,
  // which is what makes joining events with concat work.
  m.event_len = static_cast<uint32_t>(sizeof m + body.size());
  m.vers = FANOTIFY_METADATA_VERSION;
  m.metadata_len = sizeof m;
  m.mask = mask;
  m.fd = FAN_NOFD;
  m.pid = 1234;
  std::vector<uint8_t> out(sizeof m);
  std::memcpy(out.data(), &m, sizeof m);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Joins events back to back, as one read returns several.
std::vector<uint8_t> concat(const std::vector<std::vector<uint8_t>>& parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Builds a wanted record. TimeNs is 77 because EventsBecomeRecords passes 77 to ParseEvents and
// compares whole records, so the two numbers must change together.
Record rec(uint32_t mask, Handle object, Handle parent, std::string name) {
  Record r;
  r.Mask = mask;
  r.TimeNs = 77;
  r.Object = object;
  r.Parent = parent;
  r.Name = std::move(name);
  return r;
}

TEST(RecorderEvents, EventsBecomeRecords) {
  const Handle dir = handle(0x10), file = handle(0x20), other = handle(0x30);
  struct Case {
    const char* what;
    std::vector<uint8_t> buf;
    std::vector<Record> want;
  };
  // An event normally gives one record, with the FID handle as object and the directory's handle
  // as parent. A rename gives two records for the same object, old place before new. Where a
  // folder is reported by its own identifier or as ".", its handle becomes the object, and parent
  // and name stay empty.
  const Case cases[] = {
      {"a file created and written (merged)",
       event(FAN_CREATE | FAN_MODIFY | FAN_ATTRIB,
             {{FAN_EVENT_INFO_TYPE_DFID_NAME, dir, "f"}, {FAN_EVENT_INFO_TYPE_FID, file, ""}}),
       {rec(chjournal::kCreated | chjournal::kModified | chjournal::kAttributes, file, dir, "f")}},
      {"a folder deleted",
       event(FAN_DELETE | FAN_ONDIR, {{FAN_EVENT_INFO_TYPE_DFID_NAME, dir, "sub"}, {FAN_EVENT_INFO_TYPE_FID, other, ""}}),
       {rec(chjournal::kDeleted | chjournal::kFolder, other, dir, "sub")}},
      {"a rename gives its old and new place",
       event(FAN_RENAME, {{FAN_EVENT_INFO_TYPE_OLD_DFID_NAME, dir, "old"},
                          {FAN_EVENT_INFO_TYPE_NEW_DFID_NAME, other, "new"},
                          {FAN_EVENT_INFO_TYPE_FID, file, ""}}),
       {rec(chjournal::kRenamedFrom, file, dir, "old"), rec(chjournal::kRenamedTo, file, other, "new")}},
      {"a folder renamed",
       event(FAN_RENAME | FAN_ONDIR, {{FAN_EVENT_INFO_TYPE_OLD_DFID_NAME, dir, "a"},
                                      {FAN_EVENT_INFO_TYPE_NEW_DFID_NAME, dir, "b"},
                                      {FAN_EVENT_INFO_TYPE_FID, other, ""}}),
       {rec(chjournal::kRenamedFrom | chjournal::kFolder, other, dir, "a"),
        rec(chjournal::kRenamedTo | chjournal::kFolder, other, dir, "b")}},
      {"a file gone, reported on itself",
       event(FAN_DELETE_SELF | FAN_MOVE_SELF | FAN_ATTRIB, {{FAN_EVENT_INFO_TYPE_FID, file, ""}}),
       {rec(chjournal::kSelfDeleted | chjournal::kSelfMoved | chjournal::kAttributes, file, Handle(), "")}},
      {"a folder gone, reported as its own \".\"",
       event(FAN_DELETE_SELF | FAN_ONDIR, {{FAN_EVENT_INFO_TYPE_DFID_NAME, dir, "."}}),
       {rec(chjournal::kSelfDeleted | chjournal::kFolder, dir, Handle(), "")}},
      {"a folder's attributes, by its own identifier",
       event(FAN_ATTRIB | FAN_ONDIR, {{FAN_EVENT_INFO_TYPE_DFID, dir, ""}}),
       {rec(chjournal::kAttributes | chjournal::kFolder, dir, Handle(), "")}},
      {"unknown information records are passed over",
       event(FAN_MODIFY, {{FAN_EVENT_INFO_TYPE_PIDFD, Handle(), ""}, {FAN_EVENT_INFO_TYPE_DFID_NAME, dir, "f"},
                          {FAN_EVENT_INFO_TYPE_FID, file, ""}}),
       {rec(chjournal::kModified, file, dir, "f")}},
      {"names are bytes",
       event(FAN_CREATE, {{FAN_EVENT_INFO_TYPE_DFID_NAME, dir, "a\\b\xff\n"}, {FAN_EVENT_INFO_TYPE_FID, file, ""}}),
       {rec(chjournal::kCreated, file, dir, "a\\b\xff\n")}},
      {"several events in one read",
       concat({event(FAN_CREATE, {{FAN_EVENT_INFO_TYPE_DFID_NAME, dir, "1"}, {FAN_EVENT_INFO_TYPE_FID, file, ""}}),
               event(FAN_DELETE, {{FAN_EVENT_INFO_TYPE_DFID_NAME, dir, "2"}, {FAN_EVENT_INFO_TYPE_FID, other, ""}})}),
       {rec(chjournal::kCreated, file, dir, "1"), rec(chjournal::kDeleted, other, dir, "2")}},
      {"nothing", {}, {}},
  };
  for (const Case& c : cases) {
    std::vector<Record> out;
    auto b = ParseEvents(c.buf, 77, out);
    // The assertion has to come first, as the next line reads the batch inside the result.
    ASSERT_TRUE(b.ok()) << c.what << ": " << b.error().message();
    EXPECT_FALSE(b->Lost) << c.what;
    EXPECT_EQ(out, c.want) << c.what;
  }
}

TEST(RecorderEvents, LossesSayWhereRecordsGoOn) {
  const Handle dir = handle(0x10), file = handle(0x20);
  const auto created = event(FAN_CREATE, {{FAN_EVENT_INFO_TYPE_DFID_NAME, dir, "x"}, {FAN_EVENT_INFO_TYPE_FID, file, ""}});
  // The handle itself is 16 bytes long; the case below overrides the written size with 20, so it
  // is the size in the buffer that is over the limit.
  Handle big = handle(0x40, 16);
  struct Case {
    const char* what;
    std::vector<uint8_t> lossEvent;
    const char* reason;
  };
  const Case cases[] = {
      {"queue overflow", event(FAN_Q_OVERFLOW, {}), "overflowed"},
      {"a handle of 20 bytes",
       event(FAN_CREATE, {{FAN_EVENT_INFO_TYPE_DFID_NAME, dir, "y"}, {FAN_EVENT_INFO_TYPE_FID, big, "", 20}}),
       "handle longer than 16"},
      {"a name over the journal's limit",
       event(FAN_CREATE, {{FAN_EVENT_INFO_TYPE_DFID_NAME, dir, std::string(chjournal::MaxNameSize + 1, 'n')},
                          {FAN_EVENT_INFO_TYPE_FID, file, ""}}),
       "name longer"},
  };
  for (const Case& c : cases) {
    std::vector<Record> out = {Record()};  // records of an earlier read stay, and AfterLoss counts past them
    // Two good events stand before the loss and one behind it, so a parser that stopped at the
    // loss, or dropped what came before it, would give the wrong number of records.
    auto b = ParseEvents(concat({created, created, c.lossEvent, created}), 77, out);
    ASSERT_TRUE(b.ok()) << c.what << ": " << b.error().message();
    EXPECT_TRUE(b->Lost) << c.what;
    // AfterLoss counts the two records this read gave before the loss and leaves out the one
    // already in out. The size is then 1 + 2 + 1 = 4, as the loss event itself adds no record.
    EXPECT_EQ(b->AfterLoss, 2u) << c.what;
    EXPECT_EQ(out.size(), 4u) << c.what;
    EXPECT_NE(b->LossReason.find(c.reason), std::string::npos) << c.what << ": " << b->LossReason;
  }
}

TEST(RecorderEvents, MalformedBuffersAreRefused) {
  const Handle dir = handle(0x10), file = handle(0x20);
  // The offsets used below follow from this layout: metadata in bytes 0 to 23, the named record in
  // 24 to 63 (37 bytes padded to 40), the FID record in 64 to 95. Another name or handle size
  // would move them.
  const auto good = event(FAN_CREATE, {{FAN_EVENT_INFO_TYPE_DFID_NAME, dir, "name"}, {FAN_EVENT_INFO_TYPE_FID, file, ""}});
  struct Case {
    const char* what;
    void (*mutate)(std::vector<uint8_t>&);
  };
  // Within the metadata, byte 0 starts the event's length, byte 4 is the version and byte 6 starts
  // the metadata's length. Within a record, byte 2 starts its length and byte 12 the handle's
  // size. Each case changes one field, so the other checks cannot be what refuses it.
  const Case cases[] = {
      {"another version", [](std::vector<uint8_t>& b) { b[4] = FANOTIFY_METADATA_VERSION + 1; }},
      {"event longer than the read", [](std::vector<uint8_t>& b) { b[0] = static_cast<uint8_t>(b[0] + 4); }},
      {"metadata length below the metadata", [](std::vector<uint8_t>& b) { b[6] = 8; }},
      {"information record longer than the event", [](std::vector<uint8_t>& b) { b[24 + 2] = 200; }},
      {"information record length below its header", [](std::vector<uint8_t>& b) { b[24 + 2] = 2; }},
      {"handle longer than its record", [](std::vector<uint8_t>& b) { b[24 + 12] = 100; }},
      {"name without its NUL",
       [](std::vector<uint8_t>& b) {
         // The name starts at 24 + 20 + 12 = 56 and its record ends at 64. All eight bytes are
         // overwritten, because a zero left in the padding would still end the name.
         for (size_t i = 24 + 20 + 12; i < 24 + 40; i++) b[i] = 'x';
       }},
      {"a buffer cut inside the metadata", [](std::vector<uint8_t>& b) { b.resize(10); }},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case, so that mutations do not add up.
    std::vector<uint8_t> b = good;
    c.mutate(b);
    std::vector<Record> out;
    EXPECT_EQ(ParseEvents(b, 1, out).error().kind(), base::ErrorKind::kInvalid) << c.what;
  }
  // Every truncation of a good event: refused, never read past (the address sanitizer build checks).
  for (size_t n = 1; n < good.size(); n++) {
    // The cut is copied into a vector of its own, so a read past n leaves the allocation and the
    // sanitizer sees it; a view into good would hide it. The loop starts at 1 because an empty
    // buffer is valid and gives no records.
    std::vector<uint8_t> cut(good.begin(), good.begin() + n);
    std::vector<Record> out;
    EXPECT_FALSE(ParseEvents(cut, 1, out).ok()) << n;
  }
}

}  // namespace
}  // namespace quillon::recorder
