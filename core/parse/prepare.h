#pragma once
// A feed document made fit for libxml2 before it is parsed: UTF-8, and without the slips
// that libxml2 recovers from badly.
#include <optional>
#include <string>
#include <string_view>

namespace core::parse::xml {

// The document as libxml2 gets it (encoding::to_utf8, then the two below); nothing when it
// needs no change.
std::optional<std::string> prepare(std::string_view bytes);

// Drops the C0 controls that XML forbids (all but tab, line feed and carriage return):
// libxml2's recovery from one is erratic (it may drop the rest of the element), and feeds
// carry them when text is pasted in. Nothing when there is none.
std::optional<std::string> strip_controls(std::string_view s);

// Escapes each '&' outside CDATA sections that starts no reference ("&name;", "&#10;",
// "&#xA;"): a bare one ("Fish & chips") is the commonest slip in hand-made feeds, and
// libxml2 would drop it. An unterminated CDATA section runs to the end. Nothing when there
// is none.
std::optional<std::string> escape_bare_ampersands(std::string_view s);

}  // namespace core::parse::xml
