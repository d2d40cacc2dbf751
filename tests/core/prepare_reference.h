/*
 * Byte-at-a-time reference scans that run before parsing. valid_utf8 walks whole sequences with
 * text::utf8_sequence_at. strip_controls drops C0 controls other than tab, line feed and carriage
 * return. escape_bare_ampersands turns each '&' that starts no reference into "&amp;", skipping
 * CDATA sections. prepare chains conversion, stripping and escaping in that order, each step
 * reading the previous step's output. The optional-returning scans give nullopt when nothing
 * changed.
 */
#pragma once
// Byte-at-a-time versions of the scans that run over a document before it is parsed, kept
// as plain as they can be: the fast ones must give exactly what these give.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/parse/encoding.h"
#include "core/parse/text.h"

namespace reference {

// Sequence by sequence, as text::utf8_sequence_at reads them.
inline bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    // A length of 0 marks an invalid sequence at i; any other length skips it whole, so the loop
    // ends exactly at the end.
    std::size_t len = core::parse::text::utf8_sequence_at(s, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

inline bool forbidden_control(char c) {
  // DEL (0x7F) and bytes from 0x80 pass, so "a\x01b\x7F" becomes "ab\x7F".
  return static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r';
}

inline std::optional<std::string> strip_controls(std::string_view s) {
  // Nothing to drop gives nullopt, so the caller keeps its own buffer.
  if (std::none_of(s.begin(), s.end(), forbidden_control)) return std::nullopt;
  std::string out;
  std::copy_if(s.begin(), s.end(), std::back_inserter(out), [](char c) { return !forbidden_control(c); });
  return out;
}

// Any byte from 0x80 counts, so a UTF-8 name such as "&été;" reads as a reference.
inline bool name_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' ||
         static_cast<unsigned char>(c) >= 0x80;
}
inline bool name_char(char c) { return name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

// s[i] is the '&'. Numeric forms need at least one digit and a ';': "&#;" and "&#12a;" fail, and
// "&#X41;" fails because only a lowercase x starts hex. Named forms need a name start and an
// unbroken name up to ';', so "&a b;" and "&1a;" fail.
inline bool is_reference(std::string_view s, std::size_t i) {
  std::size_t j = i + 1;
  if (j < s.size() && s[j] == '#') {
    ++j;
    bool hex = j < s.size() && s[j] == 'x';
    if (hex) ++j;
    std::size_t start = j;
    while (j < s.size() && (std::isdigit(static_cast<unsigned char>(s[j])) ||
                            (hex && std::isxdigit(static_cast<unsigned char>(s[j])))))
      ++j;
    return j > start && j < s.size() && s[j] == ';';
  }
  if (j >= s.size() || !name_start(s[j])) return false;
  while (j < s.size() && name_char(s[j])) ++j;
  return j < s.size() && s[j] == ';';
}

inline std::optional<std::string> escape_bare_ampersands(std::string_view s) {
  std::optional<std::string> out;
  std::size_t done = 0;
  std::size_t i = 0;
  // cdata always holds the next section opener at or after i.
  std::size_t cdata = s.find("<![CDATA[");
  while (true) {
    std::size_t amp = s.find('&', i);
    if (amp == std::string_view::npos) break;
    // A section opening before this '&' is skipped past its "]]>". An unterminated one stops the
    // scan, so nothing after it changes.
    if (cdata < amp) {
      std::size_t end = s.find("]]>", cdata + 9);
      if (end == std::string_view::npos) break;
      i = end + 3;
      cdata = s.find("<![CDATA[", i);
      continue;
    }
    // Copies up to and including the '&', then appends "amp;". "a&b" gives "a&amp;b"; done marks
    // the first byte not yet copied.
    if (!is_reference(s, amp)) {
      if (!out) out.emplace();
      out->append(s.substr(done, amp + 1 - done));
      out->append("amp;");
      done = amp + 1;
    }
    i = amp + 1;
  }
  // The tail is added only once something changed; otherwise nullopt.
  if (out) out->append(s.substr(done));
  return out;
}

// encoding::to_utf8 decides on valid_utf8, held against the one above; the steps after it
// are these.
inline std::optional<std::string> prepare(std::string_view bytes) {
  // When to_utf8 gives nothing, the input bytes go on as they are.
  std::optional<std::string> out = core::parse::encoding::to_utf8(bytes);
  std::string_view utf8 = out ? std::string_view(*out) : bytes;
  // Stripping comes first, so "&amp\x02;" becomes the reference "&amp;" and is not escaped.
  if (auto stripped = strip_controls(utf8)) {
    out = std::move(stripped);
    // The view is moved onto the new buffer, since out now owns it.
    utf8 = *out;
  }
  if (auto escaped = escape_bare_ampersands(utf8)) out = std::move(escaped);
  // nullopt only when no step changed anything.
  return out;
}

}  // namespace reference
