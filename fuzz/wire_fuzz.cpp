// Fuzz target: the JSON bodies of the scan control interface, read as each of the records a peer can send.
// Every input is read by the public decoder and by its two readers alone. The SAX reader defines the rules;
// the public decoder must give exactly what it gives (record and error text), the simdjson reader must never
// take a body the SAX reader refuses nor read one differently, a refused body leaves the record empty, and a
// record that was read encodes to a body that reads back to the same record (the numbers of a statistics map
// to the same values).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/utf8.h"
#include "scanner/cmd/quillon/wire.h"
#include "scanner/cmd/quillon/wire_decode_internal.h"
#include "scanner/cmd/quillon/wire_testutil.h"

namespace quillon::cmd {
namespace {

using nlohmann::json;

[[noreturn]] void fault(const char* record, const std::string& what, std::string_view body) {
  std::fprintf(stderr, "wire fuzz (%s): %s\nbody (%zu bytes): %.*s\n", record, what.c_str(), body.size(),
               static_cast<int>(body.size() > 2000 ? 2000 : body.size()), body.data());
  std::abort();
}

using wiretest::same;
using wiretest::sameJSON;

// After a trip through the encoder: numbers in a statistics map keep their value but not their type, since
// floats are written in their shortest form (100.0 as 100, -0.0 as -0) and an integer 0 without its sign.
template <typename T>
bool sameAfterEncoding(const T& a, const T& b) {
  return same(a, b);
}
template <>
bool sameAfterEncoding(const StatOutput& a, const StatOutput& b) {
  return a.Rc == b.Rc && a.Message == b.Message && json(a.Result) == json(b.Result);
}

bool validUtf8(std::string_view s) {
  while (!s.empty()) {
    const base::DecodedRune r = base::DecodeRune(s);
    if (r.rune == base::kRuneError && r.size == 1) return false;
    s.remove_prefix(r.size);
  }
  return true;
}

template <typename T>
void check(const char* record, std::string_view body) {
  T sax;
  const base::Error saxErr = wireinternal::readSaxOnly(body, sax);
  T pub;
  const base::Error pubErr = readRequest(body, pub);
  if (pubErr.message() != saxErr.message()) {
    fault(record, "the decoder's error \"" + pubErr.message() + "\" is not the SAX reader's \"" + saxErr.message() +
                      "\"",
          body);
  }
  if (!same(pub, sax)) fault(record, "the decoder read the body differently from the SAX reader", body);
  if (!pubErr.ok()) {
    if (pubErr.kind() != base::ErrorKind::kInvalid) fault(record, "a refusal that is not kInvalid", body);
    if (!same(pub, T{})) fault(record, "a refused body left the record filled", body);
    // Error texts travel in replies and log lines.
    if (!validUtf8(pubErr.message())) fault(record, "the error text is not UTF-8: " + pubErr.message(), body);
  }

  T simd;
  if (wireinternal::readSimdOnly(body, simd)) {
    if (!saxErr.ok()) fault(record, "simdjson took a body the SAX reader refuses (" + saxErr.message() + ")", body);
    if (!same(simd, sax)) fault(record, "simdjson read the body differently from the SAX reader", body);
  }
  if (!saxErr.ok()) return;

  std::string encoded;
  if (const base::Error err = encodeJSON(encoded, sax); !err.ok()) {
    // A statistics map may hold a number beyond a double's range (1e400), which no JSON text can carry.
    if (std::is_same_v<T, StatOutput> && err.message().find("infinite") != std::string::npos) return;
    fault(record, "a record that was read does not encode: " + err.message(), body);
  }
  T back;
  if (const base::Error err = readRequest(encoded, back); !err.ok()) {
    fault(record, "the encoded record does not read back: " + err.message() + "\nencoded: " + encoded, body);
  }
  if (!sameAfterEncoding(back, sax)) fault(record, "the encoded record reads back differently\nencoded: " + encoded, body);
}

void checkScanOptionsRead(std::string_view body) {
  ScanOptions pub;
  const base::Error pubErr = readRequest(body, pub);
  const ScanOptionsRead r = readScanOptions(body);
  if (r.Err.message() != pubErr.message()) fault("ScanOptionsRead", "its error is not readRequest's", body);
  if (pubErr.ok() && !(r.Options == pub)) fault("ScanOptionsRead", "its options are not readRequest's", body);
}

}  // namespace
}  // namespace quillon::cmd

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillon::cmd;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  check<ScanOptions>("ScanOptions", body);
  check<std::vector<InputItem>>("InputItem list", body);
  check<RegisterInput>("RegisterInput", body);
  check<RestOutput>("RestOutput", body);
  check<StatOutput>("StatOutput", body);
  check<USNDetailOutput>("USNDetailOutput", body);
  checkScanOptionsRead(body);
  return 0;
}
