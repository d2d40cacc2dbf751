#pragma once
// Text helpers shared by the format readers.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/parse.h"
#include "core/url.h"
#include "core/utf8.h"

namespace core::parse::text {

// Without leading and trailing ASCII whitespace.
std::string_view trim(std::string_view s);

// Plain text as HTML that shows it unchanged.
std::string escape_html(std::string_view s);

// The text an HTML fragment shows: tags dropped, character references decoded.
std::string html_to_text(std::string_view html);

// The text an RSS title shows. RSS does not say whether a title is text or HTML, and
// publishing systems write both: escaped twice ("Tom &amp;amp; Jerry"), or as HTML, escaped
// or in CDATA ("<em>Em</em> &amp; more"). So a title's remaining character references are
// decoded, and when it holds an element that its end tag closes, the title is read as HTML:
// its tags are dropped. A title that merely names a tag ("the <canvas> element") or compares
// ("1 < 2") closes no element and keeps every character.
std::string shown_title(std::string title);

bool valid_utf8(std::string_view s);
// The length of the well-formed UTF-8 sequence at s[i], or 0.
inline std::size_t utf8_sequence_at(std::string_view s, std::size_t i) {
  if (static_cast<unsigned char>(s[i]) < 0x80) return 1;
  char32_t cp;
  return utf8::sequence_at(s, i, cp);
}

// Checks that text is well-formed UTF-8 as a scan reads it, in order: ByteBlock::kSize bytes
// at a time, then what is left.
class Utf8Check {
 public:
  // The block at p, of which kSize + 1 bytes are readable, and whose bytes that are not
  // ASCII are `non_ascii` (ByteBlock::mask); false once the text so far is malformed.
  bool block(const char* p, std::uint32_t non_ascii);
  // The last bytes, at most kSize; whether the whole text is well-formed.
  bool end(std::string_view last);

 private:
  std::uint32_t carry_ = 0;  // the continuation bytes the last block's leads call for in this one
};
void append_utf8(std::string& out, std::uint32_t code_point);  // U+FFFD for non-characters

// Trimmed; nothing when empty.
std::optional<std::string> non_empty(std::string_view s);

// A link written in the document: its href trimmed and resolved against `base` when it
// resolves (kept as written when it does not); nothing when the href is empty.
std::optional<Link> link(std::string_view href, std::optional<std::string> rel, const url::Url& base);

// "jo@example.com (Jo Bloggs)" -> "Jo Bloggs"; anything else trimmed as it is.
std::optional<std::string> person_name(std::string_view s);

}  // namespace core::parse::text
