#include "db/folders.h"

#include <unordered_set>

#include "db/db.h"
#include "slugs.h"

namespace db::folders {

core::Result<std::string, DbError> free_folder_slug(Connection& conn, std::string_view name,
                                                    std::optional<model::FolderId> own) {
  std::string base = slugs::slugify(name, "folder");
  // One query for every slug that could clash; candidates are then tried in memory.
  auto st = conn.prepare(
      "SELECT slug FROM folders WHERE (slug = ?1 OR slug LIKE ?1 || '-%') AND id IS NOT ?2");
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

}  // namespace db::folders

namespace db {

core::Result<std::string, DbError> Db::free_folder_slug(std::string_view name,
                                                        std::optional<FolderId> own) const {
  return with_conn([&](Connection& c) { return folders::free_folder_slug(c, name, own); });
}

}  // namespace db
