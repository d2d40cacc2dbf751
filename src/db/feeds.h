#pragma once
// Feed records.
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "db/error.h"
#include "db/sqlite.h"
#include "model.h"

namespace db::feeds {

// A slug for a feed titled `title` that no other feed holds (`own`, when given, is left out so
// that a retitled feed may keep its slug). Runs on the caller's connection or transaction.
core::Result<std::string, DbError> free_feed_slug(Connection& conn, std::string_view title,
                                                  std::optional<model::FeedId> own);

}  // namespace db::feeds
