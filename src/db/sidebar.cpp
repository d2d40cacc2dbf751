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

core::Result<model::Sidebar, DbError> read_sidebar(Connection& c) {
  // Every count comes from this one statement; its condition is exactly that of the partial
  // index items_feed_unread, so each count is read from the feed's range of the index.
  auto feeds_st = c.prepare(
      "SELECT id, slug, folder_id, COALESCE(custom_title, title), url, site_url, last_error, "
      "(SELECT COUNT(*) FROM items WHERE items.feed_id = feeds.id "
      "AND read_at IS NULL AND hidden_at IS NULL) "
      "FROM feeds ORDER BY position, id");
  if (!feeds_st) return core::unexpected(std::move(feeds_st).error());
  struct Row {
    std::optional<FolderId> folder;
    model::SidebarFeed feed;
  };
  std::vector<Row> rows;
  for (;;) {
    auto step = feeds_st->step();
    if (!step) return core::unexpected(std::move(step).error());
    if (!*step) break;
    const Statement& st = *feeds_st;
    auto address = feeds::parse_stored_url(st.column_text(4));
    if (!address) return core::unexpected(std::move(address).error());
    rows.push_back(Row{st.column<std::optional<FolderId>>(2),
                       model::SidebarFeed{
                           .id = st.column<FeedId>(0),
                           .slug = st.column_text(1),
                           .title = st.column_text(3),
                           .url = std::move(*address),
                           .site_url = feeds::parse_optional_url(st.column_opt_text(5)),
                           .unread = static_cast<std::uint32_t>(st.column_int64(7)),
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
  return sidebar;
}

}  // namespace

// The last sidebar read and the library's generation just before it was read: a write of
// any connection moves the generation, so a kept answer is given only while it has not moved.
class Db::SidebarCache {
 public:
  std::mutex m;
  std::shared_ptr<const model::Sidebar> kept;
  Generation read_at;
  // A transaction of this process holds the write lock and `kept` was current when it took it.
  bool current_during_write = false;
};

std::shared_ptr<Db::SidebarCache> Db::make_sidebar_cache() { return std::make_shared<SidebarCache>(); }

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
    {
      std::lock_guard lock(sidebar_->m);
      if (sidebar_->kept && sidebar_->read_at == *g) return sidebar_->kept;
    }
    auto fresh = read_sidebar(c);
    if (!fresh) return core::unexpected(std::move(fresh).error());
    auto kept = std::make_shared<const model::Sidebar>(std::move(*fresh));
    std::lock_guard lock(sidebar_->m);
    sidebar_->kept = kept;
    sidebar_->read_at = *g;
    return kept;
  });
}

}  // namespace db
