// The byte layouts: round trips, and every truncation and single-bit flip of a valid buffer refused without a
// read outside it (the address sanitizer build checks the latter).
#include "pkg/scanner/chjournal/format.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace quillon::chjournal {
namespace {

// Wraps a byte list as a Handle with the given type. The copy has no bound check, so the list may
// hold at most MaxHandleSize bytes.
Handle handle(int32_t type, std::vector<uint8_t> bytes) {
  Handle h;
  h.Type = type;
  h.Size = static_cast<uint8_t>(bytes.size());
  std::copy(bytes.begin(), bytes.end(), h.Bytes.begin());
  return h;
}

// One Record is changed and pushed again and again, so each sample keeps whatever the lines before
// it left: the second still has the first one's time, object and parent. Tests pick rs[0] and
// rs[1] by position, so the order matters.
std::vector<Record> sampleRecords() {
  std::vector<Record> rs;
  Record r;
  r.Mask = kCreated;
  r.TimeNs = 1700000000123456789;
  r.Object = handle(1, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  r.Parent = handle(1, {9, 9, 9, 9, 0, 0, 0, 0, 1, 0, 0, 0});
  r.Name = "a.txt";
  rs.push_back(r);
  r.Mask = kRenamedFrom | kFolder;
  // The count 36 covers the literal without its closing zero. The first two bytes are not valid
  // UTF-8: a name is raw bytes and must come back unchanged. Padded to 40, it makes a record of
  // 104 bytes.
  r.Name = std::string("\xff\xfe name with\nnewline and \\ backslash", 36);
  rs.push_back(r);
  r.Mask = kSelfDeleted;  // no parent, no name
  r.Parent = Handle();
  r.Name.clear();
  rs.push_back(r);
  r.Mask = kModified | kAttributes;
  // A negative type checks that the sign survives the unsigned field, and 16 bytes fill the
  // handle's place so that no padding is left.
  r.Object = handle(-7, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff});
  r.Parent = handle(0x4d, {1});
  // The longest name allowed, which brings the record to exactly MaxRecordSize.
  r.Name = std::string(MaxNameSize, 'n');
  // One nanosecond before 1970: the time is signed.
  r.TimeNs = -1;
  rs.push_back(r);
  // Eight bytes need no padding, so this record is 64 + 8 = 72 bytes and nothing follows the name.
  r.Name = "exactly8";
  r.Object = Handle();  // the kernel reported no object
  rs.push_back(r);
  return rs;
}

// Puts all samples back to back in one buffer, as in a segment, and reads them in one scan.
TEST(ChjournalFormat, RecordsRoundTrip) {
  std::vector<uint8_t> buf;
  const auto rs = sampleRecords();
  for (const auto& r : rs) {
    const size_t before = buf.size();
    ASSERT_TRUE(AppendRecord(buf, r).ok());
    EXPECT_EQ(buf.size() - before, EncodedSize(r));
    EXPECT_EQ(EncodedSize(r) % 8, 0u);
  }
  std::vector<Record> out;
  const Scan s = ScanRecords(buf, 1000, SIZE_MAX, &out);
  EXPECT_EQ(s.End, Framing::kShort);  // it ran to the end of the buffer
  EXPECT_EQ(s.Used, buf.size());
  ASSERT_EQ(out.size(), rs.size());
  uint64_t seq = 1000;
  for (size_t i = 0; i < rs.size(); i++) {
    Record want = rs[i];
    // Records do not store their sequence; the scan derives it from the place. The first gets 1000
    // and takes 72 bytes (64 and "a.txt" padded to 8), so the second gets 1072, and after its 104
    // bytes the third gets 1176.
    want.Seq = seq;
    EXPECT_EQ(out[i], want) << i;
    seq += EncodedSize(rs[i]);
  }
}

// Each case breaks one limit in an otherwise default record, so the refusal can only come from
// that limit.
TEST(ChjournalFormat, RecordsThatCannotBeEncodedAreRefused) {
  struct Case {
    const char* what;
    Record r;
  };
  Record longName;
  longName.Name = std::string(MaxNameSize + 1, 'x');
  Record longHandle;
  // Only the claimed size is too large. It has to be refused before any handle bytes are copied by
  // it.
  longHandle.Object.Size = MaxHandleSize + 1;
  Record longParent;
  longParent.Parent.Size = 200;
  for (const Case& c : {Case{"long name", longName}, Case{"long object handle", longHandle},
                        Case{"long parent handle", longParent}}) {
    // Bytes already in the buffer show that a refused record leaves nothing half written behind
    // them.
    std::vector<uint8_t> buf = {1, 2, 3};
    const base::Error e = AppendRecord(buf, c.r);
    EXPECT_EQ(e.kind(), base::ErrorKind::kInvalid) << c.what;
    EXPECT_EQ(buf.size(), 3u) << c.what;
  }
}

TEST(ChjournalFormat, ScanStopsAtMaxBytesButTakesOneRecord) {
  std::vector<uint8_t> buf;
  Record r;
  r.Name = "x";
  for (int i = 0; i < 5; i++) ASSERT_TRUE(AppendRecord(buf, r).ok());
  const size_t one = EncodedSize(r);
  struct Case {
    size_t maxBytes;
    size_t records;
  };
  // Each record is 72 bytes and the limit is compared with what has been taken so far. With 73,
  // one record (72) is still below it, so a second is taken and the scan stops at 144; with 72 it
  // stops after the first. Even 0 yields one record, so a caller with a small limit still moves
  // forward.
  for (const Case& c : {Case{0, 1}, Case{1, 1}, Case{one, 1}, Case{one + 1, 2}, Case{3 * one, 3}, Case{SIZE_MAX, 5}}) {
    std::vector<Record> out;
    const Scan s = ScanRecords(buf, 0, c.maxBytes, &out);
    EXPECT_EQ(out.size(), c.records) << c.maxBytes;
    EXPECT_EQ(s.Used, c.records * one) << c.maxBytes;
    // Only the unlimited case runs out of buffer; the others stop with records still ahead.
    EXPECT_EQ(s.End, c.records == 5 ? Framing::kShort : Framing::kRecord) << c.maxBytes;
  }
}

// Cuts the 104-byte sample at 0 to 103 bytes. Below 4 even the length field is incomplete, and
// that too must read as an unfinished tail, not as damage.
TEST(ChjournalFormat, EveryTruncationOfARecordIsShort) {
  std::vector<uint8_t> buf;
  const auto rs = sampleRecords();
  ASSERT_TRUE(AppendRecord(buf, rs[1]).ok());
  for (size_t n = 0; n < buf.size(); n++) {
    std::vector<uint8_t> cut(buf.begin(), buf.begin() + n);  // its own allocation: a read past n is caught
    Record r;
    EXPECT_EQ(DecodeRecord(cut, r).How, Framing::kShort) << n;
  }
}

TEST(ChjournalFormat, EveryBitFlipOfARecordIsRefused) {
  std::vector<uint8_t> buf;
  const auto rs = sampleRecords();
  ASSERT_TRUE(AppendRecord(buf, rs[0]).ok());
  for (size_t i = 0; i < buf.size(); i++) {
    for (int bit = 0; bit < 8; bit++) {
      std::vector<uint8_t> bad = buf;
      bad[i] ^= static_cast<uint8_t>(1 << bit);
      Record r;
      const Decoded d = DecodeRecord(bad, r);
      // A flip in the length field may make the record look longer than the buffer: a torn tail.
      EXPECT_NE(d.How, Framing::kRecord) << "byte " << i << " bit " << bit;
      // From byte 4 on the length is intact, so the record is whole and must be called damaged.
      // Inside the length either answer is right: 72 with bit 4 flipped reads as 88, more than the
      // buffer holds, while bit 0 gives 73, which is no multiple of 8.
      if (i >= 4) {
        EXPECT_EQ(d.How, Framing::kDamaged) << "byte " << i << " bit " << bit;
      }
    }
  }
}

TEST(ChjournalFormat, DamagedRecordsNameTheirProblem) {
  std::vector<uint8_t> good;
  Record r;
  r.Name = "abc";
  r.Object = handle(1, {1, 2, 3, 4});
  ASSERT_TRUE(AppendRecord(good, r).ok());
  // Changes made with the checksum recomputed, so that each check is reached on its own.
  struct Case {
    const char* what;
    void (*mutate)(std::vector<uint8_t>&);
    const char* problem;
  };
  // The good record is 72 bytes: a 4-byte object handle, no parent and a 3-byte name. A name size
  // of 9 would need 73 bytes. Byte 42 lies past the object's 4 bytes, byte 63 in the empty parent
  // handle, and byte 69 in the name's padding.
  const Case cases[] = {
      {"length below the fixed part", [](std::vector<uint8_t>& b) { PutU32(b.data(), 56); }, "impossible"},
      {"length not a multiple of 8", [](std::vector<uint8_t>& b) { PutU32(b.data(), 65); }, "impossible"},
      {"length over the largest record", [](std::vector<uint8_t>& b) { PutU32(b.data(), 1 << 20); }, "impossible"},
      {"name size past the length", [](std::vector<uint8_t>& b) { b[12] = 9; }, "sizes"},
      {"object size over 16", [](std::vector<uint8_t>& b) { b[14] = 17; }, "sizes"},
      {"parent size over 16", [](std::vector<uint8_t>& b) { b[15] = 255; }, "sizes"},
      {"bytes past the object handle", [](std::vector<uint8_t>& b) { b[32 + 10] = 1; }, "padding"},
      {"bytes past the parent handle", [](std::vector<uint8_t>& b) { b[48 + 15] = 1; }, "padding"},
      {"bytes past the name", [](std::vector<uint8_t>& b) { b[64 + 5] = 'x'; }, "padding"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> b = good;
    c.mutate(b);
    const uint32_t len = GetU32(b.data());
    // The length comes from the changed bytes, so it is bounded before use: below 8 the
    // subtraction would wrap, and 1 << 20 would read far past the buffer.
    if (len >= 8 && len <= b.size()) {
      PutU32(b.data() + 4, static_cast<uint32_t>(::crc32(::crc32(0L, Z_NULL, 0), b.data() + 8, len - 8)));
    }
    // Zeros up to 4096 keep the changed lengths from looking like a torn tail. The length of 1 <<
    // 20 still exceeds the buffer, so its range must be checked before it is compared with the
    // bytes at hand.
    b.resize(std::max<size_t>(b.size(), 4096), 0);
    Record out;
    const Decoded d = DecodeRecord(b, out);
    EXPECT_EQ(d.How, Framing::kDamaged) << c.what;
    EXPECT_NE(d.Problem.find(c.problem), std::string::npos) << c.what << ": " << d.Problem;
  }
}

TEST(ChjournalFormat, ScanReportsDamageAfterGoodRecords) {
  std::vector<uint8_t> buf;
  Record r;
  r.Name = "one";
  ASSERT_TRUE(AppendRecord(buf, r).ok());
  const size_t one = buf.size();
  ASSERT_TRUE(AppendRecord(buf, r).ok());
  ASSERT_TRUE(AppendRecord(buf, r).ok());
  // Byte 20 of the second record is in the parent handle's type, which no size or padding check
  // looks at, so only the checksum can notice. The third record is intact but must not be reached.
  buf[one + 20] ^= 1;
  std::vector<Record> out;
  const Scan s = ScanRecords(buf, 0, SIZE_MAX, &out);
  EXPECT_EQ(s.End, Framing::kDamaged);
  EXPECT_EQ(s.Used, one);
  EXPECT_EQ(out.size(), 1u);
  EXPECT_NE(s.Problem.find("checksum"), std::string::npos) << s.Problem;
}

// Every shorter prefix of bytes and every single flipped bit of them is refused by decode.
template <typename Decode>
void expectCutsAndBitFlipsRefused(const std::vector<uint8_t>& bytes, Decode decode) {
  // Stops one short of the full size, since the whole buffer is valid. Each cut has its own
  // allocation, so a read past it shows up.
  for (size_t n = 0; n < bytes.size(); n++) {
    std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + n);
    EXPECT_FALSE(decode(cut).ok()) << n;
  }
  // The flips also reach bytes outside the checksum. In the 40-byte layouts it covers bytes 0..31
  // only, so a flip in the last four is refused only because they must be zero.
  for (size_t i = 0; i < bytes.size(); i++) {
    for (int bit = 0; bit < 8; bit++) {
      std::vector<uint8_t> bad = bytes;
      bad[i] ^= static_cast<uint8_t>(1 << bit);
      EXPECT_FALSE(decode(bad).ok()) << i << "/" << bit;
    }
  }
}

TEST(ChjournalFormat, SegmentHeaders) {
  const SegmentHeader h{0x0123456789abcdefull, 4096};
  const auto bytes = EncodeSegmentHeader(h);
  ASSERT_EQ(bytes.size(), SegmentHeaderSize);
  auto back = DecodeSegmentHeader(bytes);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, h);
  expectCutsAndBitFlipsRefused(bytes, [](const std::vector<uint8_t>& b) { return DecodeSegmentHeader(b); });
  // The encoder has no way to refuse, so this buffer has a correct checksum and the decoder must
  // reject the value itself.
  EXPECT_FALSE(DecodeSegmentHeader(EncodeSegmentHeader({0, 5})).ok());  // identity 0
}

TEST(ChjournalFormat, TailNotes) {
  const TailNote n{0x0123456789abcdefull, 0x00ff00ff00ff0040ull};
  const auto bytes = EncodeTailNote(n);
  ASSERT_EQ(bytes.size(), TailNoteSize);
  auto back = DecodeTailNote(bytes);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, n);
  expectCutsAndBitFlipsRefused(bytes, [](const std::vector<uint8_t>& b) { return DecodeTailNote(b); });
  EXPECT_FALSE(DecodeTailNote(EncodeTailNote({0, 5})).ok());  // identity 0
  // A note is never taken for a segment header, nor a header for a note.
  EXPECT_FALSE(DecodeSegmentHeader(bytes).ok());
  // Both layouts have the same size and the same places for their fields, and the checksum here is
  // correct, so the magic has to tell them apart.
  EXPECT_FALSE(DecodeTailNote(EncodeSegmentHeader({n.ID, n.Seq})).ok());
  // What an earlier, longer note left behind is no note.
  std::vector<uint8_t> longer = bytes;
  // The first 40 bytes are still an intact note; only the size of 48 gives it away.
  longer.resize(TailNoteSize + 8, 0);
  EXPECT_FALSE(DecodeTailNote(longer).ok());
}

TEST(ChjournalFormat, SegmentNames) {
  EXPECT_EQ(SegmentName(0xabc, 0x10), "0000000000000abc-0000000000000010.seg");
  struct Case {
    const char* name;
    bool ok;
    uint64_t id, start;
  };
  // The refused names mostly differ from a good one in a single way, such as 15 digits in place of
  // 16 or text after the suffix. A pair of numbers thus has one spelling only, the one SegmentName
  // writes.
  const Case cases[] = {
      {"0000000000000abc-0000000000000010.seg", true, 0xabc, 0x10},
      {"ffffffffffffffff-ffffffffffffffff.seg", true, ~0ull, ~0ull},
      {"0000000000000000-0000000000000010.seg", false, 0, 0},  // identity 0
      {"0000000000000ABC-0000000000000010.seg", false, 0, 0},  // upper case
      {"0000000000000abc-0000000000000010.sex", false, 0, 0},
      {"0000000000000abc_0000000000000010.seg", false, 0, 0},
      {"000000000000abc-0000000000000010.seg", false, 0, 0},
      {"0000000000000abc-0000000000000010.seg.tmp", false, 0, 0},
      {"state", false, 0, 0},
      {"", false, 0, 0},
  };
  for (const Case& c : cases) {
    const auto h = ParseSegmentName(c.name);
    EXPECT_EQ(h.has_value(), c.ok) << c.name;
    // The expectation above does not end the test, so an empty result must not be dereferenced
    // here.
    if (h && c.ok) {
      EXPECT_EQ(h->ID, c.id) << c.name;
      EXPECT_EQ(h->Start, c.start) << c.name;
    }
  }
}

// A valid state that the tests below start from: First is not above Next, and both texts are
// filled so that cuts and flips land in them too.
StateFile sampleState() {
  StateFile s;
  s.ID = 0x1122334455667788ull;
  s.First = 100;
  s.Next = 4200;
  s.Closed = true;
  s.Dev = 0x2d;
  s.Fsid = 0xdeadbeefcafef00dull;
  s.FsType = 0x01021994;
  s.HandleType = 1;
  s.HandleSize = 12;
  s.RenewedNs = 1700000000000000000;
  s.MountPoint = "/srv/data";
  s.Reason = "the kernel's event queue overflowed";
  return s;
}

TEST(ChjournalFormat, StateRoundTripAndDamage) {
  const StateFile s = sampleState();
  const auto bytes = EncodeState(s);
  auto back = DecodeState(bytes);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, s);
  expectCutsAndBitFlipsRefused(bytes, [](const std::vector<uint8_t>& b) { return DecodeState(b); });
  std::vector<uint8_t> longer = bytes;
  // The two text sizes fix the whole length, so even one zero byte after the checksum is refused.
  longer.push_back(0);
  EXPECT_FALSE(DecodeState(longer).ok());
}

TEST(ChjournalFormat, StatesThatCannotBeTrueAreRefused) {
  struct Case {
    const char* what;
    void (*mutate)(StateFile&);
  };
  const Case cases[] = {
      {"identity 0", [](StateFile& s) { s.ID = 0; }},
      {"first past next", [](StateFile& s) { s.First = s.Next + 1; }},
      {"handle size over 16", [](StateFile& s) { s.HandleSize = 17; }},
  };
  for (const Case& c : cases) {
    StateFile s = sampleState();
    c.mutate(s);
    // Encoding after the change gives a correct checksum, so the refusal comes from the check on
    // the value, for example First 4201 against Next 4200.
    EXPECT_EQ(DecodeState(EncodeState(s)).error().kind(), base::ErrorKind::kInvalid) << c.what;
  }
}

TEST(ChjournalFormat, FolderNamesAreSystemdEscapedPaths) {
  struct Case {
    const char* mount;
    const char* folder;
  };
  // A '-' in a name is written as \x2d, which keeps /mnt/my-disk apart from /mnt/my/disk. A run of
  // slashes counts as one. A dot is escaped only at the start of the whole result, so /a/.b keeps
  // its dot. Bytes outside ASCII are escaped one by one, so the two-byte letter gives two escapes.
  const Case cases[] = {
      {"/", "-"},
      {"//", "-"},
      {"/srv/data", "srv-data"},
      {"/srv//data/", "srv-data"},
      {"/mnt/my-disk", "mnt-my\\x2ddisk"},
      {"/mnt/with space", "mnt-with\\x20space"},
      {"/.hidden/x.y", "\\x2ehidden-x.y"},
      {"/a/.b", "a-.b"},
      {"/m\xc3\xa4nt", "m\\xc3\\xa4nt"},
      {"/a:b_c", "a:b_c"},
  };
  for (const Case& c : cases) EXPECT_EQ(FolderName(c.mount), c.folder) << c.mount;
}

}  // namespace
}  // namespace quillon::chjournal
