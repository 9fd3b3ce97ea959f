// Fuzz target: strict Base64 (the aclsum and acl members of posted outcomes). Every input is decoded and held
// against a plain reference decoder written from the rules in base64.h: the same texts are taken, with the
// same bytes, and the same are refused, at the same input byte. The input's bytes are also encoded and must
// decode back to themselves, and a text that was taken must be what encodeByte writes for its bytes, up to the
// unused bits of its last character and the line breaks it may hold.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scanner/cmd/quillon/base64.h"

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

[[noreturn]] void fault(const std::string& what, std::string_view text) {
  std::fprintf(stderr, "base64 fuzz: %s\ntext (%zu bytes): %.*s\n", what.c_str(), text.size(),
               static_cast<int>(text.size() > 2000 ? 2000 : text.size()), text.data());
  std::abort();
}

struct reference {
  std::optional<std::string> bytes;  // set when the text is taken
  size_t badAt = 0;                  // else the input byte named in the refusal
};

// Line feeds and carriage returns are dropped; what remains must be groups of four characters of the
// alphabet, the last of which may end in "=" or "==" (with two or three characters before the padding).
// A refusal names the first character that cannot stand where it is, or the end of a text that stops inside
// a group.
reference referenceDecode(std::string_view text) {
  std::string chars;
  std::vector<size_t> at;  // where each of chars stands in text
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' || text[i] == '\r') continue;
    chars.push_back(text[i]);
    at.push_back(i);
  }
  reference r;
  std::string out;
  for (size_t g = 0; g < chars.size(); g += 4) {
    const bool last = g + 4 >= chars.size();
    uint32_t acc = 0;
    int data = 0;
    for (size_t k = 0; k < 4; ++k) {
      if (g + k >= chars.size()) {
        r.badAt = text.size();  // the text ends inside a group
        return r;
      }
      const char ch = chars[g + k];
      if (ch == '=') {
        // Padding after at least two data characters, and only padding after it; a padded group ends the
        // text.
        if (k < 2) {
          r.badAt = at[g + k];
          return r;
        }
        acc <<= 6;
        continue;
      }
      const size_t v = kAlphabet.find(ch);
      if (v == std::string_view::npos || data != static_cast<int>(k)) {
        r.badAt = at[g + k];
        return r;
      }
      acc = (acc << 6) | static_cast<uint32_t>(v);
      ++data;
    }
    out.push_back(static_cast<char>(acc >> 16));
    if (data >= 3) out.push_back(static_cast<char>((acc >> 8) & 0xFF));
    if (data == 4) out.push_back(static_cast<char>(acc & 0xFF));
    if (data < 4 && !last) {
      r.badAt = at[g + 4];
      return r;
    }
  }
  r.bytes = std::move(out);
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using quillon::cmd::decodeStr;
  using quillon::cmd::encodeByte;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto got = decodeStr(text);
  const reference want = referenceDecode(text);
  if (got.ok() != want.bytes.has_value()) {
    fault(got.ok() ? "taken, but the rules refuse it at byte " + std::to_string(want.badAt)
                   : "refused (" + got.error().message() + "), but the rules take it",
          text);
  }
  if (got.ok()) {
    if (*got != *want.bytes) fault("decoded to other bytes than the rules give", text);
    // Taken: it is encodeByte's text for those bytes, but for the bits the last character carries beyond
    // the last byte, and for line breaks.
    std::string stripped;
    for (char ch : text) {
      if (ch != '\n' && ch != '\r') stripped.push_back(ch);
    }
    const std::string again = encodeByte(*got);
    if (again.size() != stripped.size()) fault("a taken text is not as long as its bytes' encoding", text);
    for (size_t i = 0; i < again.size(); ++i) {
      if (again[i] == stripped[i]) continue;
      const bool lastData = i + 1 == again.size() || again[i + 1] == '=';
      if (!lastData || again[i] == '=' || stripped[i] == '=') fault("a taken text differs from its bytes' encoding", text);
    }
  } else {
    if (got.error().kind() != quillon::base::ErrorKind::kInvalid) fault("a refusal that is not kInvalid", text);
    const std::string expected = "illegal base64 data at input byte " + std::to_string(want.badAt);
    if (got.error().message() != expected) {
      fault("refusal \"" + got.error().message() + "\" where the rules say \"" + expected + "\"", text);
    }
  }

  // The input as bytes: its encoding is the alphabet and padding only, and decodes back to it.
  const std::string enc = encodeByte(text);
  if (enc.size() != (size + 2) / 3 * 4) fault("an encoding of the wrong length", text);
  if (enc.find_first_not_of(std::string(kAlphabet) + "=") != std::string::npos) {
    fault("an encoding with a character outside the alphabet", text);
  }
  const auto back = decodeStr(enc);
  if (!back.ok()) fault("its encoding is refused: " + back.error().message(), text);
  if (*back != text) fault("its encoding decodes to other bytes", text);
  return 0;
}
