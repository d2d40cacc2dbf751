#include "core/parse/text.h"

#include <libxml/HTMLparser.h>

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

#include "core/parse/byte_block.h"

namespace core::parse::text {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Well-formed UTF-8 as a state machine with one row per byte: the state after byte b in
// state s is (kRows[b] >> s) & kStateBits. A state is a bit offset, so a step is a load that
// does not wait on the state and a shift that does; the error state 0 keeps itself.
enum : std::uint8_t {
  kError = 0,
  kAccept = 6,    // between sequences
  kTail1 = 12,    // one continuation byte to come
  kTail2 = 18,
  kTail3 = 24,
  kAfterE0 = 30,  // then A0-BF: no overlong three-byte forms
  kAfterED = 36,  // then 80-9F: no surrogates
  kAfterF0 = 42,  // then 90-BF: no overlong four-byte forms
  kAfterF4 = 48,  // then 80-8F: nothing above U+10FFFF
};
constexpr std::uint64_t kStateBits = 63;
static_assert(kAccept == 6, "a Utf8Check starts between sequences");

constexpr std::array<std::uint64_t, 256> utf8_rows() {
  std::array<std::uint64_t, 256> rows{};
  auto on = [&rows](unsigned first, unsigned last, std::uint8_t from, std::uint8_t to) {
    for (unsigned b = first; b <= last; ++b) rows[b] |= std::uint64_t{to} << from;
  };
  on(0x00, 0x7F, kAccept, kAccept);
  on(0xC2, 0xDF, kAccept, kTail1);
  on(0xE0, 0xE0, kAccept, kAfterE0);
  on(0xE1, 0xEC, kAccept, kTail2);
  on(0xED, 0xED, kAccept, kAfterED);
  on(0xEE, 0xEF, kAccept, kTail2);
  on(0xF0, 0xF0, kAccept, kAfterF0);
  on(0xF1, 0xF3, kAccept, kTail3);
  on(0xF4, 0xF4, kAccept, kAfterF4);
  on(0x80, 0xBF, kTail1, kAccept);
  on(0x80, 0xBF, kTail2, kTail1);
  on(0x80, 0xBF, kTail3, kTail2);
  on(0xA0, 0xBF, kAfterE0, kTail1);
  on(0x80, 0x9F, kAfterED, kTail1);
  on(0x90, 0xBF, kAfterF0, kTail2);
  on(0x80, 0x8F, kAfterF4, kTail2);
  return rows;
}
constexpr std::array<std::uint64_t, 256> kRows = utf8_rows();

// The next state in its low bits; the bits above are left for the next shift to ignore.
std::uint64_t step(std::uint64_t state, char byte) {
  return kRows[static_cast<unsigned char>(byte)] >> (state & kStateBits);
}

// A character reference at s[i] ('&'); appends its character and advances i, or returns
// false when there is none (the '&' then stands for itself).
bool char_ref(std::string_view s, std::size_t& i, std::string& out) {
  std::size_t j = i + 1;
  if (j < s.size() && s[j] == '#') {
    ++j;
    bool hex = j < s.size() && (s[j] == 'x' || s[j] == 'X');
    if (hex) ++j;
    std::size_t start = j;
    std::uint32_t cp = 0;
    while (j < s.size() && (hex ? is_hex(s[j]) : is_digit(s[j]))) {
      char c = s[j++];
      std::uint32_t d = is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
      if (cp <= 0x10FFFF) cp = cp * (hex ? 16 : 10) + d;
    }
    if (j == start) return false;
    if (j < s.size() && s[j] == ';') ++j;
    append_utf8(out, cp);
    i = j;
    return true;
  }
  std::size_t start = j;
  while (j < s.size() && (is_alpha(s[j]) || is_digit(s[j])) && j - start < 32) ++j;
  if (j == start || j >= s.size() || s[j] != ';') return false;
  std::string name(s.substr(start, j - start));
  const htmlEntityDesc* e = htmlEntityLookup(reinterpret_cast<const xmlChar*>(name.c_str()));
  if (!e) return false;
  append_utf8(out, e->value);
  i = j + 1;
  return true;
}

}  // namespace

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (is_space(s.front()) || s.front() == '\v')) s.remove_prefix(1);
  while (!s.empty() && (is_space(s.back()) || s.back() == '\v')) s.remove_suffix(1);
  return s;
}

std::string escape_html(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string html_to_text(std::string_view html) {
  std::string out;
  out.reserve(html.size());
  std::size_t i = 0;
  while (i < html.size()) {
    char c = html[i];
    if (c == '<' && i + 1 < html.size() &&
        (is_alpha(html[i + 1]) || html[i + 1] == '/' || html[i + 1] == '!' || html[i + 1] == '?')) {
      if (html.compare(i, 4, "<!--") == 0) {
        std::size_t end = html.find("-->", i + 4);
        i = end == std::string_view::npos ? html.size() : end + 3;
        continue;
      }
      std::size_t end = html.find('>', i + 1);
      i = end == std::string_view::npos ? html.size() : end + 1;
      continue;
    }
    if (c == '&' && char_ref(html, i, out)) continue;
    out += c;
    ++i;
  }
  return out;
}

std::size_t utf8_sequence_at(std::string_view s, std::size_t i) {
  std::uint64_t state = kAccept;
  for (std::size_t k = i; k < s.size() && k < i + 4; ++k) {
    state = step(state, s[k]) & kStateBits;
    if (state == kAccept) return k + 1 - i;
    if (state == kError) break;
  }
  return 0;
}

bool Utf8Check::block(const char* p, std::uint32_t non_ascii) {
  // Between sequences ASCII changes nothing: the machine runs from the first byte that is
  // not ASCII (or the first, inside a sequence) to the last.
  const bool between = (state_ & kStateBits) == kAccept;
  std::size_t k = between ? static_cast<std::size_t>(std::countr_zero(non_ascii)) : 0;
  const std::size_t last = non_ascii == 0 ? 0 : 32 - static_cast<std::size_t>(std::countl_zero(non_ascii));
  for (; k < last; ++k) state_ = step(state_, p[k]);
  // Bytes after the last are ASCII, which may only come between sequences.
  if (last < ByteBlock::kSize) return (state_ & kStateBits) == kAccept;
  return (state_ & kStateBits) != kError;
}

bool Utf8Check::end(std::string_view last) {
  for (char c : last) state_ = step(state_, c);
  return (state_ & kStateBits) == kAccept;
}

bool valid_utf8(std::string_view s) {
  Utf8Check check;
  std::size_t i = 0;
  for (; i + ByteBlock::kSize <= s.size(); i += ByteBlock::kSize)
    if (!check.block(s.data() + i, ByteBlock::at(s.data() + i).mask())) return false;
  return check.end(s.substr(i));
}

std::optional<std::string> non_empty(std::string_view s) {
  s = trim(s);
  if (s.empty()) return std::nullopt;
  return std::string(s);
}

std::optional<Link> link(std::string_view href, std::optional<std::string> rel, const url::Url& base) {
  href = trim(href);
  if (href.empty()) return std::nullopt;
  auto resolved = url::Url::parse(href, &base);
  return Link{resolved ? resolved->href() : std::string(href), std::move(rel)};
}

std::optional<std::string> person_name(std::string_view s) {
  s = trim(s);
  // "jo@example.com (Jo Bloggs)"
  if (auto open = s.find('('); open != std::string_view::npos && !s.empty() && s.back() == ')' &&
                               s.substr(0, open).find('@') != std::string_view::npos) {
    if (auto name = non_empty(s.substr(open + 1, s.size() - open - 2))) return name;
  }
  // "Jo Bloggs <jo@example.com>"
  if (auto open = s.find('<'); open != std::string_view::npos && open > 0 && s.back() == '>' &&
                               s.substr(open).find('@') != std::string_view::npos) {
    if (auto name = non_empty(s.substr(0, open))) return name;
  }
  return non_empty(s);
}

}  // namespace core::parse::text
