/*
 * Turns journal structures into bytes and back, placing fields at fixed offsets in little-endian
 * order, so neither the compiler's struct padding nor the host's byte order matters. Decoders
 * check the input's length before reading and report a short buffer as an Invalid error. For
 * records, a version picks a table of offsets that the encoder and the decoder share; ParseBatch
 * walks one read's output and hands what is left of it to DecodeRecord until the bytes end or a
 * record lies past the caller's limit. No state is kept between calls.
 */
#include "pkg/scanner/usn/layout.h"

#include <algorithm>
#include <cstring>

#include "base/utf8.h"
#include "pkg/winapi/winapi.h"

namespace quillon::usn {

namespace {

// Goes through the unsigned type so that negative values shift as plain bits: a uint32_t 0x48 is
// stored as 48 00 00 00. The caller guarantees sizeof(T) writable bytes at p.
template <typename T>
void put(uint8_t* p, T v) {
  auto u = static_cast<std::make_unsigned_t<T>>(v);
  for (size_t i = 0; i < sizeof(T); i++) p[i] = static_cast<uint8_t>(u >> (8 * i));
}

template <typename T>
T get(const uint8_t* p) {
  std::make_unsigned_t<T> u = 0;
  // The cast has to come before the shift: a bare byte would be promoted to int, and shifting that
  // by 32 or more is undefined.
  for (size_t i = 0; i < sizeof(T); i++) u |= static_cast<std::make_unsigned_t<T>>(p[i]) << (8 * i);
  return static_cast<T>(u);
}

base::Error tooShort(const char* what, size_t have, size_t want) {
  return base::Error::Invalid(std::string(what) + ": " + std::to_string(have) + " bytes, " + std::to_string(want) +
                              " needed");
}

// Field offsets of a journal record of one version.
struct recordLayout {
  // 8 or 16 bytes; at 16, a high half follows the low half of an identifier.
  size_t idSize;
  size_t usnAt;
  size_t nameLenAt;
  // Where the name's offset is stored, not where the name itself begins.
  size_t nameOffAt;
  size_t fixedSize;
};

base::Result<recordLayout> layoutOf(int version) {
  switch (version) {
    // The entry's and the parent's identifiers start at byte 8, so widening both from 8 to 16
    // bytes moves the later fields by 16: 24 becomes 40, 56 becomes 72 and 58 becomes 74.
    case 2: return recordLayout{8, 24, 56, 58, RecordV2FixedSize};
    case 3: return recordLayout{16, 40, 72, 74, RecordV3FixedSize};
    default: return base::Error::Invalid("journal record version " + std::to_string(version) + " is not supported");
  }
}

}  // namespace

std::array<uint8_t, JournalDataSize> EncodeJournalData(const JournalData& d) {
  std::array<uint8_t, JournalDataSize> b{};
  put(&b[0], d.UsnJournalID);
  put(&b[8], d.FirstUsn);
  put(&b[16], d.NextUsn);
  put(&b[24], d.LowestValidUsn);
  put(&b[32], d.MaxUsn);
  put(&b[40], d.MaximumSize);
  put(&b[48], d.AllocationDelta);
  return b;
}

base::Result<JournalData> DecodeJournalData(std::span<const uint8_t> in) {
  // Longer input is accepted and its extra bytes are ignored.
  if (in.size() < JournalDataSize) return tooShort("journal data", in.size(), JournalDataSize);
  const uint8_t* p = in.data();
  JournalData d;
  d.UsnJournalID = get<uint64_t>(p);
  d.FirstUsn = get<int64_t>(p + 8);
  d.NextUsn = get<int64_t>(p + 16);
  d.LowestValidUsn = get<int64_t>(p + 24);
  d.MaxUsn = get<int64_t>(p + 32);
  d.MaximumSize = get<uint64_t>(p + 40);
  d.AllocationDelta = get<uint64_t>(p + 48);
  return d;
}

std::array<uint8_t, CreateDataSize> EncodeCreateData(const CreateData& d) {
  std::array<uint8_t, CreateDataSize> b{};
  put(&b[0], d.MaximumSize);
  put(&b[8], d.AllocationDelta);
  return b;
}

base::Result<CreateData> DecodeCreateData(std::span<const uint8_t> in) {
  if (in.size() < CreateDataSize) return tooShort("journal creation data", in.size(), CreateDataSize);
  return CreateData{get<uint64_t>(in.data()), get<uint64_t>(in.data() + 8)};
}

namespace {

// Writes the 40 bytes that both request versions begin with; version 1 adds its two version
// numbers at 40 and 42.
void putReadRequest(uint8_t* b, const ReadRequest& r) {
  put(b, r.StartUsn);
  put(b + 8, r.ReasonMask);
  put(b + 12, r.ReturnOnlyOnClose);
  put(b + 16, r.Timeout);
  put(b + 24, r.BytesToWaitFor);
  put(b + 32, r.UsnJournalID);
}

ReadRequest getReadRequest(const uint8_t* p) {
  ReadRequest r;
  r.StartUsn = get<int64_t>(p);
  r.ReasonMask = get<uint32_t>(p + 8);
  r.ReturnOnlyOnClose = get<uint32_t>(p + 12);
  r.Timeout = get<uint64_t>(p + 16);
  r.BytesToWaitFor = get<uint64_t>(p + 24);
  r.UsnJournalID = get<uint64_t>(p + 32);
  return r;
}

}  // namespace

std::array<uint8_t, ReadRequestV0Size> EncodeReadRequestV0(const ReadRequest& r) {
  std::array<uint8_t, ReadRequestV0Size> b{};
  putReadRequest(b.data(), r);
  return b;
}

std::array<uint8_t, ReadRequestV1Size> EncodeReadRequestV1(const ReadRequest& r) {
  std::array<uint8_t, ReadRequestV1Size> b{};
  putReadRequest(b.data(), r);
  put(&b[40], r.MinMajorVersion);
  put(&b[42], r.MaxMajorVersion);
  return b;
}

base::Result<ReadRequest> DecodeReadRequestV0(std::span<const uint8_t> in) {
  if (in.size() < ReadRequestV0Size) return tooShort("journal read request", in.size(), ReadRequestV0Size);
  // The version range is not part of this form, so those two members keep the defaults of
  // ReadRequest.
  return getReadRequest(in.data());
}

base::Result<ReadRequest> DecodeReadRequestV1(std::span<const uint8_t> in) {
  if (in.size() < ReadRequestV1Size) return tooShort("journal read request", in.size(), ReadRequestV1Size);
  ReadRequest r = getReadRequest(in.data());
  r.MinMajorVersion = get<uint16_t>(in.data() + 40);
  r.MaxMajorVersion = get<uint16_t>(in.data() + 42);
  return r;
}

std::array<uint8_t, FileIDDescriptorSize> EncodeFileIDDescriptor(const FileIDDescriptor& d) {
  std::array<uint8_t, FileIDDescriptorSize> b{};
  put(&b[0], d.Size);
  put(&b[4], d.FileIDType);
  put(&b[8], d.Ino.LowBytes);
  put(&b[16], d.Ino.HighBytes);
  return b;
}

base::Result<FileIDDescriptor> DecodeFileIDDescriptor(std::span<const uint8_t> in) {
  if (in.size() < FileIDDescriptorSize) return tooShort("file identifier descriptor", in.size(), FileIDDescriptorSize);
  FileIDDescriptor d;
  // Size is passed on as found; comparing it with the expected size is left to the caller, as the
  // Windows volume does in OpenByID.
  d.Size = get<uint32_t>(in.data());
  d.FileIDType = get<int32_t>(in.data() + 4);
  d.Ino = FRN(get<int64_t>(in.data() + 8), get<int64_t>(in.data() + 16));
  return d;
}

// Builds a record whose length is computed here, not taken from r.RecordLength. Bytes without a
// matching field in Record stay zero.
base::Result<std::vector<uint8_t>> EncodeRecord(int version, const Record& r) {
  auto lay = layoutOf(version);
  if (!lay.ok()) return lay.error();
  const std::u16string name = Utf8ToUtf16(r.FileName);
  // Counted after conversion, so a character above U+FFFF counts as two units.
  if (name.size() > MaxNameUnits) {
    return base::Error::Invalid("journal record name of " + std::to_string(name.size()) + " units is too long");
  }
  const size_t nameBytes = name.size() * 2;
  // Rounds up to a multiple of 8, so that records laid end to end stay aligned: 66 bytes become
  // (66 + 7) / 8 * 8 = 72.
  const size_t len = (lay->fixedSize + nameBytes + 7) / 8 * 8;
  std::vector<uint8_t> b(len, 0);
  put(&b[0], static_cast<uint32_t>(len));
  put(&b[4], static_cast<uint16_t>(version));  // major version; minor 0
  put(&b[8], r.Ino.LowBytes);
  if (lay->idSize == 16) put(&b[16], r.Ino.HighBytes);
  // The parent's identifier follows the entry's own, in the same form.
  put(&b[8 + lay->idSize], r.ParentIno.LowBytes);
  // With 16-byte identifiers the parent starts at 8 + 16 = 24, which puts its high half at 32.
  if (lay->idSize == 16) put(&b[32], r.ParentIno.HighBytes);
  put(&b[lay->usnAt], r.Usn);
  put(&b[lay->nameLenAt], static_cast<uint16_t>(nameBytes));
  put(&b[lay->nameOffAt], static_cast<uint16_t>(lay->fixedSize));
  for (size_t i = 0; i < name.size(); i++) put(&b[lay->fixedSize + 2 * i], static_cast<uint16_t>(name[i]));
  return b;
}

// Decodes the record at the front of in, which may go on with further records. The order of the
// checks matters: the length must cover the fixed part and fit the input before any other field is
// read.
base::Result<Record> DecodeRecord(int version, std::span<const uint8_t> in) {
  auto lay = layoutOf(version);
  if (!lay.ok()) return lay.error();
  if (in.size() < 4) return tooShort("journal record length", in.size(), 4);
  const uint32_t len = get<uint32_t>(in.data());
  if (len < lay->fixedSize) {
    return base::Error::Invalid("journal record length " + std::to_string(len) + " is smaller than its fixed part of " +
                                std::to_string(lay->fixedSize) + " bytes");
  }
  if (len > in.size()) {
    return base::Error::Invalid("journal record length " + std::to_string(len) + " runs past the " +
                                std::to_string(in.size()) + " bytes left");
  }
  const uint8_t* p = in.data();
  const uint16_t major = get<uint16_t>(p + 4);
  if (major != version) {
    return base::Error::Invalid("journal record of version " + std::to_string(major) + " where version " +
                                std::to_string(version) + " was asked for");
  }
  const size_t nameLen = get<uint16_t>(p + lay->nameLenAt);
  const size_t nameOff = get<uint16_t>(p + lay->nameOffAt);
  // The sum cannot overflow, as both values come from 16 bits. The name may end before the record
  // does, which leaves room for padding.
  if (nameOff < lay->fixedSize || nameOff + nameLen > len) {
    return base::Error::Invalid("journal record name at " + std::to_string(nameOff) + " of " + std::to_string(nameLen) +
                                " bytes lies outside the record of " + std::to_string(len) + " bytes");
  }
  if (nameLen % 2 != 0) return base::Error::Invalid("journal record name of odd length " + std::to_string(nameLen));
  if (nameLen / 2 > MaxNameUnits) {
    return base::Error::Invalid("journal record name of " + std::to_string(nameLen / 2) + " units is too long");
  }
  Record r;
  r.RecordLength = len;
  r.Ino.LowBytes = get<int64_t>(p + 8);
  // Zero for the short form, so that identifiers of version 2 records compare equal whenever their
  // low halves do.
  r.Ino.HighBytes = lay->idSize == 16 ? get<int64_t>(p + 16) : 0;
  r.ParentIno.LowBytes = get<int64_t>(p + 8 + lay->idSize);
  r.ParentIno.HighBytes = lay->idSize == 16 ? get<int64_t>(p + 32) : 0;
  r.Usn = get<int64_t>(p + lay->usnAt);
  std::u16string name(nameLen / 2, u'\0');
  for (size_t i = 0; i < name.size(); i++) name[i] = static_cast<char16_t>(get<uint16_t>(p + nameOff + 2 * i));
  r.FileName = winapi::Utf16ToUtf8(name, name.size());
  return r;
}

// The output is an 8-byte next position followed by records back to back; 8 bytes alone are a
// valid, empty batch. On an error, records keeps what was decoded before the bad one.
base::Result<BatchEnd> ParseBatch(int version, std::span<const uint8_t> in, USN lastUSN,
                                  std::vector<Record>& records) {
  records.clear();
  if (in.size() < 8) return tooShort("journal read output", in.size(), 8);
  BatchEnd end;
  end.NextUsn = get<int64_t>(in.data());
  size_t off = 8;
  while (off < in.size()) {
    auto rec = DecodeRecord(version, in.subspan(off));
    if (!rec.ok()) return rec.error().Wrap("journal record at byte " + std::to_string(off));
    // Records written after the journal was opened belong to the next scan.
    if (rec->Usn > lastUSN) {
      // A record exactly at lastUSN is still kept. NextUsn stays as the journal gave it, even when
      // the walk stops early here.
      end.PassedLast = true;
      break;
    }
    // Must be read before the record is moved out below. DecodeRecord has bounded the length by
    // the fixed size and the bytes left, so the walk advances and cannot overrun.
    off += rec->RecordLength;
    records.push_back(std::move(rec).value());
  }
  return end;
}

void AppendUsn(std::vector<uint8_t>& out, USN usn) {
  uint8_t b[8];
  put(b, usn);
  out.insert(out.end(), b, b + 8);
}

std::u16string Utf8ToUtf16(std::string_view in) {
  std::u16string out;
  out.reserve(in.size());
  while (!in.empty()) {
    const base::DecodedRune r = base::DecodeRune(in);
    if (r.rune >= 0x10000) {
      // Splits into a surrogate pair: U+1F600 gives v = 0xF600, hence 0xD800 + 0x3D = 0xD83D and
      // 0xDC00 + 0x200 = 0xDE00.
      const char32_t v = r.rune - 0x10000;
      out += static_cast<char16_t>(0xD800 + (v >> 10));
      out += static_cast<char16_t>(0xDC00 + (v & 0x3FF));
    } else {
      out += static_cast<char16_t>(r.rune);
    }
    in.remove_prefix(r.size);
  }
  return out;
}

// Answers as GetFinalPathNameByHandleW does: the length without the terminator on success, or the
// size needed including it when buf is too small, with nothing written. For C:\a the prefixed path
// has 8 units: a buffer of 9 returns 8, a buffer of 8 returns 9. A result below buf.size()
// therefore means success.
uint32_t WriteFinalPath(std::string_view path, std::span<char16_t> buf) {
  std::u16string p = u"\\\\?\\";
  p += Utf8ToUtf16(path);
  if (p.size() + 1 > buf.size()) return static_cast<uint32_t>(p.size() + 1);
  std::copy(p.begin(), p.end(), buf.begin());
  buf[p.size()] = u'\0';
  return static_cast<uint32_t>(p.size());
}

}  // namespace quillon::usn
