/*
 * Checks the byte layouts from both sides: encoded buffers are read back byte by byte at fixed
 * offsets, then passed to the matching decoder, so a mistake shared by encoder and decoder still
 * shows. Requests and descriptors run through one table of cases, records through another.
 * Refusals start from a valid encoded record and spoil it, which ties each failure to the change
 * made. The batch tests join encoded records behind a next USN and check where parsing stops, what
 * it leaves in the caller's vector and which malformed input it refuses.
 */
#include "pkg/scanner/usn/layout.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "pkg/winapi/winapi.h"

namespace quillon::usn {
namespace {

using Bytes = std::vector<uint8_t>;

// Turns the arrays of different lengths into one type, so that every encoder fits the same
// std::function signature in the case table.
template <size_t N>
Bytes bytesOf(const std::array<uint8_t, N>& a) {
  return Bytes(a.begin(), a.end());
}

// Reads n bytes, lowest first, without the layout's own decoders: bytes 02 01 with n = 2 give
// 0x0102. An offset past the end throws from at() instead of reading stray memory.
uint64_t le(const Bytes& b, size_t off, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; i++) v |= static_cast<uint64_t>(b.at(off + i)) << (8 * i);
  return v;
}

// The inverse of le, overwriting in place. Bits of v above n bytes are dropped, and the buffer
// never grows: a write past its end throws.
void putLE(Bytes& b, size_t off, uint64_t v, size_t n) {
  for (size_t i = 0; i < n; i++) b.at(off + i) = static_cast<uint8_t>(v >> (8 * i));
}

// Every fixed layout: encode, check that each field sits at its byte offset, decode back to the same value,
// and refuse a buffer one byte short.
struct fixedCase {
  const char* name;
  size_t size;
  std::function<Bytes()> encode;
  std::function<bool(const Bytes&)> decodesBack;  // decode succeeds and equals the encoded value
  std::vector<std::pair<size_t, std::pair<size_t, uint64_t>>> fields;  // offset -> (width, value)
};

TEST(Layout, FixedRecordsRoundTripWithFieldsAtTheirOffsets) {
  // The values differ from field to field, so two swapped fields fail the offset checks. MaxUsn of
  // -1 must come out as eight 0xFF bytes.
  const JournalData jd{0x1122334455667788, 0x100, 0x7FFFFFFFFFFF0000, 0x80, -1, 0x4000000, 0x800000};
  const CreateData cd{0x0102030405060708, 0x1112131415161718};
  ReadRequest rq;
  rq.StartUsn = -0x1234;
  rq.ReasonMask = 0xFFFFFFFF;
  rq.ReturnOnlyOnClose = 1;
  rq.Timeout = 0x55;
  rq.BytesToWaitFor = 0x66;
  rq.UsnJournalID = 0xABCDEF0123456789;
  // rq itself keeps both versions at 0, because a version 0 decode leaves them 0 and is compared
  // with rq as a whole.
  ReadRequest rq1 = rq;
  rq1.MinMajorVersion = 3;
  rq1.MaxMajorVersion = 4;
  const FileIDDescriptor fd{24, FileIDTypeExtended, FRN(-2, 0x0102030405060708)};

  // The lambdas hold references to the locals above, so the table must not outlive them.
  const std::vector<fixedCase> cases = {
      {"journal data", JournalDataSize, [&] { return bytesOf(EncodeJournalData(jd)); },
       [&](const Bytes& b) { auto d = DecodeJournalData(b); return d.ok() && *d == jd; },
       {{0, {8, jd.UsnJournalID}}, {8, {8, 0x100}}, {16, {8, 0x7FFFFFFFFFFF0000}}, {24, {8, 0x80}},
        {32, {8, ~uint64_t{0}}}, {40, {8, 0x4000000}}, {48, {8, 0x800000}}}},
      {"create data", CreateDataSize, [&] { return bytesOf(EncodeCreateData(cd)); },
       [&](const Bytes& b) { auto d = DecodeCreateData(b); return d.ok() && *d == cd; },
       {{0, {8, cd.MaximumSize}}, {8, {8, cd.AllocationDelta}}}},
      {"read request v0", ReadRequestV0Size, [&] { return bytesOf(EncodeReadRequestV0(rq)); },
       [&](const Bytes& b) { auto d = DecodeReadRequestV0(b); return d.ok() && *d == rq; },
       {{0, {8, static_cast<uint64_t>(rq.StartUsn)}}, {8, {4, 0xFFFFFFFF}}, {12, {4, 1}}, {16, {8, 0x55}},
        {24, {8, 0x66}}, {32, {8, rq.UsnJournalID}}}},
      {"read request v1", ReadRequestV1Size, [&] { return bytesOf(EncodeReadRequestV1(rq1)); },
       [&](const Bytes& b) { auto d = DecodeReadRequestV1(b); return d.ok() && *d == rq1; },
       {{0, {8, static_cast<uint64_t>(rq.StartUsn)}}, {32, {8, rq.UsnJournalID}}, {40, {2, 3}}, {42, {2, 4}},
        {44, {4, 0}}}},
      {"file identifier descriptor", FileIDDescriptorSize, [&] { return bytesOf(EncodeFileIDDescriptor(fd)); },
       [&](const Bytes& b) { auto d = DecodeFileIDDescriptor(b); return d.ok() && *d == fd; },
       {{0, {4, 24}}, {4, {4, 2}}, {8, {8, ~uint64_t{0} - 1}}, {16, {8, 0x0102030405060708}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes b = c.encode();
    // Stops the test before the field checks index into a buffer of the wrong size.
    ASSERT_EQ(b.size(), c.size);
    for (const auto& [off, f] : c.fields) EXPECT_EQ(le(b, off, f.first), f.second) << "field at byte " << off;
    EXPECT_TRUE(c.decodesBack(b));
    Bytes longer = b;
    longer.push_back(0xEE);  // a larger output buffer holds the same record
    EXPECT_TRUE(c.decodesBack(longer));
    // One byte short must be an error even though every field before the last is still complete.
    EXPECT_FALSE(c.decodesBack(Bytes(b.begin(), b.end() - 1)));
    EXPECT_FALSE(c.decodesBack(Bytes()));
  }
}

// The first 40 bytes are common to both versions. The decoder ignores the 8 after them, so
// MinMajorVersion reads 0 although 3 was encoded.
TEST(Layout, ReadRequestV1DecodedAsV0KeepsItsCommonFields) {
  ReadRequest rq;
  rq.StartUsn = 77;
  rq.UsnJournalID = 5;
  rq.MinMajorVersion = 3;
  rq.MaxMajorVersion = 3;
  auto d = DecodeReadRequestV0(bytesOf(EncodeReadRequestV1(rq)));
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->StartUsn, 77);
  EXPECT_EQ(d->UsnJournalID, 5u);
  EXPECT_EQ(d->MinMajorVersion, 0);
}

struct recordCase {
  int version;
  FRN ino;
  USN usn;
  std::string name;
};

TEST(Layout, JournalRecordsRoundTrip) {
  // ASCII takes one unit per byte, so this name sits exactly on the limit and must still be
  // accepted.
  const std::string longest(MaxNameUnits, 'n');
  const std::vector<recordCase> cases = {
      {2, FRN(0x000500000000ABCD, 0), 4096, "a.txt"},
      {2, FRN(-1, 0), 0x7FFFFFFFFFFFFFF0, ""},
      {2, FRN(42, 0), 8, "\xC3\xA4rger \xE2\x82\xAC \xF0\x9F\x98\x80.doc"},  // two-, three- and four-byte forms
      {2, FRN(1, 0), 16, longest},
      {3, FRN(0x1111111111111111, 0x2222222222222222), 4096, "a.txt"},
      {3, FRN(-5, -6), 1, "\xF0\x9F\x98\x80"},
      {3, FRN(7, 8), 24, longest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("version " + std::to_string(c.version) + " name of " + std::to_string(c.name.size()) + " bytes");
    // The XOR makes the parent differ from the file in each half used, so mixing up the two
    // identifiers is noticed: 42 gives 127. Version 2 has no room for a high half, hence 0.
    const FRN parent(c.ino.LowBytes ^ 0x55, c.version == 3 ? c.ino.HighBytes ^ 0x66 : 0);
    auto enc = EncodeRecord(c.version, Record{0, c.ino, c.usn, c.name, parent});
    ASSERT_TRUE(enc.ok()) << enc.error().message();
    const Bytes& b = *enc;
    // "a.txt" takes 10 bytes: in version 2, 60 + 10 = 70 is padded to 72; in version 3, 76 + 10 =
    // 86 is padded to 88.
    EXPECT_EQ(b.size() % 8, 0u);
    EXPECT_EQ(le(b, 0, 4), b.size());
    EXPECT_EQ(le(b, 4, 2), static_cast<uint64_t>(c.version));
    // The fields the reader uses, at the offsets of the system's layout.
    EXPECT_EQ(static_cast<int64_t>(le(b, 8, 8)), c.ino.LowBytes);
    if (c.version == 2) {
      EXPECT_EQ(static_cast<int64_t>(le(b, 16, 8)), parent.LowBytes);
      EXPECT_EQ(static_cast<int64_t>(le(b, 24, 8)), c.usn);
      // The name offset, stored in the last two bytes of the fixed part, points just behind it.
      EXPECT_EQ(le(b, 58, 2), 60u);
    } else {
      EXPECT_EQ(static_cast<int64_t>(le(b, 16, 8)), c.ino.HighBytes);
      EXPECT_EQ(static_cast<int64_t>(le(b, 24, 8)), parent.LowBytes);
      EXPECT_EQ(static_cast<int64_t>(le(b, 32, 8)), parent.HighBytes);
      EXPECT_EQ(static_cast<int64_t>(le(b, 40, 8)), c.usn);
      EXPECT_EQ(le(b, 74, 2), 76u);
    }
    auto dec = DecodeRecord(c.version, b);
    ASSERT_TRUE(dec.ok()) << dec.error().message();
    EXPECT_EQ(dec->RecordLength, b.size());
    EXPECT_EQ(dec->Ino, c.ino);
    EXPECT_EQ(dec->ParentIno, parent);
    EXPECT_EQ(dec->Usn, c.usn);
    // Equality also shows that the padding stays out of the name: its end comes from the name
    // length, not from the record length.
    EXPECT_EQ(dec->FileName, c.name);
  }
}

TEST(Layout, EncoderRefusesWhatTheSystemCannotWrite) {
  EXPECT_FALSE(EncodeRecord(2, Record{0, FRN(1, 0), 1, std::string(MaxNameUnits + 1, 'x'), FRN()}).ok());
  // A character outside the basic plane takes two units: 2049 of them are 4098 units.
  std::string pairs;
  for (int i = 0; i < 2049; i++) pairs += "\xF0\x9F\x98\x80";
  // The limit counts units, not characters: 2049 characters alone would be under 4096.
  EXPECT_FALSE(EncodeRecord(3, Record{0, FRN(1, 2), 1, pairs, FRN()}).ok());
  EXPECT_FALSE(EncodeRecord(4, Record{0, FRN(1, 0), 1, "a", FRN()}).ok());
}

// A version 2 record of name "ab" (record length 64), then changed by the case.
struct lyingCase {
  const char* name;
  int version;
  std::function<void(Bytes&)> change;
};

// The version 3 cases start from a record of 76 + 4 = 80 bytes. Where possible the other fields
// stay plausible, so that a single check has to catch the case: an odd name length of 3 ends at
// 63, inside the 64 bytes, while a length of 6 ends at 66, outside them.
TEST(Layout, TruncatedOrLyingRecordsAreRefused) {
  const std::vector<lyingCase> cases = {
      {"length zero", 2, [](Bytes& b) { putLE(b, 0, 0, 4); }},
      {"length below the fixed part", 2, [](Bytes& b) { putLE(b, 0, 59, 4); }},
      {"v3 length below its fixed part", 3, [](Bytes& b) { putLE(b, 0, 75, 4); }},
      {"length past the buffer", 2, [](Bytes& b) { putLE(b, 0, b.size() + 8, 4); }},
      {"buffer cut inside the fixed part", 2, [](Bytes& b) { b.resize(40); }},
      {"buffer cut inside the name", 3, [](Bytes& b) { b.resize(77); }},
      // Both shorter than the fixed part: only the length check keeps the field reads inside the buffer.
      {"length and buffer inside the fixed part", 2, [](Bytes& b) { b.resize(40); putLE(b, 0, 40, 4); }},
      {"buffer shorter than the length field", 2, [](Bytes& b) { b.resize(3); }},
      {"empty buffer", 2, [](Bytes& b) { b.clear(); }},
      {"name offset past the record", 2, [](Bytes& b) { putLE(b, 58, 0xFFF0, 2); }},
      {"name offset into the fixed part", 2, [](Bytes& b) { putLE(b, 58, 8, 2); }},
      {"name runs past the record", 2, [](Bytes& b) { putLE(b, 56, 6, 2); }},
      {"v3 name runs past the record", 3, [](Bytes& b) { putLE(b, 72, 0xFFFE, 2); }},
      {"odd name length", 2, [](Bytes& b) { putLE(b, 56, 3, 2); }},
      {"other major version", 2, [](Bytes& b) { putLE(b, 4, 3, 2); }},
      {"v3 record read as v2", 3, [](Bytes& b) { putLE(b, 4, 2, 2); }},
      {"name of 4097 units", 2,
       [](Bytes& b) {
         // The record grows with the name: 60 + 8194 = 8254 lies within 8260 bytes, so the name
         // fits and only the limit on units is left to refuse it.
         b.resize(60 + 2 * 4097 + 6, 0);
         putLE(b, 0, b.size(), 4);
         putLE(b, 56, 2 * 4097, 2);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto enc = EncodeRecord(c.version, Record{0, FRN(9, c.version == 3 ? 9 : 0), 100, "ab", FRN()});
    ASSERT_TRUE(enc.ok());
    Bytes b = *enc;
    c.change(b);
    // Decoding a copy of exactly the buffer's size, so that a read past it is seen by the sanitizers.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[b.size() + 1]);
    // data() of an empty vector may be null, which memcpy must not be given even for zero bytes.
    if (!b.empty()) std::memcpy(exact.get(), b.data(), b.size());
    auto r = DecodeRecord(c.version, std::span<const uint8_t>(exact.get(), b.size()));
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), base::ErrorKind::kInvalid);
  }
}

TEST(Layout, UnpairedSurrogatesBecomeReplacementCharacters) {
  // 0xD800 is followed by a letter, 0xDC00 has no high half before it, and the last 0xD83D ends
  // the string: three replacements. Only 0xD83D 0xDE00 form a pair, U+1F600.
  const std::u16string in = {u'a', 0xD800, u'b', 0xDC00, 0xD83D, 0xDE00, 0xD83D};
  // The literal is split before "b" because a hex escape takes every hex digit that follows, and b
  // is one.
  EXPECT_EQ(winapi::Utf16ToUtf8(in), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xF0\x9F\x98\x80\xEF\xBF\xBD");
  EXPECT_EQ(Utf8ToUtf16("a\xFF"), (std::u16string{u'a', 0xFFFD}));
}

// Builds a read's output: 8 bytes of next USN, then the records in the order given, unsorted. Each
// identifier derives from the USN, so a test can tell which record it got. The encode result is
// used unchecked, so names must be encodable.
Bytes batchOf(int version, USN next, const std::vector<std::pair<USN, std::string>>& recs) {
  Bytes b;
  AppendUsn(b, next);
  for (const auto& [usn, name] : recs) {
    auto r = EncodeRecord(version, Record{0, FRN(usn, version == 3 ? usn + 1 : 0), usn, name, FRN()});
    b.insert(b.end(), r->begin(), r->end());
  }
  return b;
}

TEST(Layout, BatchStopsAtTheFirstRecordAfterLastUSN) {
  for (int version : {2, 3}) {
    SCOPED_TRACE(version);
    std::vector<Record> recs = {Record{}};  // cleared by the parser
    // 250 comes after 301 on purpose: with a last USN of 300 it must not be taken, which shows
    // that parsing stops at 301 rather than filtering.
    const Bytes b = batchOf(version, 900, {{100, "a"}, {200, "b"}, {301, "c"}, {250, "d"}});
    auto end = ParseBatch(version, b, 300, recs);
    ASSERT_TRUE(end.ok()) << end.error().message();
    EXPECT_EQ(end->NextUsn, 900);
    EXPECT_TRUE(end->PassedLast);
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].FileName, "a");
    EXPECT_EQ(recs[1].FileName, "b");
    EXPECT_EQ(recs[1].Ino, FRN(200, version == 3 ? 201 : 0));

    end = ParseBatch(version, b, 301, recs);
    ASSERT_TRUE(end.ok());
    EXPECT_FALSE(end->PassedLast);  // a record at LastUSN itself is taken
    // Four rather than six: the two records of the call before were cleared.
    EXPECT_EQ(recs.size(), 4u);

    // Eight bytes with no record are a valid batch; the four earlier records must be gone.
    end = ParseBatch(version, batchOf(version, 100, {}), 300, recs);
    ASSERT_TRUE(end.ok());
    EXPECT_EQ(end->NextUsn, 100);
    EXPECT_TRUE(recs.empty());
  }
}

TEST(Layout, BatchWithAMalformedRecordIsRefused) {
  std::vector<Record> recs;
  EXPECT_FALSE(ParseBatch(2, Bytes(7, 0), 100, recs).ok());
  Bytes b = batchOf(2, 900, {{100, "a"}, {200, "b"}});
  // Each record takes 64 bytes, so the second starts at 8 + 64 = 72 and claims 64 bytes where 63
  // are left. The offset in the message counts from the start of the batch, next USN included.
  Bytes cut(b.begin(), b.end() - 1);
  auto end = ParseBatch(2, cut, 1000, recs);
  ASSERT_FALSE(end.ok());
  EXPECT_NE(end.error().message().find("journal record at byte 72"), std::string::npos) << end.error().message();
  // A zero record length would never advance: refused instead of looping.
  putLE(b, 72, 0, 4);
  EXPECT_FALSE(ParseBatch(2, b, 1000, recs).ok());
  // Trailing bytes too few for a record length.
  Bytes tail = batchOf(2, 900, {{100, "a"}});
  // One byte remains after the record that ends at 72; it must be an error, not be skipped as
  // padding.
  tail.push_back(0);
  EXPECT_FALSE(ParseBatch(2, tail, 1000, recs).ok());
}

}  // namespace
}  // namespace quillon::usn
