// The sidebar summary: folders in order with their feeds, the feeds outside any folder, unread
// counts, last errors and the number of starred articles.
#include <memory>
#include <mutex>
#include <unordered_map>

#include "db/db.h"
#include "db/feeds.h"
#include "db/folders.h"

namespace model {

std::uint32_t Sidebar::total_unread() const {
  std::uint32_t total = 0;
  for (const auto& f : folders)
    for (const auto& feed : f.feeds) total += feed.unread;
  for (const auto& feed : uncategorized) total += feed.unread;
  return total;
}

}  // namespace model

namespace db {

namespace {

// Unread counts as they were at the kept read, by feed.
using Counts = std::unordered_map<FeedId, std::int64_t>;

// How each feed's unread count moved through this connection's own writes since the kept
// read. Temporary, so the library's file is untouched; writes of other connections move the
// data version instead, and the next read counts everything again.
constexpr std::string_view kUnreadMoves = R"sql(
CREATE TEMP TABLE unread_moves (feed_id INTEGER PRIMARY KEY, delta INTEGER NOT NULL);
CREATE TEMP TRIGGER unread_moves_insert AFTER INSERT ON main.items
WHEN NEW.read_at IS NULL AND NEW.hidden_at IS NULL
BEGIN
    INSERT INTO unread_moves VALUES (NEW.feed_id, 1)
        ON CONFLICT (feed_id) DO UPDATE SET delta = delta + 1;
END;
CREATE TEMP TRIGGER unread_moves_delete AFTER DELETE ON main.items
WHEN OLD.read_at IS NULL AND OLD.hidden_at IS NULL
BEGIN
    INSERT INTO unread_moves VALUES (OLD.feed_id, -1)
        ON CONFLICT (feed_id) DO UPDATE SET delta = delta - 1;
END;
CREATE TEMP TRIGGER unread_moves_update AFTER UPDATE OF read_at, hidden_at, feed_id ON main.items
WHEN (OLD.read_at IS NULL AND OLD.hidden_at IS NULL) IS NOT (NEW.read_at IS NULL AND NEW.hidden_at IS NULL)
     OR OLD.feed_id IS NOT NEW.feed_id
BEGIN
    INSERT INTO unread_moves SELECT OLD.feed_id, -1 WHERE OLD.read_at IS NULL AND OLD.hidden_at IS NULL
        ON CONFLICT (feed_id) DO UPDATE SET delta = delta - 1;
    INSERT INTO unread_moves SELECT NEW.feed_id, 1 WHERE NEW.read_at IS NULL AND NEW.hidden_at IS NULL
        ON CONFLICT (feed_id) DO UPDATE SET delta = delta + 1;
END;
)sql";

core::Result<Counts, DbError> take_moves(Connection& c) {
  auto st = c.prepare("SELECT feed_id, delta FROM unread_moves");
  if (!st) return core::unexpected(std::move(st).error());
  Counts moves;
  for (;;) {
    auto step = st->step();
    if (!step) return core::unexpected(std::move(step).error());
    if (!*step) break;
    moves.emplace(st->column<FeedId>(0), st->column_int64(1));
  }
  return moves;
}

struct Read {
  model::Sidebar sidebar;
  Counts unread;
};

// The sidebar as the library holds it. With `kept` (the counts of an earlier read on this
// connection, when only this connection has written since), each feed's count is the kept
// one moved by `moves`; otherwise every feed's unread articles are counted.
core::Result<Read, DbError> read_sidebar(Connection& c, const Counts* kept, const Counts& moves) {
  // Counted, the condition is exactly that of the partial index items_feed_unread, so each
  // count is read from the feed's range of the index.
  auto feeds_st = c.prepare(std::string(
      "SELECT id, slug, folder_id, COALESCE(custom_title, title), url, site_url, last_error") +
      (kept ? ", 0 " : ", (SELECT COUNT(*) FROM items WHERE items.feed_id = feeds.id "
                      "AND read_at IS NULL AND hidden_at IS NULL) ") +
      "FROM feeds ORDER BY position, id");
  if (!feeds_st) return core::unexpected(std::move(feeds_st).error());
  auto found = [](const Counts& counts, FeedId id) -> std::int64_t {
    auto it = counts.find(id);
    return it == counts.end() ? 0 : it->second;
  };
  struct Row {
    std::optional<FolderId> folder;
    model::SidebarFeed feed;
  };
  std::vector<Row> rows;
  Counts unread;
  for (;;) {
    auto step = feeds_st->step();
    if (!step) return core::unexpected(std::move(step).error());
    if (!*step) break;
    const Statement& st = *feeds_st;
    auto address = feeds::parse_stored_url(st.column_text(4));
    if (!address) return core::unexpected(std::move(address).error());
    const auto id = st.column<FeedId>(0);
    const std::int64_t count = kept ? found(*kept, id) + found(moves, id) : st.column_int64(7);
    unread.emplace(id, count);
    rows.push_back(Row{st.column<std::optional<FolderId>>(2),
                       model::SidebarFeed{
                           .id = id,
                           .slug = st.column_text(1),
                           .title = st.column_text(3),
                           .url = std::move(*address),
                           .site_url = feeds::parse_optional_url(st.column_opt_text(5)),
                           .unread = static_cast<std::uint32_t>(count),
                           .last_error = st.column_opt_text(6),
                       }});
  }

  auto folders = folders::list(c);
  if (!folders) return core::unexpected(std::move(folders).error());

  auto starred_st = c.prepare("SELECT COUNT(*) FROM items WHERE starred_at IS NOT NULL");
  if (!starred_st) return core::unexpected(std::move(starred_st).error());
  if (auto r = starred_st->expect_row(); !r) return core::unexpected(std::move(r).error());

  model::Sidebar sidebar;
  sidebar.starred = static_cast<std::uint32_t>(starred_st->column_int64(0));
  std::unordered_map<FolderId, std::size_t> folder_at;
  sidebar.folders.reserve(folders->size());
  for (auto& f : *folders) {
    folder_at.emplace(f.id, sidebar.folders.size());
    sidebar.folders.push_back(model::SidebarFolder{std::move(f), {}});
  }
  // Rows come in (position, id) order over all feeds, so every list keeps that order.
  for (auto& row : rows) {
    if (!row.folder) {
      sidebar.uncategorized.push_back(std::move(row.feed));
    } else if (auto it = folder_at.find(*row.folder); it != folder_at.end()) {
      sidebar.folders[it->second].feeds.push_back(std::move(row.feed));
    }
    // A folder id that names no folder leaves the feed out of the sidebar altogether.
  }
  return Read{std::move(sidebar), std::move(unread)};
}

}  // namespace

// The last sidebar read and the library's generation just after it: a write of any
// connection moves the generation, so a kept answer is given only while it has not moved.
class Db::SidebarCache {
 public:
  std::mutex m;
  std::shared_ptr<const model::Sidebar> kept;
  Generation read_at;
  // A transaction of this process holds the write lock and `kept` was current when it took it.
  bool current_during_write = false;
  // Touched only on the connection's own thread.
  Counts unread;
};

core::Result<std::shared_ptr<Db::SidebarCache>, DbError> Db::make_sidebar_cache(Connection& conn) {
  if (auto r = conn.exec(std::string(kUnreadMoves)); !r) return core::unexpected(DbError(std::move(r).error()));
  return std::make_shared<SidebarCache>();
}

core::Result<void, DbError> Db::write_began(Connection& conn) const {
  auto g = generation(conn);
  if (!g) return core::unexpected(std::move(g).error());
  std::lock_guard lock(sidebar_->m);
  sidebar_->current_during_write = sidebar_->kept && sidebar_->read_at == *g;
  return {};
}

void Db::write_ended() const {
  std::lock_guard lock(sidebar_->m);
  sidebar_->current_during_write = false;
}

core::Result<model::Sidebar, DbError> Db::sidebar() const {
  auto kept = kept_sidebar();
  if (!kept) return core::unexpected(std::move(kept).error());
  return **kept;  // copied outside the connection
}

core::Result<std::shared_ptr<const model::Sidebar>, DbError> Db::kept_sidebar() const {
  using Kept = std::shared_ptr<const model::Sidebar>;
  {
    std::lock_guard lock(sidebar_->m);
    if (sidebar_->current_during_write) return sidebar_->kept;
  }
  return with_conn([this](Connection& c) -> core::Result<Kept, DbError> {
    auto g = generation(c);
    if (!g) return core::unexpected(std::move(g).error());
    bool only_ours = false;
    {
      std::lock_guard lock(sidebar_->m);
      if (sidebar_->kept && sidebar_->read_at == *g) return sidebar_->kept;
      only_ours = sidebar_->kept && sidebar_->read_at.data_version == g->data_version;
    }
    auto moves = take_moves(c);
    if (!moves) return core::unexpected(std::move(moves).error());
    auto fresh = read_sidebar(c, only_ours ? &sidebar_->unread : nullptr, *moves);
    if (!fresh) return core::unexpected(std::move(fresh).error());
    // The moves are in the counts now; one left behind would count twice.
    if (!moves->empty())
      if (auto r = c.exec("DELETE FROM unread_moves"); !r) {
        std::lock_guard lock(sidebar_->m);
        sidebar_->kept.reset();
        return core::unexpected(DbError(std::move(r).error()));
      }
    auto kept = std::make_shared<const model::Sidebar>(std::move(fresh->sidebar));
    sidebar_->unread = std::move(fresh->unread);
    std::lock_guard lock(sidebar_->m);
    sidebar_->kept = kept;
    // Another connection's commit during the read moves the data version seen next, so the
    // next read counts everything again.
    sidebar_->read_at = Generation{g->data_version, c.total_changes()};
    return kept;
  });
}

}  // namespace db
