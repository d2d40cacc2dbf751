#include "core/utf8.h"

namespace utf8 {

namespace {

unsigned char byte(std::string_view s, std::size_t i) { return static_cast<unsigned char>(s[i]); }

// Length of the White_Space code point that starts at s[i], or 0.
std::size_t space_at(std::string_view s, std::size_t i) {
  std::size_t left = s.size() - i;
  unsigned char c = byte(s, i);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (left < 2) return 0;
  unsigned char c1 = byte(s, i + 1);
  if (c == 0xC2 && (c1 == 0x85 || c1 == 0xA0)) return 2;
  if (left < 3) return 0;
  unsigned char c2 = byte(s, i + 2);
  if (c == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;  // U+1680
  if (c == 0xE2 && c1 == 0x80 && ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF))
    return 3;  // U+2000..200A, U+2028, U+2029, U+202F
  if (c == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;  // U+3000
  return 0;
}

// Start of the White_Space code point that ends just before `end`, or npos.
std::size_t space_before(std::string_view s, std::size_t end) {
  for (std::size_t len = 1; len <= 3 && len <= end; ++len)
    if (space_at(s, end - len) == len) return end - len;
  return std::string_view::npos;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

std::string_view trim_white_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t n = space_at(s, begin);
    if (n == 0) break;
    begin += n;
  }
  std::size_t end = s.size();
  while (end > begin) {
    std::size_t at = space_before(s, end);
    if (at == std::string_view::npos || at < begin) break;
    end = at;
  }
  return s.substr(begin, end - begin);
}

std::string decode_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = byte(s, i);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // Length of the sequence and the range its second byte must fall in.
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c == 0xE0) len = 3, lo = 0xA0;
    else if (c >= 0xE1 && c <= 0xEC) len = 3;
    else if (c == 0xED) len = 3, hi = 0x9F;
    else if (c >= 0xEE && c <= 0xEF) len = 3;
    else if (c == 0xF0) len = 4, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3) len = 4;
    else if (c == 0xF4) len = 4, hi = 0x8F;
    std::size_t good = 1;  // bytes of a valid prefix so far
    if (len != 0) {
      while (good < len && i + good < s.size()) {
        unsigned char b = byte(s, i + good);
        unsigned char l = good == 1 ? lo : 0x80, h = good == 1 ? hi : 0xBF;
        if (b < l || b > h) break;
        ++good;
      }
    }
    if (len != 0 && good == len) out.append(s.substr(i, len));
    else out += kReplacement;
    i += good;
  }
  return out;
}

}  // namespace utf8
