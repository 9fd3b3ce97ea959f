// The byte layouts of the change journal's files, as free functions over byte buffers: the records, the
// segment header, the state file, and the names of segments and journal folders. Decoders check every length
// against the buffer they are given and refuse what does not fit, so a damaged file is an error value, never a
// read past its end. Little-endian throughout. Stateless: safe from any thread.
//
// A record (its length a multiple of 8):
//    0 u32 length of the whole record         4 u32 CRC-32 (zlib) of bytes 8..length
//    8 u32 event bits (Event)                 12 u16 name size    14 u8 object size    15 u8 parent size
//   16 i32 object handle type                 20 i32 parent handle type
//   24 i64 time, nanoseconds since 1970 UTC
//   32 16 bytes object handle                 48 16 bytes parent handle   (zero after their sizes)
//   64 the name's bytes, then zeros up to the length
// A segment file: a 40-byte header ("QJSEGMNT", u32 version, u32 0, u64 identity, u64 first sequence, u32
// CRC-32 of bytes 0..31, u32 0), then records back to back; the record at file offset o has the sequence
// first + (o - 40).
// The tail note, which the writer overwrites in place now and then: "QJTAIL\0\0", u32 version, u32 0, u64
// identity, u64 sequence (where the records it had written then ended: a record's start), u32 CRC-32 of bytes
// 0..31, u32 0; 40 bytes, the segment header's shape.
// The state file: "QJSTATE\0", u32 version, u32 flags (1: closed), u64 identity, u64 first, u64 next, u64
// st_dev, u64 f_fsid, i64 f_type, i32 handle type, u32 handle size, i64 renewal time (ns since 1970), u32
// mount point size, u32 reason size, the mount point's bytes, the reason's bytes, u32 CRC-32 of all before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "pkg/scanner/chjournal/chjournal.h"

namespace quillon::chjournal {

inline constexpr uint32_t FormatVersion = 1;

// --- records ---

inline constexpr size_t RecordFixedSize = 64;
// The largest record: the fixed part and the longest name, padded.
inline constexpr size_t MaxRecordSize = RecordFixedSize + ((MaxNameSize + 7) / 8) * 8;

// The bytes the record takes in a segment.
size_t EncodedSize(const Record& r);
// Appends r's bytes to out (r.Seq is not stored: a record's place gives it). kInvalid for a name over
// MaxNameSize bytes or a handle over MaxHandleSize bytes; out is unchanged then.
base::Error AppendRecord(std::vector<uint8_t>& out, const Record& r);

// How the bytes at the start of a buffer read as a record.
enum class Framing {
  kRecord,     // a whole, intact record
  kShort,      // the buffer ends inside the record (or inside its length field): a torn or unfinished tail
  kDamaged,    // the record is complete in the buffer but fails its checks
};
struct Decoded {
  Framing How = Framing::kDamaged;
  size_t Size = 0;      // kRecord: the record's length
  std::string Problem;  // kDamaged: what is wrong
};
// Reads the record at the start of in into r (r.Seq is left alone). A length field that is not a multiple of 8,
// below the fixed size or above MaxRecordSize is kDamaged; so are a wrong CRC, sizes that do not fit, and
// non-zero bytes where zeros belong.
Decoded DecodeRecord(std::span<const uint8_t> in, Record& r);

// What ScanRecords found.
struct Scan {
  size_t Used = 0;       // bytes of whole records taken
  size_t Records = 0;    // how many
  Framing End = Framing::kShort;  // why it stopped: kShort at the end of in (or a torn record), kDamaged,
                                  // or kRecord when it stopped for maxBytes
  std::string Problem;   // with kDamaged
};
// Decodes the records at the start of in, the first with sequence seq, appending them to out (when not null)
// until in ends, a record fails, or the records taken reach maxBytes (at least one is taken when there is one).
Scan ScanRecords(std::span<const uint8_t> in, uint64_t seq, size_t maxBytes, std::vector<Record>* out);

// --- segments ---

inline constexpr size_t SegmentHeaderSize = 40;
struct SegmentHeader {
  uint64_t ID = 0;
  uint64_t Start = 0;
  bool operator==(const SegmentHeader&) const = default;
};
std::vector<uint8_t> EncodeSegmentHeader(const SegmentHeader& h);
// kInvalid for a short buffer, a wrong magic, version or CRC, or an identity of 0.
base::Result<SegmentHeader> DecodeSegmentHeader(std::span<const uint8_t> in);

// "<identity>-<first sequence>.seg", both as 16 lowercase hexadecimal digits.
std::string SegmentName(uint64_t id, uint64_t start);
// The identity and first sequence a segment's file name gives; nothing for any other name.
std::optional<SegmentHeader> ParseSegmentName(std::string_view name);

// --- the tail note ---

inline constexpr size_t TailNoteSize = 40;
struct TailNote {
  uint64_t ID = 0;   // the identity whose records it speaks of
  uint64_t Seq = 0;  // a sequence at which one of its records starts (or its records ended then)
  bool operator==(const TailNote&) const = default;
};
std::vector<uint8_t> EncodeTailNote(const TailNote& n);
// kInvalid for anything but exactly one intact note: a wrong size, magic, version or CRC, or an identity of 0.
base::Result<TailNote> DecodeTailNote(std::span<const uint8_t> in);

// --- the state file ---

struct StateFile {
  uint64_t ID = 0;
  uint64_t First = 0;
  uint64_t Next = 0;     // the end of the records when the file was written (exact when Closed)
  bool Closed = false;   // written by a recorder that stopped cleanly
  uint64_t Dev = 0;      // st_dev of the watched file system
  uint64_t Fsid = 0;     // its statfs f_fsid, the two 32-bit words low first
  int64_t FsType = 0;    // its statfs f_type
  int32_t HandleType = 0;   // the handle type and size of the file system's root
  uint32_t HandleSize = 0;
  int64_t RenewedNs = 0;    // when this identity began, ns since 1970 UTC
  std::string MountPoint;
  std::string Reason;       // why this identity began
  bool operator==(const StateFile&) const = default;
};
inline constexpr size_t MaxStateText = 4096;  // the most bytes of the mount point, and of the reason
std::vector<uint8_t> EncodeState(const StateFile& s);
// kInvalid for anything but exactly one intact state: a wrong magic, version, size or CRC, an identity of 0,
// First above Next, texts over MaxStateText bytes, or unknown flags.
base::Result<StateFile> DecodeState(std::span<const uint8_t> in);

// --- folder names ---

// The journal folder's name for a mount point, escaped as systemd-escape --path does: slashes at both ends
// dropped, the others turned into '-', every byte but ASCII letters, digits, ':', '_' and a '.' that does not
// lead written as \xNN; the root is "-". So /srv/data gives srv-data, as in quillon-recorder@srv-data.service.
std::string FolderName(std::string_view mountPoint);

// --- little-endian helpers shared by the encoders and the readers of the package ---
void PutU32(uint8_t* p, uint32_t v);
void PutU64(uint8_t* p, uint64_t v);
uint32_t GetU32(const uint8_t* p);
uint64_t GetU64(const uint8_t* p);

}  // namespace quillon::chjournal
