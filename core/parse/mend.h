#pragma once
// A feed that is not well-formed, rewritten as well-formed XML the way a tolerant reader
// takes it, so that one slip damages nothing outside the element it is in.
//
// libxml2's own recovery is no such reader: after the first error it drops every later
// predefined reference (`&amp;` goes, `?a=1&amp;b=2` becomes `?a=1b=2`), and an unclosed
// `<br>` swallows the entries that follow it.
#include <string>
#include <string_view>

namespace core::parse::xml {

// `doc` is UTF-8 as `prepare` leaves it (no forbidden control, no bare '&'). The result:
// - references: the predefined ones and those the internal subset declares stay; HTML's
//   named characters become the characters; a name nobody knows stays as written, as text;
// - a '<' that starts no well-formed tag is text; attribute values are quoted, and one
//   given twice keeps its first value;
// - HTML's empty elements (br, img, hr...) end where they start; a second p or li inside
//   one closes it; nesting stops deepening at a depth well within libxml2's limit;
// - an end tag closes what is open above the element it names; one that names nothing
//   open is dropped; what is open at the end is closed;
// - comments, processing instructions (the leading XML declaration aside) and everything
//   outside the root element are dropped; the DOCTYPE stays as written.
std::string mend(std::string_view doc);

}  // namespace core::parse::xml
