#include "core/parse/text.h"

#include <libxml/HTMLparser.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/byte_block.h"

namespace core::parse::text {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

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

bool Utf8Check::block(const char* p, std::uint32_t non_ascii) {
  if ((non_ascii | carry_) == 0) return true;
  const ByteBlock b = ByteBlock::at(p);
  const ByteBlock next = ByteBlock::at(p + 1);
  // Leads that can start nothing, and second bytes that make a sequence overlong, a
  // surrogate or more than U+10FFFF.
  const ByteBlock bad = ~(b < 0xF5) | (b == '\xC0') | (b == '\xC1') | ((b == '\xE0') & (next < 0xA0)) |
                        ((b == '\xED') & ~(next < 0xA0)) | ((b == '\xF0') & (next < 0x90)) |
                        ((b == '\xF4') & ~(next < 0x90));
  if (bad.mask() != 0) return false;
  // Every byte that a lead calls for (the one after a lead of two bytes or more, the second
  // after one of three or more, the third after one of four) must be a continuation byte,
  // and no other byte may be one.
  const std::uint32_t lead2 = ~(b < 0xC0).mask() & 0xFFFF;
  const std::uint32_t lead3 = ~(b < 0xE0).mask() & 0xFFFF;
  const std::uint32_t lead4 = ~(b < 0xF0).mask() & 0xFFFF;
  const std::uint32_t continuation = non_ascii & ~lead2;
  const std::uint32_t called_for = (lead2 << 1) | (lead3 << 2) | (lead4 << 3) | carry_;
  carry_ = called_for >> ByteBlock::kSize;
  return (called_for & 0xFFFF) == continuation;
}

bool Utf8Check::end(std::string_view last) {
  // Padded with ASCII, which answers no lead.
  char padded[2 * ByteBlock::kSize] = {};
  if (!last.empty()) std::memcpy(padded, last.data(), last.size());
  return block(padded, ByteBlock::at(padded).mask()) && carry_ == 0;
}

bool valid_utf8(std::string_view s) {
  Utf8Check check;
  std::size_t i = 0;
  for (; i + ByteBlock::kSize + 1 <= s.size(); i += ByteBlock::kSize)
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
