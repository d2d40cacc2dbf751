/*
 * Turns what read gives into a ParsedFeed under the program's rules. parse checks read's result,
 * settles the feed title and site address, then hands each entry to to_item, which cleans its HTML
 * and picks its excerpt, author and publication time. stable_id builds an id from an entry's first
 * link, or else from a SHA-256 of the base and title.
 */
#include "core/parse.h"

#include <openssl/evp.h>

#include "core/parse/formats.h"
#include "core/parse/text.h"

namespace core::parse {

namespace {

// Excerpts hold at most this many Unicode scalar values.
constexpr std::size_t kExcerptLength = 280;

// The first link whose rel is absent or "alternate", parsed as an absolute URL; a first
// such link that does not parse gives nothing (later ones are not tried).
std::optional<url::Url> alternate(const std::vector<Link>& links) {
  for (const Link& l : links)
    if (!l.rel || *l.rel == "alternate") return url::Url::parse(l.href);
  return std::nullopt;
}

std::string sha256_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (unsigned i = 0; i < len; ++i) {
    // High nibble first, lowercase: a byte 0xA5 gives "a5", so a 32-byte SHA-256 digest gives 64
    // characters.
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

}  // namespace

Result<ParsedFeed, ParseError> parse(std::string_view bytes, const url::Url& base, Instant fallback) {
  auto doc = read(bytes, base);
  if (!doc) return unexpected(std::move(doc).error());
  ParsedFeed feed;
  if (doc->title && doc->rss_title) doc->title = text::shown_title(std::move(*doc->title));
  // A title that is blank after trimming falls back to the base's host name, then to its whole
  // href, so ParsedFeed's title is never empty.
  std::string_view title = doc->title ? text::trim(*doc->title) : std::string_view();
  if (!title.empty()) feed.title = std::string(title);
  else if (std::string host = base.hostname(); !host.empty()) feed.title = std::move(host);
  else feed.title = base.href();
  feed.site_url = alternate(doc->links);
  feed.items.reserve(doc->entries.size());
  // Moving each entry in frees its text as soon as it is converted, keeping the peak low.
  for (Entry& e : doc->entries) feed.items.push_back(to_item(std::move(e), base, fallback));
  return feed;
}

NewItem to_item(Entry entry, const url::Url& base, Instant fallback) {
  NewItem item;
  item.guid = std::move(entry.id);
  item.url = alternate(entry.links);
  item.title = std::move(entry.title);
  // An RSS title that shows as blank is dropped instead of stored empty.
  if (item.title && entry.rss_title) {
    item.title = text::shown_title(std::move(*item.title));
    if (text::trim(*item.title).empty()) item.title.reset();
  }
  if (!entry.authors.empty()) item.author = std::move(entry.authors.front());
  // The excerpt comes from the summary when there is one, else from the content.
  std::optional<SanitizedHtml> summary_html;
  const url::Url& summary_base = entry.summary_base ? *entry.summary_base : base;
  const url::Url& content_base = entry.content_base ? *entry.content_base : base;
  // Summary only: its cleaned HTML doubles as the content. Content only: it gives both the content
  // and the excerpt. Both: the content is cleaned without an excerpt, since the summary already
  // gave one.
  if (entry.summary) {
    auto [html, excerpt] = SanitizedHtml::clean_with_excerpt(*entry.summary, summary_base, kExcerptLength);
    summary_html = std::move(html);
    item.summary = std::move(excerpt);
  }
  if (!entry.content) {
    item.content_html = std::move(summary_html);
  } else if (summary_html) {
    item.content_html = SanitizedHtml::clean(*entry.content, content_base);
  } else {
    auto [html, excerpt] = SanitizedHtml::clean_with_excerpt(*entry.content, content_base, kExcerptLength);
    item.content_html = std::move(html);
    item.summary = std::move(excerpt);
  }
  // Published, else updated, else the caller's fallback, so every item gets a time.
  item.published_at = entry.published ? *entry.published : entry.updated ? *entry.updated : fallback;
  return item;
}

std::string stable_id(std::span<const Link> links, const std::optional<std::string>& title,
                      std::string_view base) {
  // Without links, two entries in one feed with the same title get the same hashed id; with no
  // title, only the base and a line feed are hashed.
  if (!links.empty()) return links.front().href;
  std::string text(base);
  text += '\n';
  if (title) text += *title;
  return "sha256:" + sha256_hex(text);
}

}  // namespace core::parse
