// UTF-8 decoding with the usual replacement rule: each byte of an invalid sequence is one U+FFFD.
#pragma once

#include <cstddef>
#include <string_view>

namespace quillon::base {

inline constexpr char32_t kRuneError = 0xFFFD;

struct DecodedRune {
  char32_t rune;  // kRuneError for an invalid sequence (size 1) or an encoded U+FFFD (size 3)
  size_t size;    // bytes consumed; 0 only for empty input
};

// Decodes the first character of s. Overlong forms, surrogates and values above U+10FFFF are invalid.
DecodedRune DecodeRune(std::string_view s);

// True when s is entirely valid UTF-8.
bool ValidUtf8(std::string_view s);

}  // namespace quillon::base
