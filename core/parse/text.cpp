#include "core/parse/text.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_set>

#include "core/ascii.h"
#include "core/byte_block.h"
#include "core/char_refs.h"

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
  auto text = html::named_reference(s.substr(start, j + 1 - start));
  if (!text) return false;
  out += *text;
  i = j + 1;
  return true;
}

// Where the tag that starts at s[i] ('<' and a letter, or "</" and a letter) ends: past its
// '>', reading a quoted attribute value whole as browsers do, so that a '>' inside one ends
// nothing. npos when the tag never ends.
std::size_t tag_end(std::string_view s, std::size_t i) {
  char quote = 0;
  bool value_next = false;  // after an '=', where a quote opens a value
  for (std::size_t j = i + 1; j < s.size(); ++j) {
    const char c = s[j];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '>') {
      return j + 1;
    } else if (value_next && (c == '"' || c == '\'')) {
      quote = c;
      value_next = false;
    } else if (c == '=') {
      value_next = true;
    } else if (!is_space(c)) {
      value_next = false;
    }
  }
  return std::string_view::npos;
}

// A tag's name: the letters and digits after "<" or "</".
std::string_view tag_name(std::string_view s, std::size_t i) {
  std::size_t from = i + (s[i + 1] == '/' ? 2 : 1), to = from;
  while (to < s.size() && (is_alpha(s[to]) || is_digit(s[to]))) ++to;
  return s.substr(from, to - from);
}

bool starts_tag(std::string_view s, std::size_t i) {
  return s[i] == '<' && i + 1 < s.size() &&
         (is_alpha(s[i + 1]) || (s[i + 1] == '/' && i + 2 < s.size() && is_alpha(s[i + 2])));
}

// Whether the text holds an element that a later end tag closes: "<em>Em</em>" does, while
// "the <canvas> element", "1 < 2" and "a<b" name or compare and close nothing.
bool holds_markup(std::string_view s) {
  std::unordered_set<std::string> opened;  // lower-case names of the start tags so far
  for (std::size_t i = s.find('<'); i != std::string_view::npos; i = s.find('<', i)) {
    if (!starts_tag(s, i)) {
      ++i;
      continue;
    }
    const std::size_t end = tag_end(s, i);
    if (end == std::string_view::npos) return false;
    std::string name(tag_name(s, i));
    for (char& ch : name) ch = ascii_lower(ch);
    if (s[i + 1] != '/') opened.insert(std::move(name));
    else if (opened.contains(name)) return true;
    i = end;
  }
  return false;
}

// The text of HTML, or of text with character references when `markup` is false (its tags
// are then text too).
std::string to_text(std::string_view html, bool markup) {
  std::string out;
  out.reserve(html.size());
  std::size_t i = 0;
  while (i < html.size()) {
    char c = html[i];
    if (markup && c == '<' && i + 1 < html.size()) {
      if (starts_tag(html, i)) {
        const std::size_t end = tag_end(html, i);
        i = end == std::string_view::npos ? html.size() : end;
        continue;
      }
      if (html.compare(i, 4, "<!--") == 0) {
        std::size_t end = html.find("-->", i + 4);
        i = end == std::string_view::npos ? html.size() : end + 3;
        continue;
      }
      if (html[i + 1] == '/' || html[i + 1] == '!' || html[i + 1] == '?') {
        std::size_t end = html.find('>', i + 1);
        i = end == std::string_view::npos ? html.size() : end + 1;
        continue;
      }
    }
    if (c == '&' && char_ref(html, i, out)) continue;
    out += c;
    ++i;
  }
  return out;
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

std::string html_to_text(std::string_view html) { return to_text(html, true); }

std::string shown_title(std::string title) {
  if (title.find_first_of("&<") == std::string::npos) return title;
  return to_text(title, holds_markup(title));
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
