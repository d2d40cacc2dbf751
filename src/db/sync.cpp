#include "db/db.h"

namespace db {

core::Result<bool, DbError> Db::sync_enabled() const {
  return with_conn([](Connection& c) -> core::Result<bool, DbError> {
    auto st = c.prepare("SELECT enabled FROM sync_state");
    if (!st) return core::unexpected(std::move(st).error());
    if (auto r = st->expect_row(); !r) return core::unexpected(std::move(r).error());
    return st->column_bool(0);
  });
}

}  // namespace db
