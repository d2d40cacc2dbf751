#pragma once
// Feed records: storing a new subscription, applying the outcome of a fetch, and reading stored
// feed rows back.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/result.h"
#include "db/error.h"
#include "db/sqlite.h"
#include "model.h"
#include "slugs.h"

namespace db::feeds {

// A slug for a feed titled `title` that no other feed holds (`own`, when given, is left out so
// that a retitled feed may keep its slug). Runs on the caller's connection or transaction.
core::Result<std::string, DbError> free_feed_slug(Connection& conn, std::string_view title,
                                                  std::optional<model::FeedId> own);

// The twelve FeedRow columns in order: the RETURNING list of insert_feed and the column list of
// every feed list.
inline constexpr std::string_view kFeedColumns =
    "id, slug, folder_id, url, site_url, title, custom_title, etag, last_modified, "
    "next_fetch_at, error_count, last_error";

// Stores a new feed on the caller's connection: a free slug from its title, the next position
// in its folder (0 for the first), `next_fetch_at` as the first scheduled fetch. Opens no
// transaction. An address already subscribed is AlreadyExists; a missing folder NotFound.
core::Result<model::Feed, DbError> insert_feed(Connection& conn, const model::NewFeed& feed,
                                               core::Instant next_fetch_at);

// Stores many new feeds one after another, each exactly as insert_feed would (the same slug,
// the same position), but keeps what it read (the slugs that could clash, the last position of
// every folder) in memory, so that each insert costs the same however many feeds the library
// or the run already holds. That holds only while nobody else writes feeds: call forget() when
// another writer may have done so since the last insert. Every call must pass the same
// connection.
class FeedInserter {
 public:
  core::Result<model::Feed, DbError> insert(Connection& conn, const model::NewFeed& feed,
                                            core::Instant next_fetch_at);
  void forget();

 private:
  slugs::Taken taken_;
  std::unordered_set<std::string> bases_read_;  // bases whose clashing slugs are in taken_
  // Folder id (none: outside any folder) to its greatest position; empty until first needed.
  std::optional<std::unordered_map<std::optional<std::int64_t>, std::int64_t>> last_position_;
  std::optional<Statement> insert_;
};

// The articles of one document that a fetch stores at most, the first ones in document order
// (feeds list the newest first). A fetch is stored in one transaction, which holds the library:
// at some 10 to 30 microseconds an article, this keeps it to well under a second, where a 10 MB
// document of bare entries (320,000 of them) would hold it for several seconds.
inline constexpr std::size_t kMaxArticlesPerFetch = 25'000;

// Applies one fetch outcome to the feed row and, for a fetched document, stores its new
// articles among its first kMaxArticlesPerFetch (an article whose guid the feed holds already
// is left as it is). Gives the number of articles stored; NotFound when no feed has the id. Run
// it inside a transaction: a failure part-way leaves earlier statements for the caller's
// rollback.
core::Result<std::uint64_t, DbError> apply_fetch(Connection& conn, model::FeedId feed,
                                                 const model::FetchRecord& record,
                                                 core::Instant now, core::Instant next_fetch_at);

// Deletes at most `limit` articles of the feed, ahead of the feed row, so that a large feed
// goes in steps; gives how many went.
core::Result<std::int64_t, DbError> delete_articles(Connection& conn, std::int64_t feed_id, std::int64_t limit);

// The stored-URL rule: the text must parse as an absolute URL, else a decode error (Sql).
core::Result<url::Url, DbError> parse_stored_url(std::string_view text);
// The optional-URL rule: absent text, or text that does not parse, gives none.
std::optional<url::Url> parse_optional_url(std::optional<std::string> text);

// Reads the kFeedColumns of the current row, starting at column `first`.
core::Result<model::FeedRow, DbError> read_row(const Statement& st, int first = 0);
// Steps through every row of `st` (selecting kFeedColumns), then converts them; the first row
// that does not convert fails the whole list.
core::Result<std::vector<model::Feed>, DbError> read_feeds(Statement& st);

}  // namespace db::feeds
