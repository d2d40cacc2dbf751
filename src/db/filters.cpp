// The filter texts of a feed, and the article side of the AI filters: which articles may be
// judged, and hiding and showing them by guid.
#include "db/db.h"

namespace db::filters {
namespace {

// Runs the prepared statement for one guid of the feed; gives the rows it changed.
core::Result<std::uint64_t, DbError> run_for_guid(Statement& st, model::FeedId feed,
                                                  const std::string& guid) {
  st.reset();
  auto n = st.bind_all(feed, guid).execute();
  if (!n) return core::unexpected(std::move(n).error());
  return static_cast<std::uint64_t>(*n);
}

}  // namespace
}  // namespace db::filters

namespace db {

core::Result<filter::Filters, DbError> Db::filters(FeedId feed) const {
  return with_conn([&](Connection& c) -> core::Result<filter::Filters, DbError> {
    auto st = c.prepare("SELECT filter_wanted, filter_unwanted FROM feeds WHERE id = ?");
    if (!st) return core::unexpected(std::move(st).error());
    st->bind(1, feed);
    if (auto r = st->expect_row(); !r) return core::unexpected(std::move(r).error());
    // As stored: the schema already refuses blank texts, so they are not trimmed again.
    return filter::Filters{st->column_opt_text(0), st->column_opt_text(1)};
  });
}

core::Result<void, DbError> Db::set_filters(FeedId feed, const filter::Filters& f) const {
  return with_conn([&](Connection& c) -> core::Result<void, DbError> {
    auto st = c.prepare("UPDATE feeds SET filter_wanted = ?, filter_unwanted = ? WHERE id = ?");
    if (!st) return core::unexpected(std::move(st).error());
    auto n = st->bind_all(f.wanted, f.unwanted, feed).execute();
    if (!n) return core::unexpected(std::move(n).error());
    if (*n == 0) return core::unexpected(DbError::not_found());
    return {};
  });
}

core::Result<std::pair<std::string, std::vector<model::SavedArticle>>, DbError>
Db::judgeable_articles(FeedId feed) const {
  using Out = std::pair<std::string, std::vector<model::SavedArticle>>;
  return with_conn([&](Connection& c) -> core::Result<Out, DbError> {
    auto title = c.prepare("SELECT title FROM feeds WHERE id = ?");
    if (!title) return core::unexpected(std::move(title).error());
    title->bind(1, feed);
    if (auto r = title->expect_row(); !r) return core::unexpected(std::move(r).error());
    Out out{title->column_text(0), {}};
    // Hidden ones too, so that changed filters can bring them back; starred ones never.
    auto st = c.prepare(
        "SELECT guid, title, summary FROM items WHERE feed_id = ? AND starred_at IS NULL");
    if (!st) return core::unexpected(std::move(st).error());
    st->bind(1, feed);
    for (;;) {
      auto row = st->step();
      if (!row) return core::unexpected(std::move(row).error());
      if (!*row) break;
      out.second.push_back(
          model::SavedArticle{st->column_text(0), st->column_opt_text(1), st->column_opt_text(2)});
    }
    return out;
  });
}

core::Result<std::pair<std::uint64_t, std::uint64_t>, DbError> Db::set_hidden(
    FeedId feed, std::span<const std::string> hide, std::span<const std::string> show) const {
  using Out = std::pair<std::uint64_t, std::uint64_t>;
  return transaction([&](Connection& c) -> core::Result<Out, DbError> {
    // A hidden article keeps its first hidden time, and a starred one is never hidden.
    auto hide_st = c.prepare(
        "UPDATE items SET hidden_at = unixepoch() "
        "WHERE feed_id = ? AND guid = ? AND hidden_at IS NULL AND starred_at IS NULL");
    if (!hide_st) return core::unexpected(std::move(hide_st).error());
    auto show_st = c.prepare(
        "UPDATE items SET hidden_at = NULL WHERE feed_id = ? AND guid = ? AND hidden_at IS NOT "
        "NULL");
    if (!show_st) return core::unexpected(std::move(show_st).error());
    Out counts{0, 0};
    for (const auto& guid : hide) {
      auto n = filters::run_for_guid(*hide_st, feed, guid);
      if (!n) return core::unexpected(std::move(n).error());
      counts.first += *n;
    }
    for (const auto& guid : show) {
      auto n = filters::run_for_guid(*show_st, feed, guid);
      if (!n) return core::unexpected(std::move(n).error());
      counts.second += *n;
    }
    return counts;
  });
}

core::Result<std::uint64_t, DbError> Db::show_all(FeedId feed) const {
  return with_conn([&](Connection& c) -> core::Result<std::uint64_t, DbError> {
    auto st =
        c.prepare("UPDATE items SET hidden_at = NULL WHERE feed_id = ? AND hidden_at IS NOT NULL");
    if (!st) return core::unexpected(std::move(st).error());
    auto n = st->bind(1, feed).execute();
    if (!n) return core::unexpected(std::move(n).error());
    return static_cast<std::uint64_t>(*n);
  });
}

}  // namespace db
