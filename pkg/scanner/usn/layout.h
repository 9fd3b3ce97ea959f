// The byte layouts of the change-journal volume controls and journal records (Windows layouts, little-endian),
// as free functions over byte buffers. Decoders check every length and offset against the buffer they are
// given and refuse what does not fit, so a short or lying buffer is an error value, never a read past its
// end. Encoders exist for the test device and for round-trip tests; the reader itself only encodes requests.
// Portable and stateless: safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "pkg/fs/fs.h"

namespace quillon::usn {

using USN = int64_t;
// A file reference number: on NTFS the 64-bit number in LowBytes and HighBytes 0; on ReFS the two
// little-endian halves of the 128-bit identifier. The same values as the inode helpers of the file system.
using FRN = fs::Inode;

// Volume-control codes.
inline constexpr uint32_t FsctlReadUsnJournal = 0x900BB;
inline constexpr uint32_t FsctlCreateUsnJournal = 0x900E7;
inline constexpr uint32_t FsctlQueryUsnJournal = 0x900F4;

// File-identifier types of an open by identifier.
inline constexpr int32_t FileIDTypeNTFS = 0;      // 64-bit identifier
inline constexpr int32_t FileIDTypeExtended = 2;  // 128-bit identifier (ReFS)

// Names longer than this many UTF-16 units are refused.
inline constexpr size_t MaxNameUnits = 4096;

// The journal's description (query result), 56 bytes.
struct JournalData {
  uint64_t UsnJournalID = 0;
  USN FirstUsn = 0;
  USN NextUsn = 0;
  USN LowestValidUsn = 0;
  USN MaxUsn = 0;
  uint64_t MaximumSize = 0;
  uint64_t AllocationDelta = 0;
  bool operator==(const JournalData&) const = default;
};
inline constexpr size_t JournalDataSize = 56;
std::array<uint8_t, JournalDataSize> EncodeJournalData(const JournalData& d);
// kInvalid when in holds fewer than 56 bytes; bytes after the 56th are ignored.
base::Result<JournalData> DecodeJournalData(std::span<const uint8_t> in);

// The input of a journal creation, 16 bytes.
struct CreateData {
  uint64_t MaximumSize = 0;
  uint64_t AllocationDelta = 0;
  bool operator==(const CreateData&) const = default;
};
inline constexpr size_t CreateDataSize = 16;
std::array<uint8_t, CreateDataSize> EncodeCreateData(const CreateData& d);
base::Result<CreateData> DecodeCreateData(std::span<const uint8_t> in);

// The input of a journal read: 40 bytes in version 0; version 1 adds the record versions wanted (48 bytes,
// with 4 bytes of alignment at the end).
struct ReadRequest {
  USN StartUsn = 0;
  uint32_t ReasonMask = 0;
  uint32_t ReturnOnlyOnClose = 0;
  uint64_t Timeout = 0;
  uint64_t BytesToWaitFor = 0;
  uint64_t UsnJournalID = 0;
  uint16_t MinMajorVersion = 0;  // version 1 only
  uint16_t MaxMajorVersion = 0;  // version 1 only
  bool operator==(const ReadRequest&) const = default;
};
inline constexpr size_t ReadRequestV0Size = 40;
inline constexpr size_t ReadRequestV1Size = 48;
std::array<uint8_t, ReadRequestV0Size> EncodeReadRequestV0(const ReadRequest& r);  // the versions are not written
std::array<uint8_t, ReadRequestV1Size> EncodeReadRequestV1(const ReadRequest& r);
// Version 0 leaves the versions 0.
base::Result<ReadRequest> DecodeReadRequestV0(std::span<const uint8_t> in);
base::Result<ReadRequest> DecodeReadRequestV1(std::span<const uint8_t> in);

// The input of an open by identifier, 24 bytes: size, type, then the 16-byte identifier.
struct FileIDDescriptor {
  uint32_t Size = 24;
  int32_t FileIDType = FileIDTypeNTFS;
  FRN Ino;
  bool operator==(const FileIDDescriptor& o) const {
    return Size == o.Size && FileIDType == o.FileIDType && Ino == o.Ino;
  }
};
inline constexpr size_t FileIDDescriptorSize = 24;
std::array<uint8_t, FileIDDescriptorSize> EncodeFileIDDescriptor(const FileIDDescriptor& d);
base::Result<FileIDDescriptor> DecodeFileIDDescriptor(std::span<const uint8_t> in);

// One journal record, as far as the reader uses it. Version 2 records carry a 64-bit reference number
// (Ino.HighBytes 0), version 3 records a 128-bit identifier.
struct Record {
  uint32_t RecordLength = 0;  // as read; set by the encoder
  FRN Ino;
  USN Usn = 0;
  std::string FileName;  // UTF-8
  FRN ParentIno;         // the folder the name is in
};
// Where the fields sit: the fixed part ends where the name of an encoded record begins.
inline constexpr size_t RecordV2FixedSize = 60;
inline constexpr size_t RecordV3FixedSize = 76;

// A record of major version 2 or 3, its length a multiple of 8 as the system writes them. The name is
// converted to UTF-16LE (invalid UTF-8 becomes U+FFFD); kInvalid for a name over MaxNameUnits units or a
// version other than 2 or 3. RecordLength of r is ignored.
base::Result<std::vector<uint8_t>> EncodeRecord(int version, const Record& r);

// The record at the start of in (in may go on past it). kInvalid when the record's length is smaller than
// the fixed part of its version or runs past in, when its major version is not `version`, when the name
// offset and length point outside the record or into its fixed part, when the name length is odd or over
// MaxNameUnits units. An unpaired surrogate in the name becomes U+FFFD.
base::Result<Record> DecodeRecord(int version, std::span<const uint8_t> in);

// What a batch read returned: the USN the next read starts from, and whether a record after lastUSN was
// met (the records after it were not taken).
struct BatchEnd {
  USN NextUsn = 0;
  bool PassedLast = false;
};
// Parses the output of a journal read (the bytes returned): the 8-byte next USN, then packed records of
// `version`, appended to records (which is cleared first) up to the first record whose Usn exceeds lastUSN.
// kInvalid for fewer than 8 bytes or a malformed record (the records before it stay in records).
base::Result<BatchEnd> ParseBatch(int version, std::span<const uint8_t> in, USN lastUSN, std::vector<Record>& records);

// Appends the 8-byte next USN of a batch; the test device then appends encoded records.
void AppendUsn(std::vector<uint8_t>& out, USN usn);

// UTF-8 to UTF-16 (the way back is winapi::Utf16ToUtf8); each invalid byte becomes U+FFFD.
std::u16string Utf8ToUtf16(std::string_view in);

// Writes path (UTF-8) with the \\?\ prefix as a final path into buf, NUL-terminated, with the results of
// OpenedFile::FinalPathName: the length in units without the NUL when it fits, else the size buf needs.
uint32_t WriteFinalPath(std::string_view path, std::span<char16_t> buf);

}  // namespace quillon::usn
