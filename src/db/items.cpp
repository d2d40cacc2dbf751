#include "db/items.h"

#include <algorithm>
#include <functional>

#include "db/db.h"

namespace db::items {

void Query::bind(Statement& st) const {
  for (std::size_t i = 0; i < values.size(); ++i) st.bind(static_cast<int>(i) + 1, values[i]);
}

void push_scope(Query& q, const model::ItemScope& scope) {
  using S = model::ItemScope;
  if (const auto* folder = std::get_if<S::Folder>(&scope.kind)) {
    q.push(" AND items.feed_id IN (SELECT id FROM feeds WHERE folder_id = ");
    q.push_value(folder->id.value);
    q.push(")");
  } else if (const auto* feed = std::get_if<S::Feed>(&scope.kind)) {
    q.push(" AND items.feed_id = ");
    q.push_value(feed->id.value);
  } else if (std::holds_alternative<S::Starred>(scope.kind)) {
    q.push(" AND items.starred_at IS NOT NULL");
  }
}

namespace {

// The thirteen columns of a list row, in order; an opened article adds content_html.
constexpr std::string_view kSummaryColumns =
    "items.id, items.feed_id, items.slug, feeds.slug AS feed_slug, "
    "COALESCE(feeds.custom_title, feeds.title) AS feed_title, items.url, items.title, "
    "items.author, items.summary, items.published_at, items.fetched_at, items.read_at, "
    "items.starred_at";
constexpr std::string_view kFromItems = " FROM items JOIN feeds ON feeds.id = items.feed_id";

std::optional<core::Instant> opt_time(const Statement& st, int i) {
  if (st.column_is_null(i)) return std::nullopt;
  return from_ts(st.column_int64(i));
}

// Stored values that do not convert fail nothing: an address that does not parse is none, a
// time out of range the epoch.
void read_summary(const Statement& st, model::ItemSummary& s) {
  s.id = st.column<ItemId>(0);
  s.feed_id = st.column<FeedId>(1);
  s.slug = st.column_text(2);
  s.feed_slug = st.column_text(3);
  s.feed_title = st.column_text(4);
  if (auto text = st.column_opt_text(5)) s.url = url::Url::parse(*text);
  s.title = st.column_opt_text(6);
  s.author = st.column_opt_text(7);
  s.summary = st.column_opt_text(8);
  s.published_at = from_ts(st.column_int64(9));
  s.fetched_at = from_ts(st.column_int64(10));
  s.read_at = opt_time(st, 11);
  s.starred_at = opt_time(st, 12);
}

// The list's conditions but the scope's: visible, unread when asked, after the position.
// Row values keep the walk on an index in (published_at DESC, id DESC) order with no OFFSET.
void push_conditions(Query& q, bool unread_only, const std::optional<model::ItemPosition>& after) {
  q.push(" WHERE items.hidden_at IS NULL");
  if (unread_only) q.push(" AND items.read_at IS NULL");
  if (after) {
    q.push(" AND (items.published_at, items.id) < (");
    q.push_value(ts(after->published_at));
    q.push(", ");
    q.push_value(after->id.value);
    q.push(")");
  }
}

void push_order(Query& q, std::int64_t limit) {
  q.push(" ORDER BY items.published_at DESC, items.id DESC LIMIT ");
  q.push_value(limit);
}

Query list_query(bool unread_only, const std::optional<model::ItemPosition>& after) {
  Query q;
  q.push("SELECT ");
  q.push(kSummaryColumns);
  q.push(kFromItems);
  push_conditions(q, unread_only, after);
  return q;
}

// The rows of `ids` in list order; the ids were picked under the list's own conditions.
Query rows_by_id(const std::vector<std::int64_t>& ids) {
  Query q;
  q.push("SELECT ");
  q.push(kSummaryColumns);
  q.push(kFromItems);
  q.push(" WHERE items.id IN (");
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) q.push(", ");
    q.push_value(ids[i]);
  }
  q.push(")");
  push_order(q, static_cast<std::int64_t>(ids.size()));
  return q;
}

// The first `limit` articles of a folder's list: the first `limit` of each of its feeds, read
// along that feed's range of an index, then merged. Reading the timeline for the folder's
// rows instead costs time in proportion to the whole library when the folder is a small part
// of it.
core::Result<std::vector<std::int64_t>, DbError> folder_page_ids(
    Connection& c, FolderId folder, bool unread_only,
    const std::optional<model::ItemPosition>& after, std::int64_t limit) {
  auto feeds_st = c.prepare("SELECT id FROM feeds WHERE folder_id = ?");
  if (!feeds_st) return core::unexpected(std::move(feeds_st).error());
  feeds_st->bind(1, folder);
  std::vector<std::int64_t> feeds;
  for (;;) {
    auto row = feeds_st->step();
    if (!row) return core::unexpected(std::move(row).error());
    if (!*row) break;
    feeds.push_back(feeds_st->column_int64(0));
  }

  Query q;
  q.push("SELECT items.published_at, items.id FROM items");
  push_conditions(q, unread_only, after);
  q.push(" AND items.feed_id = ");
  q.push_value(0);  // each feed's id in turn
  const std::size_t feed_value = q.values.size() - 1;
  push_order(q, limit);
  auto st = c.prepare(q.sql);
  if (!st) return core::unexpected(std::move(st).error());

  struct Key {
    std::int64_t published_at;
    std::int64_t id;
    bool operator>(const Key& o) const {
      return published_at != o.published_at ? published_at > o.published_at : id > o.id;
    }
  };
  std::vector<Key> keys;
  for (std::int64_t feed : feeds) {
    st->reset();
    q.values[feed_value] = feed;
    q.bind(*st);
    for (;;) {
      auto row = st->step();
      if (!row) return core::unexpected(std::move(row).error());
      if (!*row) break;
      keys.push_back(Key{st->column_int64(0), st->column_int64(1)});
    }
  }
  const auto take = std::min(keys.size(), static_cast<std::size_t>(limit));
  std::partial_sort(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(take), keys.end(),
                    std::greater<>());
  std::vector<std::int64_t> ids;
  ids.reserve(take);
  for (std::size_t i = 0; i < take; ++i) ids.push_back(keys[i].id);
  return ids;
}

core::Result<model::ItemPage, DbError> read_page(Connection& c, const Query& q,
                                                 std::uint32_t page_size) {
  auto st = c.prepare(q.sql);
  if (!st) return core::unexpected(std::move(st).error());
  q.bind(*st);
  model::ItemPage page;
  for (;;) {
    auto row = st->step();
    if (!row) return core::unexpected(std::move(row).error());
    if (!*row) break;
    read_summary(*st, page.items.emplace_back());
  }
  if (page.items.size() > page_size) {
    page.items.resize(page_size);
    if (!page.items.empty())
      page.next = model::ItemPosition{page.items.back().published_at, page.items.back().id};
  }
  return page;
}

core::Result<void, DbError> set_mark(Connection& c, std::string_view column, ItemId id, bool on) {
  // Setting a mark again keeps its first time; clearing it writes NULL (the CASE has no ELSE).
  std::string sql = "UPDATE items SET " + std::string(column) + " = CASE WHEN ? THEN COALESCE(" +
                    std::string(column) + ", unixepoch()) END WHERE id = ?";
  auto st = c.prepare(sql);
  if (!st) return core::unexpected(std::move(st).error());
  auto n = st->bind_all(on, id).execute();
  if (!n) return core::unexpected(std::move(n).error());
  if (*n == 0) return core::unexpected(DbError::not_found());
  return {};
}

}  // namespace
}  // namespace db::items

namespace db {

core::Result<model::ItemPage, DbError> Db::list_items(const model::ItemScope& scope,
                                                      bool unread_only,
                                                      std::optional<model::ItemPosition> after,
                                                      std::uint32_t page_size) const {
  // One row more than the page tells whether another page follows.
  const auto limit = static_cast<std::int64_t>(page_size) + 1;
  return with_conn([&](Connection& c) -> core::Result<model::ItemPage, DbError> {
    if (const auto* folder = std::get_if<model::ItemScope::Folder>(&scope.kind)) {
      // Both reads see one snapshot, so the rows picked are the rows read.
      auto tx = Transaction::read(c);
      if (!tx) return core::unexpected(std::move(tx).error());
      auto ids = items::folder_page_ids(c, folder->id, unread_only, after, limit);
      if (!ids) return core::unexpected(std::move(ids).error());
      auto page = items::read_page(c, items::rows_by_id(*ids), page_size);
      if (!page) return page;
      if (auto r = tx->commit(); !r) return core::unexpected(std::move(r).error());
      return page;
    }
    items::Query q = items::list_query(unread_only, after);
    items::push_scope(q, scope);
    items::push_order(q, limit);
    return items::read_page(c, q, page_size);
  });
}

core::Result<ItemId, DbError> Db::item_id(std::string_view feed_slug,
                                          std::string_view item_slug) const {
  // No condition on hidden_at: a hidden article is still reachable by its slug.
  return with_conn([&](Connection& c) -> core::Result<ItemId, DbError> {
    auto st = c.prepare(
        "SELECT items.id FROM items JOIN feeds ON feeds.id = items.feed_id "
        "WHERE feeds.slug = ? AND items.slug = ?");
    if (!st) return core::unexpected(std::move(st).error());
    st->bind_all(feed_slug, item_slug);
    if (auto r = st->expect_row(); !r) return core::unexpected(std::move(r).error());
    return st->column<ItemId>(0);
  });
}

core::Result<model::Item, DbError> Db::get_item(ItemId id) const {
  return with_conn([&](Connection& c) -> core::Result<model::Item, DbError> {
    auto st = c.prepare("SELECT " + std::string(items::kSummaryColumns) + ", items.content_html" +
                        std::string(items::kFromItems) + " WHERE items.id = ?");
    if (!st) return core::unexpected(std::move(st).error());
    st->bind(1, id);
    if (auto r = st->expect_row(); !r) return core::unexpected(std::move(r).error());
    model::Item item;
    items::read_summary(*st, item);
    if (auto html = st->column_opt_text(13))
      item.content_html = core::SanitizedHtml::from_stored(std::move(*html));
    return item;
  });
}

core::Result<std::uint64_t, DbError> Db::mark_read(const model::ItemScope& scope,
                                                   core::Instant seen_until) const {
  // One read time for every step, as one statement would give.
  auto now = with_conn([](Connection& c) -> core::Result<std::int64_t, DbError> {
    auto st = c.prepare("SELECT unixepoch()");
    if (!st) return core::unexpected(std::move(st).error());
    if (auto r = st->expect_row(); !r) return core::unexpected(std::move(r).error());
    return st->column_int64(0);
  });
  if (!now) return core::unexpected(std::move(now).error());

  // A folder's articles go feed by feed, each along its feed's range of the unread index.
  std::vector<std::optional<std::int64_t>> feeds{std::nullopt};
  if (const auto* folder = std::get_if<model::ItemScope::Folder>(&scope.kind)) {
    auto ids = with_conn([&](Connection& c) -> core::Result<std::vector<std::optional<std::int64_t>>, DbError> {
      auto st = c.prepare("SELECT id FROM feeds WHERE folder_id = ?");
      if (!st) return core::unexpected(std::move(st).error());
      st->bind(1, folder->id);
      std::vector<std::optional<std::int64_t>> found;
      for (;;) {
        auto row = st->step();
        if (!row) return core::unexpected(std::move(row).error());
        if (!*row) return found;
        found.emplace_back(st->column_int64(0));
      }
    });
    if (!ids) return core::unexpected(std::move(ids).error());
    feeds = std::move(*ids);
  }

  // Newest first; marking goes on strictly below the last article it marked, so articles it
  // passed over (stored after `seen_until`) are not read again. A step that is done with one
  // feed goes on with the next while its rows last: a folder of many feeds with few unread
  // goes in one.
  std::size_t at = 0;
  std::optional<std::pair<std::int64_t, std::int64_t>> below;  // (published_at, id)
  auto mark = [&](Connection& c, std::int64_t limit) -> core::Result<std::int64_t, DbError> {
    items::Query q;
    q.push("UPDATE items SET read_at = ");
    q.push_value(*now);
    q.push(" WHERE items.id IN (SELECT items.id FROM items WHERE items.read_at IS NULL "
           "AND items.hidden_at IS NULL AND items.fetched_at <= ");
    q.push_value(ts(seen_until));
    items::push_scope(q, scope);
    if (feeds[at]) {
      q.push(" AND items.feed_id = ");
      q.push_value(*feeds[at]);
    }
    if (below) {
      q.push(" AND (items.published_at, items.id) < (");
      q.push_value(below->first);
      q.push(", ");
      q.push_value(below->second);
      q.push(")");
    }
    items::push_order(q, limit);
    q.push(") RETURNING published_at, id");
    auto st = c.prepare(q.sql);
    if (!st) return core::unexpected(std::move(st).error());
    q.bind(*st);
    std::int64_t changed = 0;
    for (;;) {
      auto row = st->step();
      if (!row) return core::unexpected(std::move(row).error());
      if (!*row) return changed;
      ++changed;
      std::pair last{st->column_int64(0), st->column_int64(1)};
      if (!below || last < *below) below = last;
    }
  };
  return in_steps([&](Connection& c, std::int64_t limit) -> core::Result<Step, DbError> {
    Step step;
    for (; at < feeds.size(); ++at, below.reset()) {
      const std::int64_t room = limit - static_cast<std::int64_t>(step.changed);
      auto n = mark(c, room);
      if (!n) return core::unexpected(std::move(n).error());
      step.changed += static_cast<std::uint64_t>(*n);
      if (*n == room) return step;  // the feed may hold more
    }
    step.done = true;
    return step;
  });
}

core::Result<void, DbError> Db::set_read(ItemId id, bool read) const {
  return with_conn([&](Connection& c) { return items::set_mark(c, "read_at", id, read); });
}

core::Result<void, DbError> Db::set_starred(ItemId id, bool starred) const {
  return with_conn([&](Connection& c) { return items::set_mark(c, "starred_at", id, starred); });
}

core::Result<void, DbError> Db::set_marks(ItemId id, std::optional<bool> read,
                                          std::optional<bool> starred) const {
  if (!read && !starred) return {};
  return transaction([&](Connection& c) -> core::Result<void, DbError> {
    if (read)
      if (auto r = items::set_mark(c, "read_at", id, *read); !r) return r;
    if (starred) return items::set_mark(c, "starred_at", id, *starred);
    return {};
  });
}

}  // namespace db
