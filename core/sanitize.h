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

// `clean`, and `excerpt(max)` of its result: gathered while cleaning where the markup allows,
// which saves reading the result back.
struct Cleaned {
  std::string html;
  std::optional<std::string> excerpt;
};
Cleaned clean_with_excerpt(std::string_view html, const url::Url& base, std::size_t max);

// Words of the text of `html` joined by single spaces; cut to at most `max` characters
// (Unicode scalar values) at a word boundary with "…" when longer. Nothing without text.
std::optional<std::string> excerpt(std::string_view html, std::size_t max);

// The same two through a full parse every time. `clean` skips the parser for text without
// markup and for the markup articles are commonly written in (`clean_without_parser`), and
// `excerpt` for HTML in exactly the shape `clean` writes; the fuzzers hold the results of
// both ways against each other.
std::string clean_by_parse(std::string_view html, const url::Url& base);
std::optional<std::string> excerpt_by_parse(std::string_view html, std::size_t max);

// `clean` without the parser, for markup whose tree it can follow exactly: elements the
// allow-list keeps (tables excepted), ordinary ones it unwraps, and ones it drops with
// raw-text contents (script, style, iframe); the parser's implied end tags (unclosed p and
// li, a block closing an open p, an end tag closing what is open inside its element), void
// elements, stray end tags, comments, every character reference. Nothing for markup that
// only the parser can build (tables, misnested formatting, foreign content, forms…).
std::optional<std::string> clean_without_parser(std::string_view html, const url::Url& base);

// The same for markup whose tree the parser would build exactly as it is written: properly
// nested and closed or void, no comments, no elements other than kept or raw-text ones.
std::optional<std::string> clean_well_formed(std::string_view html, const url::Url& base);

}  // namespace core::sanitize
