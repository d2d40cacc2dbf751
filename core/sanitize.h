#pragma once
// The article sanitiser: an explicit allow-list walked over an HTML5 fragment parse, with
// our own serialiser, and the plain-text excerpt of its output. `SanitizedHtml::clean` and
// `SanitizedHtml::excerpt` (core/feed.h) are these functions.
//
// The output is built so that parsing it again yields the tree that was written: a start
// tag that the parser would close or move something for is unwrapped instead. That keeps
// clean(clean(x)) == clean(x) and means what the browser builds is what was checked.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/url.h"

namespace core::sanitize {

// Allowed markup of `html` with relative addresses made absolute against `base`.
// Links keep only http, https and mailto targets, images and citations http and https.
std::string clean(std::string_view html, const url::Url& base);

// Words of the text of `html` joined by single spaces; cut to at most `max` characters
// (Unicode scalar values) at a word boundary with "…" when longer. Nothing without text.
std::optional<std::string> excerpt(std::string_view html, std::size_t max);

// The same two through a full parse every time. `clean` skips the parser for text without
// markup and for well-formed markup of the common kind (`clean_well_formed`), and `excerpt`
// for HTML in exactly the shape `clean` writes; the fuzzer holds the results of both ways
// against each other.
std::string clean_by_parse(std::string_view html, const url::Url& base);
std::optional<std::string> excerpt_by_parse(std::string_view html, std::size_t max);

// `clean` without the parser, for markup whose tree the parser would build exactly as it is
// written: elements the allow-list keeps (tables excepted) or drops with raw-text contents
// (script, style, iframe), properly nested and closed or void, quoted or simple attribute
// values, a known set of character references. Nothing for any other input.
std::optional<std::string> clean_well_formed(std::string_view html, const url::Url& base);

}  // namespace core::sanitize
