#pragma once
// The stored feed and folder slugs that could clash with a new one.
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/result.h"
#include "db/error.h"
#include "db/sqlite.h"
#include "slugs.h"

namespace db {

enum class SlugTable { feeds, folders };

// Adds to `taken` every slug of the table that equals `base` or begins with `base` and a hyphen,
// leaving out the row `own`. One indexed range read: its cost follows the slugs that clash, not
// the size of the table.
core::Result<void, DbError> read_clashing_slugs(Connection& conn, SlugTable table,
                                                std::string_view base,
                                                std::optional<std::int64_t> own,
                                                slugs::Taken& taken);

// slugify(text, fallback) made unique among the table's slugs, `own` left out.
core::Result<std::string, DbError> free_slug(Connection& conn, SlugTable table,
                                             std::string_view text, std::string_view fallback,
                                             std::optional<std::int64_t> own);

}  // namespace db
