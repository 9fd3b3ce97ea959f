// Fuzz target: change-journal buffers. The first byte chooses what the rest is:
// - even: the output of a journal read (ParseBatch, record version 2 or 3 and the last USN from the bytes
//   after it), and the fixed-size layouts (journal data, creation data, read requests, file identifier
//   descriptor) read from the same bytes;
// - odd: the script of a journal device (every answer the reader gets: query and read outputs, errors,
//   final paths and their sizes), read by the journal reader from Init to the end.
// Decoders never read outside their buffer (AddressSanitizer), every record taken lies inside the read's
// output and reads back the same after encoding, a fixed layout encodes back to its bytes, and the reader
// ends with a record count bounded by what it was given.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "pkg/scanner/usn/layout.h"
#include "pkg/scanner/usn/usn.h"
#include "pkg/scanner/usn/usn_internal.h"
#include "pkg/winapi/winapi.h"

namespace quillon::usn {
namespace {

[[noreturn]] void fault(const std::string& what) {
  std::fprintf(stderr, "usn fuzz: %s\n", what.c_str());
  std::abort();
}

int64_t le64(std::span<const uint8_t> b) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8 && i < b.size(); i++) v |= uint64_t{b[i]} << (8 * i);
  return static_cast<int64_t>(v);
}

// A fixed layout that was decoded encodes back to the bytes it came from.
template <size_t N>
void sameBytes(const char* what, const std::array<uint8_t, N>& enc, std::span<const uint8_t> in, size_t n = N) {
  if (!std::equal(enc.begin(), enc.begin() + static_cast<std::ptrdiff_t>(n), in.begin())) {
    fault(std::string(what) + " does not encode back to its bytes");
  }
}

void layouts(int version, std::span<const uint8_t> in) {
  const USN lastUSN = le64(in);
  std::span<const uint8_t> out = in.size() >= 8 ? in.subspan(8) : in.subspan(in.size());

  std::vector<Record> records;
  auto end = ParseBatch(version, out, lastUSN, records);
  if (!end.ok() && end.error().kind() != base::ErrorKind::kInvalid) fault("a refusal that is not kInvalid");
  size_t off = 8;
  for (const Record& r : records) {
    if (r.Usn > lastUSN) fault("a record after the last USN was taken");
    if (r.RecordLength == 0 || r.RecordLength > out.size() - off) fault("a record runs past the read's output");
    auto again = DecodeRecord(version, out.subspan(off, r.RecordLength));
    if (!again.ok()) fault("a record taken from a batch does not read on its own: " + again.error().message());
    if (again->Ino != r.Ino || again->Usn != r.Usn || again->FileName != r.FileName) {
      fault("a record reads differently on its own");
    }
    auto enc = EncodeRecord(version, r);
    if (!enc.ok()) fault("a record that was read does not encode: " + enc.error().message());
    auto back = DecodeRecord(version, *enc);
    if (!back.ok()) fault("an encoded record does not read back: " + back.error().message());
    if (back->Ino != r.Ino || back->Usn != r.Usn || back->FileName != r.FileName) {
      fault("an encoded record reads back differently");
    }
    off += r.RecordLength;
  }
  if (end.ok()) {
    if (end->NextUsn != le64(out)) fault("the next USN is not the read's first 8 bytes");
    if (!end->PassedLast && off != out.size()) fault("a batch ended before its output without passing the last USN");
    if (end->PassedLast) {
      auto next = DecodeRecord(version, out.subspan(off));
      if (!next.ok() || next->Usn <= lastUSN) fault("a batch said it passed the last USN where it did not");
    }
  }

  if (auto d = DecodeJournalData(in); d.ok()) sameBytes("journal data", EncodeJournalData(*d), in);
  if (auto d = DecodeCreateData(in); d.ok()) sameBytes("journal creation data", EncodeCreateData(*d), in);
  if (auto d = DecodeReadRequestV0(in); d.ok()) sameBytes("read request v0", EncodeReadRequestV0(*d), in);
  // The last 4 bytes of a version 1 request are alignment and are not kept.
  if (auto d = DecodeReadRequestV1(in); d.ok()) sameBytes("read request v1", EncodeReadRequestV1(*d), in, 44);
  if (auto d = DecodeFileIDDescriptor(in); d.ok()) sameBytes("file identifier descriptor", EncodeFileIDDescriptor(*d), in);

  // A journal name as UTF-16 and back: valid UTF-8 is kept, anything else turns into U+FFFD; the way back
  // stops at a NUL.
  const std::string_view text(reinterpret_cast<const char*>(in.data()), in.size());
  std::u16string wide = Utf8ToUtf16(text);
  const std::string narrow = winapi::Utf16ToUtf8(wide, wide.size());
  wide.resize(std::min(wide.size(), wide.find(u'\0')));
  if (Utf8ToUtf16(narrow) != wide) fault("a name does not survive UTF-16 and back");
}

// ---- The journal reader against a scripted device ----

struct script {
  FuzzedDataProvider& in;
  size_t handedOut = 0;  // bytes of read outputs given to the reader
};

class scriptedFile final : public OpenedFile {
 public:
  explicit scriptedFile(script& s) : s(s) {}
  base::Result<uint32_t> FinalPathName(std::span<char16_t> buf) override {
    if (s.in.ConsumeBool()) return base::Error::Other("final path: scripted failure");
    if (s.in.ConsumeBool()) {
      // Asks for a larger buffer, as the system does when the path does not fit; possibly an absurd size.
      return s.in.ConsumeIntegralInRange<uint32_t>(static_cast<uint32_t>(buf.size()), UINT32_MAX);
    }
    const std::string path = s.in.ConsumeRandomLengthString(600);
    const std::u16string wide = Utf8ToUtf16(path);
    const size_t n = std::min(wide.size(), buf.size() - 1);
    std::copy_n(wide.begin(), n, buf.begin());
    buf[n] = u'\0';
    return static_cast<uint32_t>(n);
  }

 private:
  script& s;
};

class scriptedVolume final : public Volume {
 public:
  explicit scriptedVolume(script& s) : s(s) {}
  base::Result<size_t> Control(uint32_t code, std::span<const uint8_t>, std::span<uint8_t> out) override {
    if (s.in.ConsumeBool()) return base::Error::Other("volume control: scripted failure");
    if (code == FsctlCreateUsnJournal) return size_t{0};
    const size_t n = s.in.ConsumeIntegralInRange<size_t>(0, out.size());
    const std::vector<uint8_t> bytes = s.in.ConsumeBytes<uint8_t>(n);
    std::copy(bytes.begin(), bytes.end(), out.begin());
    if (code == FsctlReadUsnJournal) s.handedOut += bytes.size();
    return bytes.size();
  }
  base::Result<std::unique_ptr<OpenedFile>> OpenByID(std::span<const uint8_t> descriptor) override {
    if (descriptor.size() != FileIDDescriptorSize) fault("an identifier descriptor of the wrong size");
    if (s.in.ConsumeBool()) return base::Error(base::ErrorKind::kNotFound, "open by identifier: scripted absence");
    return std::unique_ptr<OpenedFile>(std::make_unique<scriptedFile>(s));
  }

 private:
  script& s;
};

class scriptedDevice final : public Device {
 public:
  explicit scriptedDevice(script& s) : s(s) {}
  base::Result<std::unique_ptr<Volume>> OpenVolume(const std::string&) override {
    if (s.in.ConsumeBool()) return base::Error::Other("open volume: scripted failure");
    return std::unique_ptr<Volume>(std::make_unique<scriptedVolume>(s));
  }
  base::Result<winfs::FileInformation> FileInfo(const std::string& path) override {
    if (s.in.ConsumeBool()) return base::Error(base::ErrorKind::kNotFound, "file info: scripted absence");
    return winfs::FileInformation::Empty(path);
  }

 private:
  script& s;
};

void reader(std::span<const uint8_t> bytes) {
  FuzzedDataProvider in(bytes.data(), bytes.size());
  script s{in};
  const bool isReFS = in.ConsumeBool();
  const uint64_t journalID = in.ConsumeIntegral<uint64_t>();
  const USN startUSN = in.ConsumeIntegral<int64_t>();
  InitResult init = Init(std::make_shared<scriptedDevice>(s), "C:", isReFS, journalID, startUSN);
  if (!init.Reader) return;
  Helper& h = *init.Reader;
  size_t records = 0;
  for (;;) {
    auto next = h.Next();
    if (!next.ok()) {
      auto again = h.Next();
      if (again.ok() || again.error().message() != next.error().message()) fault("a read error did not end the reading");
      break;
    }
    if (!*next) {
      auto again = h.Next();
      if (!again.ok() || *again) fault("the reader went on after its end");
      break;
    }
    EntryPtr e = *next;
    if (e->Usn > h.LastUSN()) fault("a record after the last USN was handed out");
    // The smallest record is 60 bytes.
    if (++records > s.handedOut / RecordV2FixedSize) fault("more records than the reads' outputs can hold");
    h.UpdatePathAndStat(*e);
  }
}

}  // namespace
}  // namespace quillon::usn

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> rest(data + 1, size - 1);
  if (data[0] & 1) {
    quillon::usn::reader(rest);
  } else {
    // Versions 2 and 3 mostly; now and then one the layouts do not know.
    const int version = (data[0] & 0x1E) == 0x1E ? data[0] >> 5 : 2 + ((data[0] >> 1) & 1);
    quillon::usn::layouts(version, rest);
  }
  return 0;
}
