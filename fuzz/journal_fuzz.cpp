// Fuzz target: the Linux change journal's files and the change recorder's inputs. The first byte chooses
// what the rest is:
//   0: a segment's records, scanned as the reader does (1: the same with each frame's CRC made right first,
//      so that the fuzzer gets past the checksum to the checks behind it);
//   2: a state file (3: with its CRC made right);
//   4: a segment header (5: with its CRC made right);
//   6: a segment file name and a mount point's folder name;
//   7: the events of one fanotify read;
//   8: the text of /proc/self/mountinfo.
// Decoders never read outside their buffer (AddressSanitizer); what they accept encodes back to the same
// bytes; a scan accounts for every byte it took; every record made from fanotify events can be journaled.
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/scanner/chjournal/chjournal.h"
#include "pkg/scanner/chjournal/format.h"
#include "recorder/events.h"
#include "recorder/mountinfo.h"

namespace quillon {
namespace {

using chjournal::Record;

[[noreturn]] void fault(const std::string& what) {
  std::fprintf(stderr, "journal fuzz: %s\n", what.c_str());
  std::abort();
}

uint32_t crc(const uint8_t* p, size_t n) {
  return static_cast<uint32_t>(::crc32(::crc32(0L, Z_NULL, 0), p, static_cast<uInt>(n)));
}

// Writes the right CRC into every frame whose length field fits the buffer.
void fixRecordCRCs(std::vector<uint8_t>& b) {
  for (size_t at = 0; at <= b.size() && b.size() - at >= chjournal::RecordFixedSize;) {
    const size_t len = chjournal::GetU32(&b[at]);
    if (len < chjournal::RecordFixedSize || len > b.size() - at) return;
    chjournal::PutU32(&b[at + 4], crc(&b[at + 8], len - 8));
    at += (len + 7) / 8 * 8;
  }
}

void records(std::span<const uint8_t> in) {
  const uint64_t seq = 1000;
  std::vector<Record> out;
  const chjournal::Scan s = chjournal::ScanRecords(in, seq, SIZE_MAX, &out);
  if (s.Used > in.size()) fault("a scan took more bytes than it was given");
  if (s.Records != out.size()) fault("a scan counted other records than it gave");
  if (s.End == chjournal::Framing::kDamaged && s.Problem.empty()) fault("damage without a reason");
  // Every record taken encodes back to the bytes it came from, at the sequence its place gives.
  size_t at = 0;
  for (const Record& r : out) {
    if (r.Seq != seq + at) fault("a record's sequence is not its place");
    std::vector<uint8_t> enc;
    if (!chjournal::AppendRecord(enc, r).ok()) fault("a decoded record cannot be encoded");
    if (enc.size() != chjournal::EncodedSize(r) || enc.size() > in.size() - at ||
        !std::equal(enc.begin(), enc.end(), in.begin() + static_cast<std::ptrdiff_t>(at))) {
      fault("a decoded record does not encode back to its bytes");
    }
    at += enc.size();
  }
  if (at != s.Used) fault("the records taken do not add up to the bytes used");
  // A scan that stops for maxBytes takes a prefix of the same records.
  if (out.size() > 1) {
    std::vector<Record> some;
    const chjournal::Scan t = chjournal::ScanRecords(in, seq, 1, &some);
    if (some.size() != 1 || !(some[0] == out[0]) || t.End != chjournal::Framing::kRecord) {
      fault("a scan limited to one record took another");
    }
  }
}

void state(std::span<const uint8_t> in) {
  auto s = chjournal::DecodeState(in);
  if (!s.ok()) {
    if (s.error().kind() != base::ErrorKind::kInvalid) fault("a refused state that is not kInvalid");
    return;
  }
  const std::vector<uint8_t> enc = chjournal::EncodeState(*s);
  if (!std::equal(enc.begin(), enc.end(), in.begin(), in.end())) fault("a state does not encode back to its bytes");
  if (s->ID == 0 || s->First > s->Next) fault("a state that cannot be true was accepted");
}

void header(std::span<const uint8_t> in) {
  auto h = chjournal::DecodeSegmentHeader(in);
  if (!h.ok()) return;
  const std::vector<uint8_t> enc = chjournal::EncodeSegmentHeader(*h);
  if (enc.size() != chjournal::SegmentHeaderSize || in.size() < enc.size() ||
      !std::equal(enc.begin(), enc.end(), in.begin())) {
    fault("a segment header does not encode back to its bytes");
  }
}

void names(std::string_view text) {
  if (auto h = chjournal::ParseSegmentName(text)) {
    if (chjournal::SegmentName(h->ID, h->Start) != text) fault("a segment name does not read back");
  }
  const std::string folder = chjournal::FolderName(text);
  if (folder.empty() || folder.find('/') != std::string::npos || folder == "." || folder == "..") {
    fault("a mount point gives no usable folder name: " + folder);
  }
}

void events(std::span<const uint8_t> in) {
  std::vector<Record> out(1);  // records are appended after what is there
  auto b = recorder::ParseEvents(in, 7, out);
  if (!b.ok() && b.error().kind() != base::ErrorKind::kInvalid) fault("refused events that are not kInvalid");
  if (b.ok() && b->Lost && b->AfterLoss > out.size() - 1) fault("records after a loss start past the end");
  for (size_t i = 1; i < out.size(); i++) {
    std::vector<uint8_t> enc;
    if (!chjournal::AppendRecord(enc, out[i]).ok()) fault("an event gave a record that cannot be journaled");
    if ((out[i].Mask & ~chjournal::KnownEvents) != 0) fault("a record with unknown event bits");
  }
}

void mountinfo(std::string_view text) {
  const std::vector<recorder::Mount> mounts = recorder::ParseMountInfo(text);
  for (const recorder::Mount& m : mounts) {
    if (!recorder::MountAt(mounts, m.Point)) fault("a parsed mount point is not found");
    if (recorder::MountChange(m, {m})) fault("a mount differs from itself");
    if (auto c = recorder::MountChange(m, {}); !c || !c->Unmounted) fault("a mount is not gone from an empty table");
  }
}

}  // namespace
}  // namespace quillon

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillon;
  if (size == 0) return 0;
  std::vector<uint8_t> rest(data + 1, data + size);
  const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
  switch (data[0] % 9) {
    case 1: fixRecordCRCs(rest); [[fallthrough]];
    case 0: records(rest); break;
    case 3:
      if (rest.size() >= 4) chjournal::PutU32(&rest[rest.size() - 4], crc(rest.data(), rest.size() - 4));
      [[fallthrough]];
    case 2: state(rest); break;
    case 5:
      if (rest.size() >= chjournal::SegmentHeaderSize) chjournal::PutU32(&rest[32], crc(rest.data(), 32));
      [[fallthrough]];
    case 4: header(rest); break;
    case 6: names(text); break;
    case 7: events(rest); break;
    case 8: mountinfo(text); break;
  }
  return 0;
}
