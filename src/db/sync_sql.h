#pragma once
// Short forms for the one-statement steps of applying remote changes, on the caller's
// connection.
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/result.h"
#include "db/error.h"
#include "db/sqlite.h"

namespace db::sync {

// Runs one statement with its arguments bound in order; gives the number of rows changed.
template <class... A>
core::Result<std::int64_t, DbError> run(Connection& c, std::string_view sql, const A&... args) {
  auto st = c.prepare(sql);
  if (!st) return core::unexpected(std::move(st).error());
  auto changed = st->bind_all(args...).execute();
  if (!changed) return core::unexpected(std::move(changed).error());
  return *changed;
}

// The first column of the first row as a T; none when there is no row.
template <class T, class... A>
core::Result<std::optional<T>, DbError> one(Connection& c, std::string_view sql, const A&... args) {
  auto st = c.prepare(sql);
  if (!st) return core::unexpected(std::move(st).error());
  auto row = st->bind_all(args...).step();
  if (!row) return core::unexpected(std::move(row).error());
  if (!*row) return std::optional<T>();
  return std::optional<T>(st->column<T>(0));
}

}  // namespace db::sync
