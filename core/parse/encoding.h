#pragma once
// XML feeds in whatever encoding they come in, as UTF-8 for libxml2.
//
// Every document reaches libxml2 as well-formed UTF-8, so every text it gives back is
// well-formed too: libxml2's own recovery would pass malformed bytes through, and its
// converters stop at the first byte they cannot map.
#include <optional>
#include <string>
#include <string_view>

namespace core::parse::encoding {

// The document as UTF-8, or nothing when its bytes already are well-formed UTF-8 (a UTF-8
// byte order mark may stay; libxml2 skips it). Decided in this order: a byte order mark
// (UTF-8, UTF-16); UTF-16 without one, by how "<?" is written; the XML declaration's label,
// where Latin-1 and ASCII mean windows-1252 as browsers read them (such feeds carry curly
// quotes and dashes far more often than C1 controls) and ICU converts any other label it
// knows; UTF-8, with malformed bytes replaced by U+FFFD; and for an undeclared document that
// is not UTF-8, windows-1252.
std::optional<std::string> to_utf8(std::string_view bytes);

// Whether to_utf8 takes the document as it is whenever it is well-formed UTF-8: no byte
// order mark or declaration names another encoding.
bool utf8_when_well_formed(std::string_view bytes);

// Each byte that starts no well-formed sequence replaced by U+FFFD.
std::string repair_utf8(std::string_view s);

// windows-1252 as the Encoding Standard reads it (its five undefined bytes map to the C1
// controls of the same value).
std::string windows1252_to_utf8(std::string_view s);

}  // namespace core::parse::encoding
