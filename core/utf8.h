#pragma once
// UTF-8 text helpers for what readers type and what documents carry.
#include <cstddef>
#include <string>
#include <string_view>

namespace utf8 {

// The length of the well-formed UTF-8 sequence of a non-ASCII character at s[i], with its
// code point in `cp`; 0 when there is none (and for ASCII). Text in other scripts passes
// here for every character, hence one bounds check and the ranges checked on the value.
inline std::size_t sequence_at(std::string_view s, std::size_t i, char32_t& cp) {
  if (i >= s.size()) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  const std::size_t left = s.size() - i;
  const auto continues = [p](std::size_t k) { return (p[k] & 0xC0) == 0x80; };
  const unsigned b = p[0];
  if (b >= 0xC2 && b <= 0xDF) {
    if (left < 2 || !continues(1)) return 0;
    cp = ((b & 0x1F) << 6) | (p[1] & 0x3F);
    return 2;
  }
  if (b >= 0xE0 && b <= 0xEF) {
    if (left < 3 || !continues(1) || !continues(2)) return 0;
    cp = ((b & 0x0F) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3F);
    return cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF) ? 3 : 0;  // not overlong, no surrogate
  }
  if (b >= 0xF0 && b <= 0xF4) {
    if (left < 4 || !continues(1) || !continues(2) || !continues(3)) return 0;
    cp = ((b & 0x07) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3F);
    return cp >= 0x10000 && cp <= 0x10FFFF ? 4 : 0;
  }
  return 0;
}

// Without the characters of Unicode's White_Space property at either end.
std::string_view trim_white_space(std::string_view s);

// The bytes read as UTF-8, each maximal invalid sequence replaced by U+FFFD.
std::string decode_lossy(std::string_view bytes);

}  // namespace utf8
