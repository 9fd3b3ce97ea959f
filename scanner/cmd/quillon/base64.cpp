/*
 * Converts bytes to padded Base64 text and back. One alphabet string serves both directions: the
 * encoder indexes it directly, and the decoder looks characters up in a reverse table built from
 * it at compile time. Decoding is a single pass that stops at the first illegal character and puts
 * its byte offset into the error.
 */
#include "scanner/cmd/quillon/base64.h"

#include <array>
#include <cstdint>

namespace quillon::cmd {

// Hand-written: OpenSSL's EVP decoder accepts whitespace, missing padding and data after the padding,
// and the wire must reject exactly those.
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> makeDecodeTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  // The cast keeps the index in 0..255; a plain char may be signed, and a byte such as 0xFF would
  // then index below the array.
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr std::array<int8_t, 256> kDecode = makeDecodeTable();

base::Error illegalAt(size_t pos) {
  return base::Error::Invalid("illegal base64 data at input byte " + std::to_string(pos));
}

}  // namespace

std::string encodeByte(std::string_view bytes) {
  std::string out;
  out.resize((bytes.size() + 2) / 3 * 4);
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t i = 0, o = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    out[o++] = kAlphabet[v >> 18];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = kAlphabet[(v >> 6) & 63];
    out[o++] = kAlphabet[v & 63];
  }
  const size_t rest = bytes.size() - i;
  // One or two bytes are left over. For "f" (0x66), v is 0x660000, whose top sextets are 25 and
  // 32, giving "Zg" and then "==".
  if (rest > 0) {
    uint32_t v = uint32_t{in[i]} << 16;
    if (rest == 2) v |= uint32_t{in[i + 1]} << 8;
    out[o++] = kAlphabet[v >> 18];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out[o++] = '=';
  }
  return out;
}

base::Result<std::string> decodeStr(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t acc = 0;  // the sextets of the current quantum
  int n = 0;         // sextets (or pads) in the current quantum
  int pad = 0;
  bool ended = false;  // a padded quantum has closed the text
  for (size_t pos = 0; pos < text.size(); ++pos) {
    const char ch = text[pos];
    if (ch == '\n' || ch == '\r') continue;
    if (ended) return illegalAt(pos);
    if (ch == '=') {
      // A single sextet holds 6 bits, less than one byte, so padding needs two before it.
      if (n < 2) return illegalAt(pos);
      acc <<= 6;
      ++pad;
      if (++n == 4) {
        out.push_back(static_cast<char>(acc >> 16));
        if (pad == 1) out.push_back(static_cast<char>((acc >> 8) & 0xFF));
        ended = true;
      }
      continue;
    }
    const int v = kDecode[static_cast<unsigned char>(ch)];
    if (v < 0 || pad > 0) return illegalAt(pos);
    acc = (acc << 6) | static_cast<uint32_t>(v);
    if (++n == 4) {
      out.push_back(static_cast<char>(acc >> 16));
      out.push_back(static_cast<char>((acc >> 8) & 0xFF));
      out.push_back(static_cast<char>(acc & 0xFF));
      acc = 0;
      n = 0;
    }
  }
  // The text stopped inside a quantum: "Zg=" leaves n at 3 and is reported at offset 3. A padded
  // quantum leaves n at 4, hence the test of ended.
  if (n != 0 && !ended) return illegalAt(text.size());
  return out;
}

}  // namespace quillon::cmd
