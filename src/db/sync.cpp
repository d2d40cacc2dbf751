#include "db/sync.h"

#include "db/db.h"
#include "secrets.h"

namespace db {

core::Result<bool, DbError> Db::sync_enabled() const {
  return with_conn([](Connection& c) -> core::Result<bool, DbError> {
    auto st = c.prepare("SELECT enabled FROM sync_state");
    if (!st) return core::unexpected(std::move(st).error());
    if (auto r = st->expect_row(); !r) return core::unexpected(std::move(r).error());
    return st->column_bool(0);
  });
}

core::Result<std::optional<SyncAccount>, DbError> Db::sync_account() const {
  struct Stored {
    std::string api_url, email, device;
    std::vector<std::uint8_t> sealed;
  };
  auto stored = with_conn([](Connection& c) -> core::Result<std::optional<Stored>, DbError> {
    auto st = c.prepare("SELECT api_url, email, device, token FROM sync_state WHERE enabled = 1");
    if (!st) return core::unexpected(std::move(st).error());
    auto row = st->step();
    if (!row) return core::unexpected(std::move(row).error());
    if (!*row) return std::optional<Stored>();
    auto api_url = st->column_opt_text(0);
    auto email = st->column_opt_text(1);
    auto device = st->column_opt_text(2);
    auto token = st->column_opt_blob(3);
    if (!api_url || !email || !device || !token) return std::optional<Stored>();
    return std::optional<Stored>(Stored{std::move(*api_url), std::move(*email), std::move(*device),
                                        std::move(*token)});
  });
  if (!stored) return core::unexpected(std::move(stored).error());
  if (!*stored) return std::optional<SyncAccount>();
  // The vault is read outside the connection: it touches only the key file.
  auto vault = secrets::Vault::beside(path());
  if (!vault) return core::unexpected(DbError(std::move(vault).error()));
  auto token = vault->open((*stored)->sealed);
  if (!token) return core::unexpected(DbError(std::move(token).error()));
  Stored& s = **stored;
  return std::optional<SyncAccount>(
      SyncAccount{std::move(s.api_url), std::move(s.email), std::move(s.device), std::move(*token)});
}

core::Result<std::vector<sync::LocalChange>, DbError> Db::pending_changes(std::uint32_t limit) const {
  return with_conn([limit](Connection& c) -> core::Result<std::vector<sync::LocalChange>, DbError> {
    auto st = c.prepare(
        "SELECT id, entity, key, field, value, changed_at FROM sync_changes ORDER BY id LIMIT ?");
    if (!st) return core::unexpected(std::move(st).error());
    st->bind(1, limit);
    std::vector<sync::LocalChange> out;
    for (;;) {
      auto row = st->step();
      if (!row) return core::unexpected(std::move(row).error());
      if (!*row) break;
      sync::LocalChange ch;
      ch.id = st->column_int64(0);
      ch.entity = st->column_text(1);
      ch.key = st->column_text(2);
      ch.field = st->column_text(3);
      ch.value = nlohmann::json::parse(st->column_text(4), nullptr, /*allow_exceptions=*/false);
      if (ch.value.is_discarded()) ch.value = nullptr;
      ch.changed_at = st->column_int64(5);
      out.push_back(std::move(ch));
    }
    return out;
  });
}

core::Result<void, DbError> Db::disable_sync() const {
  return transaction([](Connection& c) -> core::Result<void, DbError> {
    if (auto e = c.exec("UPDATE sync_state SET enabled = 0, pulled_seq = 0; DELETE FROM sync_changes"); !e)
      return core::unexpected(std::move(e).error());
    return {};
  });
}

core::Result<void, DbError> Db::sign_out_sync() const {
  auto forgot = with_conn([](Connection& c) -> core::Result<void, DbError> {
    if (auto e = c.exec(
            "UPDATE sync_state SET api_url = NULL, email = NULL, token = NULL, device = NULL, clock = NULL");
        !e)
      return core::unexpected(std::move(e).error());
    return {};
  });
  if (!forgot) return forgot;
  return disable_sync();
}

}  // namespace db
