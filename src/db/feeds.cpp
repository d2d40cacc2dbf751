#include "db/feeds.h"

#include <unordered_set>

#include "slugs.h"

namespace db::feeds {

core::Result<std::string, DbError> free_feed_slug(Connection& conn, std::string_view title,
                                                  std::optional<model::FeedId> own) {
  std::string base = slugs::slugify(title, "feed");
  // One query for every slug that could clash; candidates are then tried in memory.
  auto st = conn.prepare(
      "SELECT slug FROM feeds WHERE (slug = ?1 OR slug LIKE ?1 || '-%') AND id IS NOT ?2");
  if (!st) return core::unexpected(std::move(st).error());
  st->bind(1, base).bind(2, own);
  std::unordered_set<std::string> taken;
  for (;;) {
    auto row = st->step();
    if (!row) return core::unexpected(std::move(row).error());
    if (!*row) break;
    taken.insert(st->column_text(0));
  }
  return slugs::unique_slug(base, [&](const std::string& s) { return taken.contains(s); });
}

}  // namespace db::feeds
