/*
 * Stores and reads feeds and records what each fetch brought. Feed rows are read by column offset
 * in kFeedColumns order into a FeedRow, and Feed::try_from turns that into a model::Feed, failing
 * when the stored address does not parse. New feeds get a free slug and the next position in their
 * folder. This happens either per call (insert_feed) or through FeedInserter, which caches slugs,
 * positions and the prepared INSERT across calls until forget(). The Db methods at the end wrap
 * these helpers in with_conn, transaction or in_steps.
 */
#include "db/feeds.h"

#include <algorithm>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "db/db.h"
#include "db/order.h"
#include "db/taken_slugs.h"

#include "slugs.h"

namespace db::feeds {

// own is empty for a new feed (insert_feed) and holds the feed being renamed in set_custom_title;
// it is passed on to free_slug as a plain id.
core::Result<std::string, DbError> free_feed_slug(Connection& conn, std::string_view title,
                                                  std::optional<model::FeedId> own) {
  std::optional<std::int64_t> own_id;
  if (own) own_id = own->value;
  return free_slug(conn, SlugTable::feeds, title, "feed", own_id);
}

// A stored address that does not parse becomes a Decode error, which fails the whole row and, in
// read_feeds, the whole list.
core::Result<url::Url, DbError> parse_stored_url(std::string_view text) {
  auto u = url::Url::parse(text);
  if (!u)
    return core::unexpected(
        DbError(SqlError::decode("stored address is not a valid URL: " + std::string(text))));
  return std::move(*u);
}

// Unlike the feed address, a site address that does not parse is dropped to nullopt instead of
// failing the read.
std::optional<url::Url> parse_optional_url(std::optional<std::string> text) {
  if (!text) return std::nullopt;
  return url::Url::parse(*text);
}

// Columns are read at offsets from first, in the order id, slug, folder_id, url, site_url, title,
// custom_title, etag, last_modified, next_fetch_at, error_count, last_error. error_count is
// range-checked before it is narrowed to 32 bits, so -1 or 4294967296 fail instead of wrapping.
core::Result<model::FeedRow, DbError> read_row(const Statement& st, int first) {
  std::int64_t errors = st.column_int64(first + 10);
  if (errors < 0 || errors > UINT32_MAX)
    return core::unexpected(
        DbError(SqlError::decode("feeds.error_count out of range: " + std::to_string(errors))));
  return model::FeedRow{
      .id = st.column<FeedId>(first),
      .slug = st.column_text(first + 1),
      .folder_id = st.column<std::optional<FolderId>>(first + 2),
      .url = st.column_text(first + 3),
      .site_url = st.column_opt_text(first + 4),
      .title = st.column_text(first + 5),
      .custom_title = st.column_opt_text(first + 6),
      .etag = st.column_opt_text(first + 7),
      .last_modified = st.column_opt_text(first + 8),
      .next_fetch_at = st.column_int64(first + 9),
      .error_count = static_cast<std::uint32_t>(errors),
      .last_error = st.column_opt_text(first + 11),
  };
}

core::Result<std::vector<model::Feed>, DbError> read_feeds(Statement& st) {
  // Every row is read before any is converted; the first that does not convert fails the list.
  std::vector<model::FeedRow> rows;
  for (;;) {
    auto step = st.step();
    if (!step) return core::unexpected(std::move(step).error());
    if (!*step) break;
    auto row = read_row(st);
    if (!row) return core::unexpected(std::move(row).error());
    rows.push_back(std::move(*row));
  }
  std::vector<model::Feed> feeds;
  feeds.reserve(rows.size());
  for (auto& row : rows) {
    auto feed = model::Feed::try_from(std::move(row));
    if (!feed) return core::unexpected(std::move(feed).error());
    feeds.push_back(std::move(*feed));
  }
  return feeds;
}

namespace {

// The INSERT of insert_feed; `position` as "?8" or as the statement that computes it.
core::Result<Statement, DbError> prepare_insert(Connection& conn, std::string_view position) {
  // position is pasted into the SQL text. ?1 to ?7 follow the order of run_insert's bind_all, and
  // ?8 exists only when FeedInserter passes "?8".
  auto st = conn.prepare(
      "INSERT INTO feeds (folder_id, position, url, site_url, title, next_fetch_at, slug, custom_title) "
      "VALUES (?1, " + std::string(position) + ", ?2, ?3, ?4, ?5, ?6, ?7) RETURNING " +
      std::string(kFeedColumns));
  if (!st) return core::unexpected(std::move(st).error());
  return std::move(*st);
}

// Runs the prepared INSERT for `feed` and reads back the row it returns.
core::Result<model::Feed, DbError> run_insert(Statement& st, const model::NewFeed& feed,
                                              core::Instant next_fetch_at,
                                              const std::string& slug) {
  std::optional<std::string> site;
  if (feed.site_url) site = feed.site_url->href();
  // Binds ?1 to ?7 in order: folder, address, site address, title, next fetch time in seconds,
  // slug, custom title.
  st.bind_all(feed.folder_id, feed.url.href(), site, feed.title, ts(next_fetch_at), slug, feed.custom_title);
  // The RETURNING row must exist; expect_row fails otherwise. It is read in full before execute()
  // runs the statement to its end.
  if (auto r = st.expect_row(); !r) return core::unexpected(std::move(r).error());
  auto row = read_row(st);
  if (!row) return core::unexpected(std::move(row).error());
  if (auto r = st.execute(); !r) return core::unexpected(std::move(r).error());
  return model::Feed::try_from(std::move(*row));
}

}  // namespace

core::Result<model::Feed, DbError> insert_feed(Connection& conn, const model::NewFeed& feed,
                                               core::Instant next_fetch_at) {
  auto slug = free_feed_slug(conn, feed.title, std::nullopt);
  if (!slug) return core::unexpected(std::move(slug).error());
  // IS makes NULL equal NULL: the feeds outside any folder number among themselves.
  auto st = prepare_insert(conn, "(SELECT COALESCE(MAX(position), -1) + 1 FROM feeds WHERE folder_id IS ?1)");
  if (!st) return core::unexpected(std::move(st).error());
  return run_insert(*st, feed, next_fetch_at, *slug);
}

// Caches stay correct only while feeds are added through this inserter on this database. forget()
// drops them, so the next call reads slugs and positions afresh.
core::Result<model::Feed, DbError> FeedInserter::insert(Connection& conn,
                                                        const model::NewFeed& feed,
                                                        core::Instant next_fetch_at) {
  std::string base = slugs::slugify(feed.title, "feed");
  // The slugs clashing with a base are read once per base. Later feeds with the same base rely on
  // taken_, which gains each slug that was stored.
  if (!bases_read_.contains(base)) {
    if (auto r = read_clashing_slugs(conn, SlugTable::feeds, base, std::nullopt, taken_); !r)
      return core::unexpected(std::move(r).error());
    bases_read_.insert(base);
  }
  std::string slug = taken_.unique(base);

  // One grouped query reads the highest position of every folder at once. Feeds outside any folder
  // come back with a NULL folder_id and are keyed as nullopt.
  if (!last_position_) {
    auto st = conn.prepare("SELECT folder_id, MAX(position) FROM feeds GROUP BY folder_id");
    if (!st) return core::unexpected(std::move(st).error());
    last_position_.emplace();
    for (;;) {
      auto row = st->step();
      if (!row) return core::unexpected(std::move(row).error());
      if (!*row) break;
      last_position_->emplace(st->column_opt_int64(0), st->column_int64(1));
    }
  }
  std::optional<std::int64_t> folder;
  if (feed.folder_id) folder = feed.folder_id->value;
  auto last = last_position_->find(folder);
  // Same numbering as insert_feed's SQL: a folder whose highest position is 3 gives 4, and a
  // folder with no feeds gives 0.
  const std::int64_t position = last == last_position_->end() ? 0 : last->second + 1;

  if (!insert_) {
    auto st = prepare_insert(conn, "?8");
    if (!st) return core::unexpected(std::move(st).error());
    insert_.emplace(std::move(*st));
  }
  // The cached statement is reset before rebinding. ?8 is bound here because run_insert binds only
  // ?1 to ?7.
  insert_->reset();
  insert_->bind(8, position);
  auto stored = run_insert(*insert_, feed, next_fetch_at, slug);
  // A refused row (an address stored already) takes neither its slug nor its position.
  if (stored) {
    taken_.insert(std::move(slug));
    (*last_position_)[folder] = position;
  }
  return stored;
}

void FeedInserter::forget() {
  taken_ = slugs::Taken();
  bases_read_.clear();
  last_position_.reset();
}

namespace {

// Updates the feed row from the fetched document, then inserts its new articles. It returns how
// many item rows were actually inserted, and NotFound when no feed has this id.
core::Result<std::uint64_t, DbError> store_document(Connection& conn, FeedId feed,
                                                    const model::FetchRecord::Fetched& f,
                                                    std::int64_t now, std::int64_t next) {
  const core::ParsedFeed& doc = f.feed.get();
  // The row update comes first, so that the write lock is held before the slugs are read.
  // A custom title that was the feed's own title and still is names nothing of the reader's:
  // so a name an import brought along is kept only where it differs from the feed's own.
  auto up = conn.prepare(
      "UPDATE feeds SET title = ?1, "
      "custom_title = CASE WHEN custom_title = title AND custom_title = ?1 THEN NULL ELSE custom_title END, "
      "site_url = COALESCE(?2, site_url), etag = ?3, last_modified = ?4, error_count = 0, "
      "last_error = NULL, next_fetch_at = ?5 WHERE id = ?6");
  if (!up) return core::unexpected(std::move(up).error());
  std::optional<std::string> site;
  if (doc.site_url) site = doc.site_url->href();
  auto changed =
      up->bind_all(doc.title, site, f.validators.etag, f.validators.last_modified, next, feed)
          .execute();
  if (!changed) return core::unexpected(std::move(changed).error());
  // No row changed means no feed with this id; nothing is inserted into items.
  if (*changed == 0) return core::unexpected(DbError::not_found());

  // Every slug and guid the feed already holds is read, so that new slugs avoid them and known
  // guids are skipped.
  auto slugs_st = conn.prepare("SELECT slug, guid FROM items WHERE feed_id = ?");
  if (!slugs_st) return core::unexpected(std::move(slugs_st).error());
  slugs_st->bind(1, feed);
  slugs::Taken taken;
  std::unordered_set<std::string> guids;
  for (;;) {
    auto row = slugs_st->step();
    if (!row) return core::unexpected(std::move(row).error());
    if (!*row) break;
    taken.insert(slugs_st->column_text(0));
    guids.insert(slugs_st->column_text(1));
  }

  // The new articles and their slugs, in document order: a guid the feed already holds, or
  // one repeated, stores nothing, and its slug stays free for the next one.
  struct Fresh {
    const core::NewItem* item;
    std::string slug;
  };
  std::vector<Fresh> fresh;
  // Only the first kMaxArticlesPerFetch items of the document are considered; the rest are ignored
  // for this fetch.
  const std::size_t considered = std::min(doc.items.size(), kMaxArticlesPerFetch);
  for (const core::NewItem& item : std::span(doc.items).first(considered)) {
    if (!guids.insert(item.guid).second) continue;
    // An untitled item is slugified from an empty title with the fallback "article". Inserting
    // each chosen slug right away keeps two same-titled items in one fetch from sharing a slug.
    std::string slug = taken.unique(slugs::slugify(item.title.value_or(""), "article"));
    taken.insert(slug);
    fresh.push_back(Fresh{&item, std::move(slug)});
  }

  auto ins = conn.prepare(
      "INSERT INTO items (feed_id, slug, guid, url, title, author, content_html, summary, "
      "published_at, fetched_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT (feed_id, guid) DO NOTHING");
  if (!ins) return core::unexpected(std::move(ins).error());
  // Stored last first: lists show articles of one publication time (the undated ones of a
  // fetch all share the fetch time) by id, highest first, so they show in document order.
  std::uint64_t stored = 0;
  for (auto a = fresh.rbegin(); a != fresh.rend(); ++a) {
    const core::NewItem& item = *a->item;
    std::optional<std::string> link;
    if (item.url) link = item.url->href();
    std::optional<std::string_view> content;
    if (item.content_html) content = item.content_html->str();
    ins->reset();
    auto n = ins->bind_all(feed, a->slug, item.guid, link, item.title, item.author, content,
                           item.summary, ts(item.published_at), now)
                 .execute();
    if (!n) return core::unexpected(std::move(n).error());
    // ON CONFLICT DO NOTHING makes execute() report 0 for a guid already stored, so stored counts
    // only rows really added.
    stored += *n;
  }
  return stored;
}

}  // namespace

// A Fetched record goes to store_document and returns its article count. NotModified, Failed and
// Postponed only update the feed row and return 0, or NotFound when no feed has the id.
core::Result<std::uint64_t, DbError> apply_fetch(Connection& conn, FeedId feed,
                                                 const model::FetchRecord& record,
                                                 core::Instant now, core::Instant next_fetch_at) {
  const std::int64_t now_s = ts(now);
  const std::int64_t next_s = ts(next_fetch_at);
  if (const auto* fetched = std::get_if<model::FetchRecord::Fetched>(&record.kind))
    return store_document(conn, feed, *fetched, now_s, next_s);

  const auto* failed = std::get_if<model::FetchRecord::Failed>(&record.kind);
  std::string_view sql;
  if (std::holds_alternative<model::FetchRecord::NotModified>(record.kind)) {
    sql = "UPDATE feeds SET error_count = 0, last_error = NULL, next_fetch_at = ? WHERE id = ?";
  } else if (failed != nullptr) {
    sql =
        "UPDATE feeds SET error_count = error_count + 1, last_error = ?, next_fetch_at = ? "
        "WHERE id = ?";
  } else {  // Postponed: only the time moves
    sql = "UPDATE feeds SET next_fetch_at = ? WHERE id = ?";
  }
  auto st = conn.prepare(sql);
  if (!st) return core::unexpected(std::move(st).error());
  if (failed != nullptr) {
    // The Failed statement has three parameters, the error text first; the others take just the
    // time and the id.
    st->bind_all(failed->error, next_s, feed);
  } else {
    st->bind_all(next_s, feed);
  }
  auto n = st->execute();
  if (!n) return core::unexpected(std::move(n).error());
  if (*n == 0) return core::unexpected(DbError::not_found());
  return std::uint64_t{0};
}

// Deletes at most limit articles of the feed and returns how many went. A result equal to limit
// means more may remain.
core::Result<std::int64_t, DbError> delete_articles(Connection& conn, std::int64_t feed_id, std::int64_t limit) {
  auto st = conn.prepare("DELETE FROM items WHERE id IN (SELECT id FROM items WHERE feed_id = ? LIMIT ?)");
  if (!st) return core::unexpected(std::move(st).error());
  auto n = st->bind_all(feed_id, limit).execute();
  if (!n) return core::unexpected(DbError(std::move(n).error()));
  return *n;
}

}  // namespace db::feeds

namespace model {

core::Result<Feed, db::DbError> Feed::try_from(FeedRow row) {
  auto url = db::feeds::parse_stored_url(row.url);
  if (!url) return core::unexpected(std::move(url).error());
  return Feed{
      .id = row.id,
      .slug = std::move(row.slug),
      .folder_id = row.folder_id,
      .url = std::move(*url),
      .site_url = db::feeds::parse_optional_url(std::move(row.site_url)),
      .title = std::move(row.title),
      .custom_title = std::move(row.custom_title),
      .validators = Validators{std::move(row.etag), std::move(row.last_modified)},
      .next_fetch_at = db::from_ts(row.next_fetch_at),
      .error_count = row.error_count,
      .last_error = std::move(row.last_error),
  };
}

}  // namespace model

namespace db {

core::Result<model::Feed, DbError> Db::insert_feed(const model::NewFeed& feed,
                                                   core::Instant next_fetch_at) const {
  return with_conn([&](Connection& c) { return feeds::insert_feed(c, feed, next_fetch_at); });
}

// Runs in a transaction, so the feed row update and the new articles are stored together or not at
// all.
core::Result<std::uint64_t, DbError> Db::record_fetch(FeedId feed, const model::FetchRecord& record,
                                                      core::Instant now,
                                                      core::Instant next_fetch_at) const {
  return transaction(
      [&](Connection& c) { return feeds::apply_fetch(c, feed, record, now, next_fetch_at); });
}

// The feed is inserted with next_fetch_at = now, and apply_fetch then sets the real time and the
// document's details. The returned Feed is the row as inserted, read before that update.
core::Result<std::pair<model::Feed, std::uint64_t>, DbError> Db::subscribe(
    const model::NewFeed& feed, const model::Validators& validators, const core::ParsedFeed& doc,
    core::Instant now, core::Instant next_fetch_at) const {
  return transaction(
      [&](Connection& c) -> core::Result<std::pair<model::Feed, std::uint64_t>, DbError> {
        auto inserted = feeds::insert_feed(c, feed, now);
        if (!inserted) return core::unexpected(std::move(inserted).error());
        model::FetchRecord first{model::FetchRecord::Fetched{validators, doc}};
        auto stored = feeds::apply_fetch(c, inserted->id, first, now, next_fetch_at);
        if (!stored) return core::unexpected(std::move(stored).error());
        return std::pair{std::move(*inserted), *stored};
      });
}

core::Result<FeedId, DbError> Db::feed_id(std::string_view slug) const {
  return with_conn([&](Connection& c) -> core::Result<FeedId, DbError> {
    auto st = c.prepare("SELECT id FROM feeds WHERE slug = ?");
    if (!st) return core::unexpected(std::move(st).error());
    st->bind(1, slug);
    if (auto r = st->expect_row(); !r) return core::unexpected(std::move(r).error());
    return st->column<FeedId>(0);
  });
}

// Only feeds whose last fetch did not fail, latest scheduled first, at most limit of them.
core::Result<std::vector<model::Feed>, DbError> Db::healthy_feeds(std::uint32_t limit) const {
  return with_conn([&](Connection& c) -> core::Result<std::vector<model::Feed>, DbError> {
    auto st = c.prepare("SELECT " + std::string(feeds::kFeedColumns) +
                        " FROM feeds WHERE error_count = 0 ORDER BY next_fetch_at DESC LIMIT ?");
    if (!st) return core::unexpected(std::move(st).error());
    st->bind(1, limit);
    return feeds::read_feeds(*st);
  });
}

// Feeds due at or before now, soonest first; id orders feeds with the same time.
core::Result<std::vector<model::Feed>, DbError> Db::feeds_due(core::Instant now) const {
  return with_conn([&](Connection& c) -> core::Result<std::vector<model::Feed>, DbError> {
    auto st = c.prepare("SELECT " + std::string(feeds::kFeedColumns) +
                        " FROM feeds WHERE next_fetch_at <= ? ORDER BY next_fetch_at, id");
    if (!st) return core::unexpected(std::move(st).error());
    st->bind(1, ts(now));
    return feeds::read_feeds(*st);
  });
}

core::Result<void, DbError> Db::unsubscribe(FeedId feed) const {
  // The articles first, in steps; the feed row goes last with whatever a fetch added
  // meanwhile (ON DELETE CASCADE). An interrupted run leaves the feed with fewer articles.
  bool deleted = false;
  // A full batch (n equal to limit) returns false in the Step, so another batch runs. A short
  // batch means the articles are gone, and the feed row is deleted in the same step.
  auto steps = in_steps([&](Connection& c, std::int64_t limit) -> core::Result<Step, DbError> {
    auto n = feeds::delete_articles(c, feed.value, limit);
    if (!n) return core::unexpected(std::move(n).error());
    if (*n >= limit) return Step{static_cast<std::uint64_t>(*n), false};
    auto st = c.prepare("DELETE FROM feeds WHERE id = ?");
    if (!st) return core::unexpected(std::move(st).error());
    auto gone = st->bind(1, feed).execute();
    if (!gone) return core::unexpected(std::move(gone).error());
    deleted = *gone > 0;
    return Step{static_cast<std::uint64_t>(*n + *gone), true};
  });
  if (!steps) return core::unexpected(std::move(steps).error());
  // deleted stays false when the feed row was already missing, which reports NotFound even though
  // articles may have been deleted.
  if (!deleted) return core::unexpected(DbError::not_found());
  return {};
}

core::Result<std::string, DbError> Db::set_custom_title(
    FeedId feed, std::optional<std::string_view> custom_title) const {
  return transaction([&](Connection& c) -> core::Result<std::string, DbError> {
    auto read = c.prepare("SELECT title FROM feeds WHERE id = ?");
    if (!read) return core::unexpected(std::move(read).error());
    read->bind(1, feed);
    if (auto r = read->expect_row(); !r) return core::unexpected(std::move(r).error());
    std::string own_title = read->column_text(0);
    // The slug follows the custom title, or the feed's own title when the custom title is cleared;
    // the new slug is returned.
    auto slug =
        feeds::free_feed_slug(c, custom_title ? *custom_title : std::string_view(own_title), feed);
    if (!slug) return slug;
    auto up = c.prepare("UPDATE feeds SET custom_title = ?, slug = ? WHERE id = ?");
    if (!up) return core::unexpected(std::move(up).error());
    if (auto r = up->bind_all(custom_title, *slug, feed).execute(); !r)
      return core::unexpected(std::move(r).error());
    return slug;
  });
}

core::Result<void, DbError> Db::move_feed(FeedId feed, std::optional<FolderId> folder,
                                          std::uint64_t index) const {
  return transaction([&](Connection& c) -> core::Result<void, DbError> {
    auto exists = c.prepare("SELECT 1 FROM feeds WHERE id = ?");
    if (!exists) return core::unexpected(std::move(exists).error());
    exists->bind(1, feed);
    // Checked first so that a missing feed fails with expect_row's error before any row is
    // rewritten.
    if (auto r = exists->expect_row(); !r) return core::unexpected(std::move(r).error());

    // The target list is read in its shown order, position then id; it includes the feed when it
    // already sits in that folder.
    auto read = c.prepare("SELECT id FROM feeds WHERE folder_id IS ? ORDER BY position, id");
    if (!read) return core::unexpected(std::move(read).error());
    read->bind(1, folder);
    std::vector<FeedId> ids;
    for (;;) {
      auto row = read->step();
      if (!row) return core::unexpected(std::move(row).error());
      if (!*row) break;
      ids.push_back(read->column<FeedId>(0));
    }
    // The folder the feed leaves keeps its gap; only the target list is renumbered.
    ids = place(std::move(ids), feed, index);
    // The reader chose the order of the whole list.
    auto write = c.prepare("UPDATE feeds SET folder_id = ?, position = ?, position_chosen = 1 WHERE id = ?");
    if (!write) return core::unexpected(std::move(write).error());
    // Every feed of the target list is rewritten, so its positions become 0 to n-1 with no gaps.
    // The moved feed also gets its new folder.
    for (std::size_t i = 0; i < ids.size(); ++i) {
      write->reset();
      if (auto r = write->bind_all(folder, static_cast<std::int64_t>(i), ids[i]).execute(); !r)
        return core::unexpected(std::move(r).error());
    }
    return {};
  });
}

}  // namespace db
