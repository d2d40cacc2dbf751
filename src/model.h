#pragma once
// Row identifiers of the library. Each table gets its own type so that a feed id can never be
// passed where a folder or an article id is expected; they never leave the library except inside
// the article-list cursor.
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/feed.h"
#include "core/result.h"
#include "core/time.h"
#include "core/url.h"

namespace model {

template <class Tag>
struct Id {
  std::int64_t value = 0;

  constexpr Id() = default;
  constexpr explicit Id(std::int64_t v) : value(v) {}
  friend constexpr auto operator<=>(const Id&, const Id&) = default;
};

using FeedId = Id<struct FeedTag>;
using FolderId = Id<struct FolderTag>;
using ItemId = Id<struct ItemTag>;

}  // namespace model

template <class Tag>
struct std::hash<model::Id<Tag>> {
  std::size_t operator()(const model::Id<Tag>& id) const noexcept {
    return std::hash<std::int64_t>{}(id.value);
  }
};

// Records of the library, as the store hands them out.

namespace db {
class DbError;
}

namespace model {

// The HTTP cache validators of a feed's last fetched document, sent back as If-None-Match and
// If-Modified-Since.
struct Validators {
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;
  friend bool operator==(const Validators&, const Validators&) = default;
};

struct Folder {
  FolderId id;
  std::string slug;
  std::string name;
  friend bool operator==(const Folder&, const Folder&) = default;
};

// One `feeds` row as read: the column list of every feed query, in this order.
struct FeedRow {
  FeedId id;
  std::string slug;
  std::optional<FolderId> folder_id;
  std::string url;
  std::optional<std::string> site_url;
  std::string title;
  std::optional<std::string> custom_title;
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;
  std::int64_t next_fetch_at = 0;
  std::uint32_t error_count = 0;
  std::optional<std::string> last_error;
};

// A subscribed feed as the poller and the command line see it.
struct Feed {
  FeedId id;
  std::string slug;
  std::optional<FolderId> folder_id;
  url::Url url;
  std::optional<url::Url> site_url;
  std::string title;
  std::optional<std::string> custom_title;
  Validators validators;
  core::Instant next_fetch_at;
  std::uint32_t error_count = 0;
  std::optional<std::string> last_error;

  // Fails (DbError::Sql, a decode error) when the stored address does not parse; a site
  // address that does not parse becomes none. Defined in db/feeds.cpp.
  static core::Result<Feed, db::DbError> try_from(FeedRow row);
};

// What a new subscription stores; the first next_fetch_at travels beside it.
struct NewFeed {
  std::optional<FolderId> folder_id;
  url::Url url;
  std::string title;
  std::optional<url::Url> site_url;
  std::optional<std::string> custom_title;  // a name brought along (OPML), kept by fetches
};

// The outcome of one fetch as the store applies it to a feed row. The current time and the
// next fetch time travel beside it.
struct FetchRecord {
  struct NotModified {};
  // The document is borrowed: the caller keeps it alive until the call returns.
  struct Fetched {
    Validators validators;
    std::reference_wrapper<const core::ParsedFeed> feed;
  };
  struct Failed {
    std::string error;
  };
  struct Postponed {};
  std::variant<NotModified, Fetched, Failed, Postponed> kind;
};

// Which feeds a refresh makes due now.
struct RefreshScope {
  struct All {};
  struct Folder {
    FolderId id;
  };
  struct Feed {
    FeedId id;
  };
  std::variant<All, Folder, Feed> kind;
};

struct SidebarFeed {
  FeedId id;
  std::string slug;
  std::string title;  // the custom title, else the feed's own
  url::Url url;
  std::optional<url::Url> site_url;
  std::uint32_t unread = 0;  // neither read nor hidden
  std::optional<std::string> last_error;
};

struct SidebarFolder {
  Folder folder;
  std::vector<SidebarFeed> feeds;
};

struct Sidebar {
  std::vector<SidebarFolder> folders;
  std::vector<SidebarFeed> uncategorized;
  std::uint32_t starred = 0;  // read and hidden ones included

  std::uint32_t total_unread() const;
};

// Which articles a list or a mark-all-read covers.
struct ItemScope {
  struct All {};
  struct Folder {
    FolderId id;
  };
  struct Feed {
    FeedId id;
  };
  struct Starred {};
  std::variant<All, Folder, Feed, Starred> kind;
};

// An article in a list.
struct ItemSummary {
  ItemId id;
  FeedId feed_id;
  std::string slug;
  std::string feed_slug;
  std::string feed_title;
  std::optional<url::Url> url;
  std::optional<std::string> title;
  std::optional<std::string> author;
  std::optional<std::string> summary;
  core::Instant published_at;
  core::Instant fetched_at;
  std::optional<core::Instant> read_at;
  std::optional<core::Instant> starred_at;
};

// An opened article.
struct Item : ItemSummary {
  std::optional<core::SanitizedHtml> content_html;
};

// A place in an article list: continue with the articles strictly after it (older, or as old
// with a smaller id).
struct ItemPosition {
  core::Instant published_at;
  ItemId id;
  friend bool operator==(const ItemPosition&, const ItemPosition&) = default;
};

struct ItemPage {
  std::vector<ItemSummary> items;
  std::optional<ItemPosition> next;  // none on the last page
};

// An article as the AI filters see it.
struct SavedArticle {
  std::string guid;
  std::optional<std::string> title;
  std::optional<std::string> summary;
};

// JSON forms written by the web API: members in the order given, absent values as null, times
// as RFC 3339 UTC text, addresses as their serialisation. Ids are never written.
// {slug, name}
void to_json(nlohmann::ordered_json& j, const Folder& f);
// {slug, title, url, site_url, unread, last_error}
void to_json(nlohmann::ordered_json& j, const SidebarFeed& f);
// {slug, feed_slug, feed_title, url, title, author, summary, published_at, fetched_at, read_at,
//  starred_at}
void to_json(nlohmann::ordered_json& j, const ItemSummary& s);
// The summary's members, then content_html.
void to_json(nlohmann::ordered_json& j, const Item& i);

}  // namespace model
