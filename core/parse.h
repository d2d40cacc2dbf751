#pragma once
// Feed documents (RSS 0.9x/2.0, RSS 1.0, Atom 1.0, JSON Feed 1.0/1.1) to `ParsedFeed`.
//
// Reading a document gives a `Document`: what the feed says, links already resolved against
// the base address, every entry with an id (its own, else `stable_id`). `parse` then applies
// the program's rules on top: title fallback, site address, and each entry through `to_item`.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/feed.h"
#include "core/result.h"
#include "core/time.h"
#include "core/url.h"

namespace core::parse {

struct ParseError {
  std::string detail;  // the reader's own description of the failure
  std::string message() const { return "invalid feed: " + detail; }
};

struct Link {
  std::string href;  // resolved against the base when it resolves, else as written
  std::optional<std::string> rel;
};

// One entry as the document gives it; `content` and `summary` are HTML.
struct Entry {
  std::string id;
  std::vector<Link> links;
  std::optional<std::string> title;  // as the document's text gives it; ids are made from it
  bool rss_title = false;            // shown through text::shown_title
  std::vector<std::string> authors;  // names
  std::optional<std::string> content;
  std::optional<std::string> summary;
  // What relative addresses in `content` and `summary` resolve against, when an xml:base
  // in scope makes it other than the document's address.
  std::optional<url::Url> content_base;
  std::optional<url::Url> summary_base;
  std::optional<Instant> published;
  std::optional<Instant> updated;
};

struct Document {
  std::optional<std::string> title;
  bool rss_title = false;  // shown through text::shown_title
  std::vector<Link> links;
  std::vector<Entry> entries;
};

// `bytes` is the document, `base` the address it came from (after redirects), `fallback`
// the publication time of undated entries.
Result<ParsedFeed, ParseError> parse(std::string_view bytes, const url::Url& base, Instant fallback);

NewItem to_item(Entry entry, const url::Url& base, Instant fallback);

// The id of an entry that has none: its first link's href, else "sha256:" and the hex
// SHA-256 of the base, a line feed and the title.
std::string stable_id(std::span<const Link> links, const std::optional<std::string>& title,
                      std::string_view base);

}  // namespace core::parse
