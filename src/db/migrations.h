#pragma once
// The library's schema as built-in migrations, and the runner that applies them. A migration's
// text never changes once released: its SHA-384 is recorded in `schema_migrations` and checked
// at every open.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/result.h"
#include "db/error.h"
#include "db/sqlite.h"

namespace db::migrations {

struct Migration {
  std::int64_t version;
  std::string_view description;
  std::string_view sql;
};

using Checksum = std::array<std::uint8_t, 48>;

// Versions 1 "init", 2 "sync", 3 "refused key", 4 "starred index", 5 "item list indexes",
// 6 "sync stamps", 7 "sync outcome", in order.
std::span<const Migration> builtin();

Checksum checksum(std::string_view sql);

// Brings the schema up to date with `migrations` (ascending versions), each applied in a
// transaction of its own and recorded in `schema_migrations`.
core::Result<void, MigrateError> run(Connection& conn, std::span<const Migration> migrations);

}  // namespace db::migrations
