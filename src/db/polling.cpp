// What the poller reads and writes between fetches: due times, recent publication times,
// known guids, a feed's moved address, and refreshes that make feeds due now.
#include "db/db.h"

namespace db {

// Returns at most `limit` publication times for one feed, newest first. It returns an empty list
// when the feed has no articles or no such feed exists.
core::Result<std::vector<core::Instant>, DbError> Db::recent_publish_times(
    FeedId feed, std::uint32_t limit) const {
  return with_conn([&](Connection& c) -> core::Result<std::vector<core::Instant>, DbError> {
    // Every article counts, hidden ones included; equal times all come back.
    auto st = c.prepare(
        "SELECT published_at FROM items WHERE feed_id = ? ORDER BY published_at DESC LIMIT ?");
    if (!st) return core::unexpected(std::move(st).error());
    st->bind_all(feed, limit);
    std::vector<core::Instant> times;
    for (;;) {
      auto row = st->step();
      if (!row) return core::unexpected(std::move(row).error());
      if (!*row) break;
      times.push_back(from_ts(st->column_int64(0)));
    }
    return times;
  });
}

core::Result<std::optional<core::Instant>, DbError> Db::next_due_at() const {
  return with_conn([](Connection& c) -> core::Result<std::optional<core::Instant>, DbError> {
    // An aggregate with no GROUP BY always yields one row, so expect_row succeeds even with no
    // feeds; MIN is then NULL and the result is an empty optional.
    auto st = c.prepare("SELECT MIN(next_fetch_at) FROM feeds");
    if (!st) return core::unexpected(std::move(st).error());
    if (auto r = st->expect_row(); !r) return core::unexpected(std::move(r).error());
    if (st->column_is_null(0)) return std::optional<core::Instant>{};
    return std::optional<core::Instant>{from_ts(st->column_int64(0))};
  });
}

// Guids repeated within the feed collapse to one entry in the set.
core::Result<std::unordered_set<std::string>, DbError> Db::known_guids(FeedId feed) const {
  return with_conn([&](Connection& c) -> core::Result<std::unordered_set<std::string>, DbError> {
    auto st = c.prepare("SELECT guid FROM items WHERE feed_id = ?");
    if (!st) return core::unexpected(std::move(st).error());
    st->bind(1, feed);
    std::unordered_set<std::string> guids;
    for (;;) {
      auto row = st->step();
      if (!row) return core::unexpected(std::move(row).error());
      if (!*row) break;
      guids.insert(st->column_text(0));
    }
    return guids;
  });
}

core::Result<void, DbError> Db::set_feed_url(FeedId feed, const url::Url& address) const {
  return with_conn([&](Connection& c) -> core::Result<void, DbError> {
    // Another feed with this address fails on the unique constraint (AlreadyExists).
    auto st = c.prepare("UPDATE feeds SET url = ? WHERE id = ?");
    if (!st) return core::unexpected(std::move(st).error());
    auto n = st->bind_all(address.href(), feed).execute();
    if (!n) return core::unexpected(std::move(n).error());
    // No row with this id was updated, which means no such feed exists.
    if (*n == 0) return core::unexpected(DbError::not_found());
    return {};
  });
}

// Makes feeds due at `now`: those in one folder, one feed, or every feed for any other scope kind.
// It returns the number of feeds updated, for example 3 for a folder holding three feeds.
core::Result<std::uint64_t, DbError> Db::refresh(const model::RefreshScope& scope,
                                                 core::Instant now) const {
  using S = model::RefreshScope;
  return with_conn([&](Connection& c) -> core::Result<std::uint64_t, DbError> {
    // error_count and last_error stay: a failing feed is fetched at once but keeps its count.
    std::string_view sql = "UPDATE feeds SET next_fetch_at = ?";
    std::optional<std::int64_t> id;
    if (const auto* folder = std::get_if<S::Folder>(&scope.kind)) {
      sql = "UPDATE feeds SET next_fetch_at = ? WHERE folder_id = ?";
      id = folder->id.value;
    } else if (const auto* feed = std::get_if<S::Feed>(&scope.kind)) {
      sql = "UPDATE feeds SET next_fetch_at = ? WHERE id = ?";
      id = feed->id.value;
    }
    auto st = c.prepare(sql);
    if (!st) return core::unexpected(std::move(st).error());
    st->bind(1, ts(now));
    // Only the folder and feed forms have a second parameter; the unfiltered statement has only
    // the time.
    if (id) st->bind(2, *id);
    auto n = st->execute();
    if (!n) return core::unexpected(std::move(n).error());
    return static_cast<std::uint64_t>(*n);
  });
}

}  // namespace db
