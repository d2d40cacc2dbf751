// The sidebar summary: folders in order with their feeds, the feeds outside any folder, unread
// counts, last errors and the number of starred articles.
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

core::Result<model::Sidebar, DbError> Db::sidebar() const {
  return with_conn([](Connection& c) -> core::Result<model::Sidebar, DbError> {
    // Every count comes from this one statement; its condition is exactly that of the partial
    // index items_unread, so each count is read from the index.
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
  });
}

}  // namespace db
