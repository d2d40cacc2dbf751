#pragma once
// Subscriptions in and out as OPML: reading a document into folders and feeds, storing them in
// the library, and writing the library's folders and feeds as one document.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.h"
#include "core/time.h"
#include "core/url.h"
#include "db/db.h"
#include "model.h"

namespace opml {

// The head title of every exported document.
inline constexpr std::string_view TITLE = "larkspindle subscriptions";

struct FeedEntry {
  url::Url url;                      // as add_feed::parse_input accepts it
  std::optional<std::string> title;  // trimmed, never empty
  std::optional<url::Url> site_url;  // the outline's htmlUrl, any scheme
};

struct FolderEntry {
  std::string name;  // trimmed; may be empty
  std::vector<FeedEntry> feeds;  // never empty
};

// A parsed document, in document order.
struct Subscriptions {
  std::vector<FolderEntry> folders;  // no two with the same name
  std::vector<FeedEntry> feeds;      // the feeds outside any folder
  // xmlUrl values as written of the feeds that can't be stored: no web address, or a title or
  // folder name with a control character
  std::vector<std::string> invalid;
};

struct ImportReport {
  std::uint32_t added = 0;
  std::uint32_t skipped = 0;  // the address was stored already
  std::vector<std::string> invalid;
};

// {"added": n, "skipped": n, "invalid": [texts]}, in this order.
void to_json(nlohmann::ordered_json& j, const ImportReport& r);

// One outline element, with the attributes this system reads or writes. Written in the order
// text, type, xmlUrl, htmlUrl, title, each only when present.
struct Outline {
  std::optional<std::string> text;
  std::optional<std::string> type;
  std::optional<std::string> xml_url;
  std::optional<std::string> html_url;
  std::optional<std::string> title;
  std::vector<Outline> children;
};

// A document that could not be read. `source()` is the reader's own text: "Failed to process
// XML file", "OPML body has no <outline> elements" or "Unsupported OPML version: \"3.0\"".
class OpmlError {
 public:
  explicit OpmlError(std::string reader_text) : reader_(std::move(reader_text)) {}
  // "not a valid OPML file: " and the reader's text.
  std::string text() const { return "not a valid OPML file: " + reader_; }
  const std::string& source() const { return reader_; }
  friend bool operator==(const OpmlError&, const OpmlError&) = default;

 private:
  std::string reader_;
};

// Reads an OPML 1.0, 1.1 or 2.0 document (a leading UTF-8 byte-order mark is skipped). The
// reader loads no DTD, reads no external entity and touches no network; a document that
// declares entities is refused.
core::Result<Subscriptions, OpmlError> parse(std::string_view document);

// Appends the feed of `outline` (an outline with xmlUrl) to `feeds`, or its address to
// `invalid` when it is no web address or its title holds a control character; an outline
// without xmlUrl hands on each child in turn.
void collect_feeds(Outline outline, std::vector<FeedEntry>& feeds, std::vector<std::string>& invalid);

// Stores the subscriptions: the feeds outside any folder first, then each folder (found by its
// exact name or created last) with its feeds, every feed due at `now`. An address already
// stored is skipped. A failure ends the import with its error and keeps what came before it.
// Commits in short transactions (a few hundred feeds or some 25 ms each) with pauses between
// them, so that other writers of the library never wait long. Blocking: call it from the
// blocking pool.
core::Result<ImportReport, db::DbError> import(const db::Db& db, Subscriptions subscriptions,
                                               core::Instant now);

// The document of the sidebar: the XML declaration line, then the whole opml element on one
// line (folders in order, empty ones too, then the feeds outside any folder), then a line feed.
std::string render(const model::Sidebar& sidebar);

// The outline of one feed: text, type "rss", xmlUrl, htmlUrl (when the feed has a site
// address), title.
Outline feed_outline(const model::SidebarFeed& feed);

}  // namespace opml
