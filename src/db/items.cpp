#include "db/items.h"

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
  items::Query q;
  q.push("SELECT ");
  q.push(items::kSummaryColumns);
  q.push(items::kFromItems);
  q.push(" WHERE items.hidden_at IS NULL");
  items::push_scope(q, scope);
  if (unread_only) q.push(" AND items.read_at IS NULL");
  if (after) {
    // Row values keep the walk on the (published_at DESC, id DESC) index with no OFFSET.
    q.push(" AND (items.published_at, items.id) < (");
    q.push_value(ts(after->published_at));
    q.push(", ");
    q.push_value(after->id.value);
    q.push(")");
  }
  q.push(" ORDER BY items.published_at DESC, items.id DESC LIMIT ");
  // One row more than the page tells whether another page follows.
  q.push_value(static_cast<std::int64_t>(page_size) + 1);

  return with_conn([&](Connection& c) -> core::Result<model::ItemPage, DbError> {
    auto st = c.prepare(q.sql);
    if (!st) return core::unexpected(std::move(st).error());
    q.bind(*st);
    model::ItemPage page;
    for (;;) {
      auto row = st->step();
      if (!row) return core::unexpected(std::move(row).error());
      if (!*row) break;
      items::read_summary(*st, page.items.emplace_back());
    }
    if (page.items.size() > page_size) {
      page.items.resize(page_size);
      if (!page.items.empty())
        page.next = model::ItemPosition{page.items.back().published_at, page.items.back().id};
    }
    return page;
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
  // fetched_at, not published_at: an article stored after the reader's view stays unread.
  items::Query q;
  q.push(
      "UPDATE items SET read_at = unixepoch() WHERE items.read_at IS NULL "
      "AND items.hidden_at IS NULL AND items.fetched_at <= ");
  q.push_value(ts(seen_until));
  items::push_scope(q, scope);
  return with_conn([&](Connection& c) -> core::Result<std::uint64_t, DbError> {
    auto st = c.prepare(q.sql);
    if (!st) return core::unexpected(std::move(st).error());
    q.bind(*st);
    auto n = st->execute();
    if (!n) return core::unexpected(std::move(n).error());
    return static_cast<std::uint64_t>(*n);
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
