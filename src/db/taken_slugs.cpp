#include "db/taken_slugs.h"

namespace db {

core::Result<void, DbError> read_clashing_slugs(Connection& conn, SlugTable table,
                                                std::string_view base,
                                                std::optional<std::int64_t> own,
                                                slugs::Taken& taken) {
  // A slug holds only [a-z0-9-], and '.' follows '-' in byte order: the range from the base to
  // the base and '.' is exactly the base and its hyphenated continuations, read from the slug's
  // UNIQUE index. The LIKE test alone would read the whole table.
  constexpr std::string_view kCondition =
      " WHERE slug >= ?1 AND slug < ?1 || '.' AND (slug = ?1 OR slug LIKE ?1 || '-%') "
      "AND id IS NOT ?2";
  std::string sql = table == SlugTable::feeds ? "SELECT slug FROM feeds" : "SELECT slug FROM folders";
  sql += kCondition;
  auto st = conn.prepare(sql);
  if (!st) return core::unexpected(std::move(st).error());
  st->bind(1, base).bind(2, own);
  for (;;) {
    auto row = st->step();
    if (!row) return core::unexpected(std::move(row).error());
    if (!*row) return {};
    taken.insert(st->column_text(0));
  }
}

core::Result<std::string, DbError> free_slug(Connection& conn, SlugTable table,
                                             std::string_view text, std::string_view fallback,
                                             std::optional<std::int64_t> own) {
  std::string base = slugs::slugify(text, fallback);
  slugs::Taken taken;
  if (auto r = read_clashing_slugs(conn, table, base, own, taken); !r)
    return core::unexpected(std::move(r).error());
  return taken.unique(base);
}

}  // namespace db
