#include "db/settings.h"

#include <openssl/crypto.h>

#include "db/db.h"
#include "secrets.h"

namespace db {

void to_json(nlohmann::ordered_json& j, const SavedKey& k) {
  j = nlohmann::ordered_json::object();
  j["hint"] = k.hint;
  j["refused"] = k.refused;
}

namespace settings {

std::string key_hint(std::string_view key) {
  // Walk back over four code points: a code point starts at every byte that is not a
  // continuation byte (10xxxxxx).
  std::size_t start = key.size();
  for (int seen = 0; seen < 4 && start > 0;) {
    --start;
    if ((static_cast<unsigned char>(key[start]) & 0xC0) != 0x80) ++seen;
  }
  return std::string(key.substr(start));
}

}  // namespace settings

namespace {

using Key = core::Result<std::optional<std::string>, DbError>;

// Reads the sealed key with `sql`; `need_row` makes a missing row NotFound instead of absent.
Key read_key(const Db& db, const char* sql, bool need_row) {
  auto sealed = db.with_conn(
      [&](Connection& c) -> core::Result<std::optional<std::vector<std::uint8_t>>, DbError> {
        auto st = c.prepare(sql);
        if (!st) return core::unexpected(std::move(st).error());
        auto row = st->step();
        if (!row) return core::unexpected(std::move(row).error());
        if (!*row) {
          if (need_row) return core::unexpected(DbError::not_found());
          return std::nullopt;
        }
        return st->column_opt_blob(0);
      });
  if (!sealed) return core::unexpected(std::move(sealed).error());
  if (!*sealed) return std::nullopt;
  // The vault is built only once a key is known to be stored, so reading nothing never
  // creates the key file.
  auto vault = secrets::Vault::beside(db.path());
  if (!vault) return core::unexpected(DbError(std::move(vault).error()));
  auto text = vault->open(**sealed);
  if (!text) return core::unexpected(DbError(std::move(text).error()));
  return std::optional<std::string>(std::move(*text));
}

core::Result<void, DbError> run(const Db& db, const char* sql) {
  return db.with_conn([&](Connection& c) -> core::Result<void, DbError> {
    auto st = c.prepare(sql);
    if (!st) return core::unexpected(std::move(st).error());
    if (auto r = st->execute(); !r) return core::unexpected(std::move(r).error());
    return {};
  });
}

core::Result<Settings, DbError> read_settings(Connection& c) {
  auto st = c.prepare_kept(
      "SELECT ai_enabled, orrinbay_api_key_hint, orrinbay_api_key_refused FROM settings");
  if (!st) return core::unexpected(std::move(st).error());
  if (auto r = st->expect_row(); !r) return core::unexpected(std::move(r).error());
  Settings s;
  s.ai_enabled = st->column_bool(0);
  if (auto hint = st->column_opt_text(1)) s.api_key = SavedKey{*hint, st->column_bool(2)};
  return s;
}

}  // namespace

core::Result<Settings, DbError> Db::settings() const { return with_conn(read_settings); }

std::optional<core::Result<Settings, DbError>> Db::settings_at_once() const {
  return with_free_conn(read_settings);
}

core::Result<std::optional<std::string>, DbError> Db::ai_api_key() const {
  return read_key(*this,
                  "SELECT orrinbay_api_key FROM settings "
                  "WHERE ai_enabled = 1 AND orrinbay_api_key_refused = 0",
                  false);
}

core::Result<std::optional<std::string>, DbError> Db::saved_api_key() const {
  return read_key(*this, "SELECT orrinbay_api_key FROM settings", true);
}

core::Result<void, DbError> Db::set_api_key(std::string_view key) const {
  // Sealed before the statement and outside any transaction; nothing is written when the
  // key file cannot be read or created.
  auto vault = secrets::Vault::beside(path());
  if (!vault) return core::unexpected(DbError(std::move(vault).error()));
  std::vector<std::uint8_t> sealed = vault->seal(key);
  std::string hint = settings::key_hint(key);
  return with_conn([&](Connection& c) -> core::Result<void, DbError> {
    auto st = c.prepare(
        "UPDATE settings SET orrinbay_api_key = ?, orrinbay_api_key_hint = ?, "
        "orrinbay_api_key_refused = 0");
    if (!st) return core::unexpected(std::move(st).error());
    st->bind_blob(1, sealed).bind(2, hint);
    if (auto r = st->execute(); !r) return core::unexpected(std::move(r).error());
    return {};
  });
}

core::Result<void, DbError> Db::clear_api_key() const {
  return run(*this,
             "UPDATE settings SET orrinbay_api_key = NULL, orrinbay_api_key_hint = NULL, "
             "orrinbay_api_key_refused = 0, ai_enabled = 0");
}

core::Result<void, DbError> Db::set_ai_enabled(bool on) const {
  return with_conn([&](Connection& c) -> core::Result<void, DbError> {
    auto st = c.prepare(
        "UPDATE settings SET ai_enabled = ?1 WHERE ?1 = 0 OR orrinbay_api_key IS NOT NULL");
    if (!st) return core::unexpected(std::move(st).error());
    st->bind(1, on);
    auto changed = st->execute();
    if (!changed) return core::unexpected(std::move(changed).error());
    if (*changed == 0) return core::unexpected(DbError::not_found());
    return {};
  });
}

core::Result<void, DbError> Db::refuse_api_key(std::string_view refused_key) const {
  auto sealed = with_conn(
      [](Connection& c) -> core::Result<std::optional<std::vector<std::uint8_t>>, DbError> {
        auto st = c.prepare("SELECT orrinbay_api_key FROM settings");
        if (!st) return core::unexpected(std::move(st).error());
        auto row = st->step();
        if (!row) return core::unexpected(std::move(row).error());
        if (!*row) return std::nullopt;
        return st->column_opt_blob(0);
      });
  if (!sealed) return core::unexpected(std::move(sealed).error());
  if (!*sealed) return {};  // no key saved: nothing to mark

  auto vault = secrets::Vault::beside(path());
  if (!vault) return core::unexpected(DbError(std::move(vault).error()));
  auto stored = vault->open(**sealed);
  if (!stored) return core::unexpected(DbError(std::move(stored).error()));
  bool same = stored->size() == refused_key.size() &&
              CRYPTO_memcmp(stored->data(), refused_key.data(), refused_key.size()) == 0;
  OPENSSL_cleanse(stored->data(), stored->size());
  if (!same) return {};  // a newer key was saved meanwhile; it has not been refused

  // Compared against the sealed bytes just read: a key saved between the read and this
  // statement has a fresh nonce, so it never matches and stays unmarked.
  return with_conn([&](Connection& c) -> core::Result<void, DbError> {
    auto st = c.prepare(
        "UPDATE settings SET orrinbay_api_key_refused = 1 WHERE orrinbay_api_key = ?");
    if (!st) return core::unexpected(std::move(st).error());
    st->bind_blob(1, **sealed);
    if (auto r = st->execute(); !r) return core::unexpected(std::move(r).error());
    return {};
  });
}

}  // namespace db
