/*
 * Converts the journal's records, segment headers, tail notes and state to bytes and back, and
 * mount points to folder names. Integers are stored little-endian, byte by byte, so neither the
 * host's byte order nor alignment matters. The encoders fill a zeroed buffer and write the CRC-32
 * last, when the bytes it covers are final; the decoders return fields only after the checks pass.
 * DecodeRecord also tells a record that is cut short from a damaged one, and ScanRecords repeats
 * it over a buffer and hands that verdict on.
 */
#include "pkg/scanner/chjournal/format.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace quillon::chjournal {

namespace {

constexpr char segmentMagic[8] = {'Q', 'J', 'S', 'E', 'G', 'M', 'N', 'T'};
constexpr char tailMagic[8] = {'Q', 'J', 'T', 'A', 'I', 'L', '\0', '\0'};
constexpr char stateMagic[8] = {'Q', 'J', 'S', 'T', 'A', 'T', 'E', '\0'};
constexpr size_t stateFixedSize = 88;  // up to the texts
constexpr uint32_t stateClosed = 1;

uint32_t crcOf(const uint8_t* p, size_t n) {
  // zlib takes lengths as uInt; every buffer here is far smaller.
  return static_cast<uint32_t>(::crc32(::crc32(0L, Z_NULL, 0), p, static_cast<uInt>(n)));
}

uint16_t getU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
void putU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

bool allZero(const uint8_t* p, size_t n) {
  return std::all_of(p, p + n, [](uint8_t b) { return b == 0; });
}

// Rounds up to a multiple of 8: 0 stays 0, 5 becomes 8, 8 stays 8 and 9 becomes 16.
size_t padded(size_t n) { return (n + 7) / 8 * 8; }

// Copies only Size bytes and relies on the zeroed buffer for the rest. Size must already be
// checked against MaxHandleSize, or the copy would run into the next field.
void putHandle(uint8_t* typeAt, uint8_t* bytesAt, const Handle& h) {
  PutU32(typeAt, static_cast<uint32_t>(h.Type));
  std::memcpy(bytesAt, h.Bytes.data(), h.Size);
}

}  // namespace

void PutU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void PutU64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t GetU32(const uint8_t* p) {
  uint32_t v = 0;
  // Starts at the most significant byte, the last one: 01 02 00 00 gives 0x0201, which is 513.
  for (int i = 3; i >= 0; i--) v = (v << 8) | p[i];
  return v;
}
uint64_t GetU64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = (v << 8) | p[i];
  return v;
}

// --- records ---

size_t EncodedSize(const Record& r) { return RecordFixedSize + padded(r.Name.size()); }

base::Error AppendRecord(std::vector<uint8_t>& out, const Record& r) {
  // Both refusals come before the resize, so a refused record leaves out as it was.
  if (r.Name.size() > MaxNameSize) {
    return base::Error::Invalid("journal record: a name of " + std::to_string(r.Name.size()) +
                                " bytes is longer than " + std::to_string(MaxNameSize));
  }
  if (r.Object.Size > MaxHandleSize || r.Parent.Size > MaxHandleSize) {
    return base::Error::Invalid("journal record: a file handle is longer than " + std::to_string(MaxHandleSize) +
                                " bytes");
  }
  const size_t size = EncodedSize(r);
  const size_t at = out.size();
  out.resize(at + size, 0);
  uint8_t* p = out.data() + at;
  PutU32(p, static_cast<uint32_t>(size));
  PutU32(p + 8, r.Mask);
  putU16(p + 12, static_cast<uint16_t>(r.Name.size()));
  p[14] = r.Object.Size;
  p[15] = r.Parent.Size;
  // A handle is stored in two places: the types at 16 and 20, the bytes at 32 and 48, with the
  // time at 24 between them.
  putHandle(p + 16, p + 32, r.Object);
  putHandle(p + 20, p + 48, r.Parent);
  PutU64(p + 24, static_cast<uint64_t>(r.TimeNs));
  std::memcpy(p + RecordFixedSize, r.Name.data(), r.Name.size());
  // The checksum covers byte 8 to the end, padding included, but neither itself nor the length at
  // 0.
  PutU32(p + 4, crcOf(p + 8, size - 8));
  return {};
}

Decoded DecodeRecord(std::span<const uint8_t> in, Record& r) {
  Decoded d;
  if (in.size() < 4) {
    d.How = Framing::kShort;
    return d;
  }
  const uint8_t* p = in.data();
  const uint32_t size = GetU32(p);
  // The length is judged before it is compared with the input; otherwise a damaged, huge length
  // would pass for a record still being written. The lower bound also keeps size - 8 from wrapping
  // and the fixed fields inside the record.
  if (size < RecordFixedSize || size > MaxRecordSize || size % 8 != 0) {
    d.Problem = "record length " + std::to_string(size) + " is impossible";
    return d;
  }
  if (in.size() < size) {
    d.How = Framing::kShort;
    return d;
  }
  if (GetU32(p + 4) != crcOf(p + 8, size - 8)) {
    d.Problem = "record checksum does not match";
    return d;
  }
  const size_t nameSize = getU16(p + 12);
  const uint8_t objectSize = p[14];
  const uint8_t parentSize = p[15];
  // The length is outside the checksum, so it must agree with the name size, which is inside. This
  // test also keeps the subtractions and copies below in range.
  if (objectSize > MaxHandleSize || parentSize > MaxHandleSize || nameSize > MaxNameSize ||
      RecordFixedSize + padded(nameSize) != size) {
    d.Problem = "record sizes do not fit its length";
    return d;
  }
  // Unused bytes must be zero, as AppendRecord leaves them, so one record has just one valid
  // encoding.
  if (!allZero(p + 32 + objectSize, MaxHandleSize - objectSize) ||
      !allZero(p + 48 + parentSize, MaxHandleSize - parentSize) ||
      !allZero(p + RecordFixedSize + nameSize, size - RecordFixedSize - nameSize)) {
    d.Problem = "record padding is not zero";
    return d;
  }
  r.Mask = GetU32(p + 8);
  r.TimeNs = static_cast<int64_t>(GetU64(p + 24));
  // ScanRecords reuses r, so a fresh Handle is needed to clear the longer bytes of an earlier
  // record; Handle's == compares the whole array, past Size too. Seq is left for the caller to
  // set.
  r.Object = Handle();
  r.Object.Type = static_cast<int32_t>(GetU32(p + 16));
  r.Object.Size = objectSize;
  std::memcpy(r.Object.Bytes.data(), p + 32, objectSize);
  r.Parent = Handle();
  r.Parent.Type = static_cast<int32_t>(GetU32(p + 20));
  r.Parent.Size = parentSize;
  std::memcpy(r.Parent.Bytes.data(), p + 48, parentSize);
  r.Name.assign(reinterpret_cast<const char*>(p + RecordFixedSize), nameSize);
  d.How = Framing::kRecord;
  d.Size = size;
  return d;
}

// seq is the sequence of in[0]. With seq 1000 and records of 72 and 80 bytes, they get 1000 and
// 1072, and Used ends at 152. A null out only counts and measures the records.
Scan ScanRecords(std::span<const uint8_t> in, uint64_t seq, size_t maxBytes, std::vector<Record>* out) {
  Scan s;
  Record r;
  while (s.Used < in.size()) {
    // The limit is tested between records, so the first is taken even with maxBytes 0 and the last
    // may overshoot: with 72-byte records and maxBytes 100, the scan stops at 144. kRecord here
    // means that input is left over.
    if (s.Records > 0 && s.Used >= maxBytes) {
      s.End = Framing::kRecord;
      return s;
    }
    const Decoded d = DecodeRecord(in.subspan(s.Used), r);
    if (d.How != Framing::kRecord) {
      // Used still points at the start of the record that failed, so seq + Used is its sequence.
      s.End = d.How;
      s.Problem = d.Problem;
      return s;
    }
    if (out != nullptr) {
      r.Seq = seq + s.Used;
      out->push_back(r);
    }
    s.Used += d.Size;
    s.Records++;
  }
  // Input that ends exactly after a record, or is empty, also reports kShort; a caller can tell it
  // from a torn record by Used equal to the input's size.
  s.End = Framing::kShort;
  return s;
}

// --- segments ---

std::vector<uint8_t> EncodeSegmentHeader(const SegmentHeader& h) {
  std::vector<uint8_t> out(SegmentHeaderSize, 0);
  std::memcpy(out.data(), segmentMagic, 8);
  PutU32(out.data() + 8, FormatVersion);
  PutU64(out.data() + 16, h.ID);
  PutU64(out.data() + 24, h.Start);
  PutU32(out.data() + 32, crcOf(out.data(), 32));
  return out;
}

base::Result<SegmentHeader> DecodeSegmentHeader(std::span<const uint8_t> in) {
  // Longer input is fine, because records follow the header in a segment.
  if (in.size() < SegmentHeaderSize) return base::Error::Invalid("segment header is cut short");
  const uint8_t* p = in.data();
  if (std::memcmp(p, segmentMagic, 8) != 0) return base::Error::Invalid("not a journal segment");
  // Checked before the checksum, so that another version is reported as such and not as damage.
  if (GetU32(p + 8) != FormatVersion) {
    return base::Error::Invalid("journal segment of unknown version " + std::to_string(GetU32(p + 8)));
  }
  // Bytes 36 to 39 lie outside the checksum, so only this zero test notices a change there.
  if (GetU32(p + 32) != crcOf(p, 32) || GetU32(p + 12) != 0 || GetU32(p + 36) != 0) {
    return base::Error::Invalid("segment header checksum does not match");
  }
  SegmentHeader h{GetU64(p + 16), GetU64(p + 24)};
  if (h.ID == 0) return base::Error::Invalid("segment header names identity 0");
  return h;
}

std::string SegmentName(uint64_t id, uint64_t start) {
  char buf[48];
  // Zero-padded to a fixed width, so names sort as their numbers do: id 0x2a and start 0x1000 give
  // 000000000000002a-0000000000001000.seg, 37 characters.
  std::snprintf(buf, sizeof buf, "%016llx-%016llx.seg", static_cast<unsigned long long>(id),
                static_cast<unsigned long long>(start));
  return buf;
}

std::optional<SegmentHeader> ParseSegmentName(std::string_view name) {
  // The length is tested first, which makes the index and both substr positions valid.
  if (name.size() != 16 + 1 + 16 + 4 || name[16] != '-' || name.substr(33) != ".seg") return std::nullopt;
  auto hex = [](std::string_view s) -> std::optional<uint64_t> {
    uint64_t v = 0;
    for (char c : s) {
      int d;
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        // Capital digits are refused because SegmentName does not write them, so each id and start
        // has a single accepted name. Sixteen digits fill the 64 bits exactly and none is shifted
        // out.
        d = c - 'a' + 10;
      } else {
        return std::nullopt;
      }
      v = (v << 4) | static_cast<uint64_t>(d);
    }
    return v;
  };
  const auto id = hex(name.substr(0, 16));
  const auto start = hex(name.substr(17, 16));
  if (!id || !start || *id == 0) return std::nullopt;
  return SegmentHeader{*id, *start};
}

// --- the tail note ---

std::vector<uint8_t> EncodeTailNote(const TailNote& n) {
  // Same field positions as a segment header; the magic is what keeps one from being read as the
  // other.
  std::vector<uint8_t> out(TailNoteSize, 0);
  std::memcpy(out.data(), tailMagic, 8);
  PutU32(out.data() + 8, FormatVersion);
  PutU64(out.data() + 16, n.ID);
  PutU64(out.data() + 24, n.Seq);
  PutU32(out.data() + 32, crcOf(out.data(), 32));
  return out;
}

base::Result<TailNote> DecodeTailNote(std::span<const uint8_t> in) {
  if (in.size() != TailNoteSize) return base::Error::Invalid("journal tail note has the wrong size");
  const uint8_t* p = in.data();
  if (std::memcmp(p, tailMagic, 8) != 0) return base::Error::Invalid("not a journal tail note");
  if (GetU32(p + 8) != FormatVersion) {
    return base::Error::Invalid("journal tail note of unknown version " + std::to_string(GetU32(p + 8)));
  }
  if (GetU32(p + 32) != crcOf(p, 32) || GetU32(p + 12) != 0 || GetU32(p + 36) != 0) {
    return base::Error::Invalid("journal tail note checksum does not match");
  }
  TailNote n{GetU64(p + 16), GetU64(p + 24)};
  if (n.ID == 0) return base::Error::Invalid("journal tail note names identity 0");
  return n;
}

// --- the state file ---

std::vector<uint8_t> EncodeState(const StateFile& s) {
  // Long texts are cut to MaxStateText without an error, since DecodeState refuses anything
  // longer.
  const size_t mp = std::min(s.MountPoint.size(), MaxStateText);
  const size_t rs = std::min(s.Reason.size(), MaxStateText);
  std::vector<uint8_t> out(stateFixedSize + mp + rs + 4, 0);
  uint8_t* p = out.data();
  std::memcpy(p, stateMagic, 8);
  PutU32(p + 8, FormatVersion);
  PutU32(p + 12, s.Closed ? stateClosed : 0);
  PutU64(p + 16, s.ID);
  PutU64(p + 24, s.First);
  PutU64(p + 32, s.Next);
  PutU64(p + 40, s.Dev);
  PutU64(p + 48, s.Fsid);
  PutU64(p + 56, static_cast<uint64_t>(s.FsType));
  PutU32(p + 64, static_cast<uint32_t>(s.HandleType));
  PutU32(p + 68, s.HandleSize);
  PutU64(p + 72, static_cast<uint64_t>(s.RenewedNs));
  PutU32(p + 80, static_cast<uint32_t>(mp));
  PutU32(p + 84, static_cast<uint32_t>(rs));
  std::memcpy(p + stateFixedSize, s.MountPoint.data(), mp);
  std::memcpy(p + stateFixedSize + mp, s.Reason.data(), rs);
  // The checksum is the last four bytes: texts of 5 and 10 bytes give 88 + 5 + 10 + 4 = 107, with
  // the checksum at 103.
  PutU32(p + out.size() - 4, crcOf(p, out.size() - 4));
  return out;
}

base::Result<StateFile> DecodeState(std::span<const uint8_t> in) {
  if (in.size() < stateFixedSize + 4) return base::Error::Invalid("journal state is cut short");
  const uint8_t* p = in.data();
  if (std::memcmp(p, stateMagic, 8) != 0) return base::Error::Invalid("not a journal state file");
  if (GetU32(p + 8) != FormatVersion) {
    return base::Error::Invalid("journal state of unknown version " + std::to_string(GetU32(p + 8)));
  }
  const uint32_t mp = GetU32(p + 80);
  const uint32_t rs = GetU32(p + 84);
  // Each text is bounded before the sum, so the sum cannot wrap even where size_t has 32 bits. The
  // exact match also rejects trailing bytes.
  if (mp > MaxStateText || rs > MaxStateText || in.size() != stateFixedSize + mp + rs + 4) {
    return base::Error::Invalid("journal state sizes do not fit the file");
  }
  if (GetU32(p + in.size() - 4) != crcOf(p, in.size() - 4)) {
    return base::Error::Invalid("journal state checksum does not match");
  }
  const uint32_t flags = GetU32(p + 12);
  // An unknown flag is an error, so a state that says more than this code understands is not half
  // obeyed.
  if ((flags & ~stateClosed) != 0) return base::Error::Invalid("journal state has unknown flags");
  StateFile s;
  s.Closed = (flags & stateClosed) != 0;
  s.ID = GetU64(p + 16);
  s.First = GetU64(p + 24);
  s.Next = GetU64(p + 32);
  s.Dev = GetU64(p + 40);
  s.Fsid = GetU64(p + 48);
  s.FsType = static_cast<int64_t>(GetU64(p + 56));
  s.HandleType = static_cast<int32_t>(GetU32(p + 64));
  s.HandleSize = GetU32(p + 68);
  s.RenewedNs = static_cast<int64_t>(GetU64(p + 72));
  s.MountPoint.assign(reinterpret_cast<const char*>(p + stateFixedSize), mp);
  s.Reason.assign(reinterpret_cast<const char*>(p + stateFixedSize + mp), rs);
  // A matching checksum proves only that the bytes are as written, so the values are checked as
  // well. First equal to Next is allowed: the journal holds no records.
  if (s.ID == 0) return base::Error::Invalid("journal state names identity 0");
  if (s.First > s.Next) return base::Error::Invalid("journal state's first sequence is past its next");
  if (s.HandleSize > MaxHandleSize) return base::Error::Invalid("journal state's handle size is too large");
  return s;
}

// --- folder names ---

std::string FolderName(std::string_view mountPoint) {
  // Collapse repeated slashes and drop them at both ends, as systemd-escape --path does.
  std::string path;
  for (char c : mountPoint) {
    // "//srv///data/" becomes "srv/data"; a slash at the end is still kept here and is removed
    // after the loop.
    if (c == '/' && (path.empty() || path.back() == '/')) continue;
    path.push_back(c);
  }
  while (!path.empty() && path.back() == '/') path.pop_back();
  // The root folder "/" has nothing left at this point, and neither has an empty mount point; both
  // give "-".
  if (path.empty()) return "-";
  std::string out;
  for (size_t i = 0; i < path.size(); i++) {
    const auto c = static_cast<unsigned char>(path[i]);
    // A hyphen is not plain because it stands for a slash: "/a/b" gives "a-b", but "/a-b" gives
    // "a\x2db". A dot is escaped only at the very front, so the folder is never hidden and never
    // "..".
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' ||
                       c == '_' || (c == '.' && i > 0);
    if (c == '/') {
      out.push_back('-');
    } else if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[8];
      // Works byte by byte, so a two-byte UTF-8 letter becomes two escapes. The unsigned c keeps
      // values above 127 at two digits.
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out;
}

}  // namespace quillon::chjournal
