/*
 * Keeps the sync state of a Db in SQLite: the sync_state table holds the account, its session
 * token sealed with the key vault, the device id, clock, pull position and the outcome of the last
 * pass; sync_changes is the log of local changes to push; sync_stamps holds the stamps of values
 * pushed or applied. Signing in a new account or enabling sync fills the log with a snapshot of
 * every current synced value, while disabling or signing out empties the log and stamps and
 * restarts pulling from 0. Updates made after a sync pass match the session by device id, so a
 * pass whose account was signed out or signed in again meanwhile changes nothing. Steps that
 * change several tables run in one transaction; the rest run through with_conn.
 */
#include "db/sync.h"

#include "db/db.h"
#include "secrets.h"
#include "sync/clock.h"

namespace db {

// Uses expect_row, so an empty sync_state fails as NotFound rather than reading as false.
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
  // Gives none when no row has enabled = 1 or when any of the four columns is NULL.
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
    // A NULL token is how end_sync_session leaves an ended session, so such an account reads as
    // none even though sync stays enabled.
    if (!api_url || !email || !device || !token) return std::optional<Stored>();
    return std::optional<Stored>(Stored{std::move(*api_url), std::move(*email), std::move(*device),
                                        std::move(*token)});
  });
  if (!stored) return core::unexpected(std::move(stored).error());
  // Only a stored account goes on to the vault, so with sync off a missing or broken key file does
  // not matter.
  if (!*stored) return std::optional<SyncAccount>();
  // The vault is read outside the connection: it touches only the key file.
  auto vault = secrets::Vault::beside(path());
  if (!vault) return core::unexpected(DbError(std::move(vault).error()));
  // A token that the vault cannot open fails the whole call instead of reading as no account.
  auto token = vault->open((*stored)->sealed);
  if (!token) return core::unexpected(DbError(std::move(token).error()));
  Stored& s = **stored;
  return std::optional<SyncAccount>(
      SyncAccount{std::move(s.api_url), std::move(s.email), std::move(s.device), std::move(*token)});
}

core::Result<std::vector<sync::LocalChange>, DbError> Db::pending_changes(std::uint32_t limit) const {
  // Oldest first by log id, at most `limit` rows; the unsigned 32-bit limit takes the plain int64
  // bind path.
  return with_conn([limit](Connection& c) -> core::Result<std::vector<sync::LocalChange>, DbError> {
    auto st = c.prepare(
        "SELECT id, entity, key, field, value, changed_at FROM sync_changes ORDER BY id LIMIT ?");
    if (!st) return core::unexpected(std::move(st).error());
    // The bind's result is not checked here; a failed bind is reported by the first step below.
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
      // Without exceptions, parse signals bad text with a discarded value, which is replaced so
      // that the pusher only ever sees ordinary JSON.
      if (ch.value.is_discarded()) ch.value = nullptr;
      ch.changed_at = st->column_int64(5);
      out.push_back(std::move(ch));
    }
    return out;
  });
}

namespace {

// The current time in Unix milliseconds, as the triggers record it (SQLite 3.40 has no
// 'subsec' modifier). SQLite gives every row of one statement the same time.
#define LS_NOW_MS                                     \
  "(CAST(strftime('%s','now') AS INTEGER) * 1000 + " \
  "CAST(substr(strftime('%f','now'), 4, 3) AS INTEGER))"

// Every current synced value as a change, all of one field before the next. A value this
// device never set (a feed outside any folder, no title or filter of the reader's own, a place
// in the order that the reader never chose) goes first, at the lowest stamp: it must not beat
// what another device of the account set, yet it stands where nobody set anything. The library
// keeps no time of its own changes, so every value set here is as new as the sign-in.
constexpr const char* kSnapshot =
    "INSERT INTO sync_changes (entity, key, field, value, changed_at) "
    "SELECT 'folder', uid, 'position', json_quote(position), 0 FROM folders WHERE NOT position_chosen"
    " ORDER BY id;"
    "INSERT INTO sync_changes (entity, key, field, value, changed_at) "
    "SELECT 'feed', url, field, value, 0 FROM ("
    " SELECT 1 AS ord, id, url, 'folder' AS field, 'null' AS value FROM feeds WHERE folder_id IS NULL"
    " UNION ALL SELECT 2, id, url, 'position', json_quote(position) FROM feeds WHERE NOT position_chosen"
    " UNION ALL SELECT 3, id, url, 'custom_title', 'null' FROM feeds WHERE custom_title IS NULL"
    " UNION ALL SELECT 4, id, url, 'filter_wanted', 'null' FROM feeds WHERE filter_wanted IS NULL"
    " UNION ALL SELECT 5, id, url, 'filter_unwanted', 'null' FROM feeds WHERE filter_unwanted IS NULL)"
    " ORDER BY ord, id;"
    "INSERT INTO sync_changes (entity, key, field, value, changed_at) "
    "SELECT 'folder', uid, field, value, " LS_NOW_MS " FROM ("
    " SELECT 1 AS ord, id, uid, 'name' AS field, json_quote(name) AS value FROM folders"
    " UNION ALL SELECT 2, id, uid, 'position', json_quote(position) FROM folders WHERE position_chosen"
    " UNION ALL SELECT 3, id, uid, 'deleted', 'false' FROM folders) ORDER BY ord, id;"
    "INSERT INTO sync_changes (entity, key, field, value, changed_at) "
    "SELECT 'feed', url, field, value, " LS_NOW_MS " FROM ("
    " SELECT 1 AS ord, f.id, f.url, 'folder' AS field, json_quote(d.uid) AS value"
    "  FROM feeds f JOIN folders d ON d.id = f.folder_id"
    " UNION ALL SELECT 2, id, url, 'position', json_quote(position) FROM feeds WHERE position_chosen"
    " UNION ALL SELECT 3, id, url, 'custom_title', json_quote(custom_title) FROM feeds"
    "  WHERE custom_title IS NOT NULL"
    " UNION ALL SELECT 4, id, url, 'filter_wanted', json_quote(filter_wanted) FROM feeds"
    "  WHERE filter_wanted IS NOT NULL"
    " UNION ALL SELECT 5, id, url, 'filter_unwanted', json_quote(filter_unwanted) FROM feeds"
    "  WHERE filter_unwanted IS NOT NULL"
    " UNION ALL SELECT 6, id, url, 'deleted', 'false' FROM feeds) ORDER BY ord, id;"
    "INSERT INTO sync_changes (entity, key, field, value, changed_at) "
    "SELECT 'item', key, field, value, " LS_NOW_MS " FROM ("
    " SELECT 1 AS ord, i.id, f.url || char(10) || i.guid AS key, 'read_at' AS field,"
    "  json_quote(i.read_at) AS value FROM items i JOIN feeds f ON f.id = i.feed_id"
    "  WHERE i.read_at IS NOT NULL"
    " UNION ALL SELECT 2, i.id, f.url || char(10) || i.guid, 'starred_at', json_quote(i.starred_at)"
    "  FROM items i JOIN feeds f ON f.id = i.feed_id WHERE i.starred_at IS NOT NULL"
    " UNION ALL SELECT 3, i.id, f.url || char(10) || i.guid, 'hidden_at', json_quote(i.hidden_at)"
    "  FROM items i JOIN feeds f ON f.id = i.feed_id WHERE i.hidden_at IS NOT NULL)"
    " ORDER BY ord, id;";


// The row of the account with the bound device id, while it holds a session with sync on.
#define LS_SESSION_IS "enabled = 1 AND token IS NOT NULL AND device = ?"
// The current time in Unix seconds.
#define LS_NOW_S "CAST(strftime('%s','now') AS INTEGER)"

// Adapts exec's SqlError result to DbError for the lambdas below, which return DbError results.
core::Result<void, DbError> run(Connection& c, const std::string& sql) {
  if (auto e = c.exec(sql); !e) return core::unexpected(std::move(e).error());
  return {};
}

}  // namespace

// A NULL clock, as sign-in leaves it, reads as none; an empty sync_state fails as NotFound.
core::Result<std::optional<std::string>, DbError> Db::sync_clock() const {
  return with_conn([](Connection& c) -> core::Result<std::optional<std::string>, DbError> {
    auto st = c.prepare("SELECT clock FROM sync_state");
    if (!st) return core::unexpected(std::move(st).error());
    if (auto r = st->expect_row(); !r) return core::unexpected(std::move(r).error());
    return st->column_opt_text(0);
  });
}

core::Result<void, DbError> Db::set_sync_clock(std::string_view stamp, std::string_view device) const {
  // When the session ended or the device changed since the pass began, no row matches and the call
  // still succeeds, leaving the clock as it was.
  return with_conn([stamp, device](Connection& c) -> core::Result<void, DbError> {
    auto st = c.prepare("UPDATE sync_state SET clock = ? WHERE " LS_SESSION_IS);
    if (!st) return core::unexpected(std::move(st).error());
    if (auto r = st->bind(1, stamp).bind(2, device).execute(); !r) return core::unexpected(std::move(r).error());
    return {};
  });
}

core::Result<std::int64_t, DbError> Db::pulled_seq() const {
  return with_conn([](Connection& c) -> core::Result<std::int64_t, DbError> {
    auto st = c.prepare("SELECT pulled_seq FROM sync_state");
    if (!st) return core::unexpected(std::move(st).error());
    if (auto r = st->expect_row(); !r) return core::unexpected(std::move(r).error());
    return st->column_int64(0);
  });
}

// Runs as one transaction, so the stamps of the sent changes are kept together with the trimming
// of the log they came from.
core::Result<void, DbError> Db::delete_pushed(std::int64_t last, const std::vector<sync::Sent>& sent) const {
  return transaction([&](Connection& c) -> core::Result<void, DbError> {
    for (const auto& s : sent) {
      // A value here from a stamp further ahead than this clock may go stays the newer one.
      auto kept = c.prepare("SELECT hlc FROM sync_stamps WHERE entity = ? AND key = ? AND field = ?");
      if (!kept) return core::unexpected(std::move(kept).error());
      // The statement is prepared anew for each sent change; bind_all fills entity, key and field
      // as parameters 1 to 3.
      auto row = kept->bind_all(s.entity, s.key, s.field).step();
      if (!row) return core::unexpected(std::move(row).error());
      using larkspindle::sync::Stamp;
      // Equal stamps also skip, so a stored stamp is only ever replaced by a strictly newer one.
      if (*row && Stamp::read(kept->column_text(0)) >= Stamp::read(s.hlc)) continue;
      if (auto r = sync::keep_stamp(c, s.entity, s.key, s.field, s.hlc); !r) return r;
    }
    // Deleting by id <= last leaves rows that were logged after the pushed batch was read; their
    // greater ids keep them for the next push.
    auto st = c.prepare("DELETE FROM sync_changes WHERE id <= ?");
    if (!st) return core::unexpected(std::move(st).error());
    if (auto r = st->bind(1, last).execute(); !r) return core::unexpected(std::move(r).error());
    return {};
  });
}

core::Result<void, DbError> Db::sign_in_sync(std::string_view api_url, std::string_view email,
                                             std::string_view token) const {
  // The token is sealed before any database work, so a vault failure returns with nothing changed.
  auto vault = secrets::Vault::beside(path());
  if (!vault) return core::unexpected(DbError(std::move(vault).error()));
  auto sealed = vault->seal(token);
  return transaction([&](Connection& c) -> core::Result<void, DbError> {
    // The account whose session the service ended: its log and position are still its own.
    auto same = c.prepare("SELECT count(*) FROM sync_state WHERE enabled = 1 AND api_url = ? AND email = ?");
    if (!same) return core::unexpected(std::move(same).error());
    if (auto r = same->bind(1, api_url).bind(2, email).expect_row(); !r) return core::unexpected(std::move(r).error());
    // Resumed only when exactly one enabled row names this service and email, as after
    // end_sync_session, which keeps enabled and email.
    const bool resumed = same->column_int64(0) == 1;
    // For any other account the old log, stamps, pull position and outcome are wiped, and sync is
    // left off until the snapshot below.
    if (!resumed) {
      // Another account's stamps say nothing of this one's values.
      if (auto r = run(c, "UPDATE sync_state SET enabled = 0, pulled_seq = 0, last_failure = NULL, "
                          "last_failure_at = NULL, last_synced_at = NULL, clock_behind_ms = NULL; "
                          "DELETE FROM sync_changes; "
                          "DELETE FROM sync_stamps");
          !r)
        return r;
    }
    // Every sign-in, resumed or not, gets a fresh random 8-byte device id written as 16 hex digits
    // and a NULL clock, so any update still keyed to the old device id finds no session.
    auto st = c.prepare(
        "UPDATE sync_state SET api_url = ?, email = ?, token = ?, device = lower(hex(randomblob(8))), "
        "clock = NULL");
    if (!st) return core::unexpected(std::move(st).error());
    if (auto r = st->bind(1, api_url).bind(2, email).bind_blob(3, sealed).execute(); !r)
      return core::unexpected(std::move(r).error());
    // A resumed account keeps its log, stamps and pull position, and takes no new snapshot.
    if (resumed) return {};
    if (auto r = run(c, "UPDATE sync_state SET enabled = 1"); !r) return r;
    // With sync set on, every current value goes into the log, in the order that kSnapshot
    // describes.
    return run(c, kSnapshot);
  });
}

core::Result<void, DbError> Db::enable_sync() const {
  // The WHERE makes enabling idempotent: the change count tells whether sync was off, and only
  // then is a snapshot taken.
  return transaction([](Connection& c) -> core::Result<void, DbError> {
    auto on = c.prepare("UPDATE sync_state SET enabled = 1 WHERE enabled = 0");
    if (!on) return core::unexpected(std::move(on).error());
    auto changed = on->execute();
    if (!changed) return core::unexpected(std::move(changed).error());
    if (*changed == 0) return {};  // already on: the snapshot was taken then
    return run(c, kSnapshot);
  });
}

core::Result<void, DbError> Db::disable_sync() const {
  // Keeps the account and token; only the log, the stamps and the pull position are reset, all in
  // one transaction.
  return transaction([](Connection& c) -> core::Result<void, DbError> {
    // The stamps belong to what was pulled; pulling starts again from 0.
    if (auto e = c.exec("UPDATE sync_state SET enabled = 0, pulled_seq = 0; DELETE FROM sync_changes; "
                        "DELETE FROM sync_stamps");
        !e)
      return core::unexpected(std::move(e).error());
    return {};
  });
}

core::Result<void, DbError> Db::sign_out_sync() const {
  // Forgets the account first, outside a transaction, then disables sync as its own step; when the
  // first step fails, sync is not disabled.
  auto forgot = with_conn([](Connection& c) -> core::Result<void, DbError> {
    return run(c, "UPDATE sync_state SET api_url = NULL, email = NULL, token = NULL, device = NULL, clock = NULL, "
                  "last_failure = NULL, last_failure_at = NULL, last_synced_at = NULL, clock_behind_ms = NULL");
  });
  if (!forgot) return forgot;
  return disable_sync();
}

core::Result<bool, DbError> sync::session_is(Connection& c, std::string_view device) {
  // True only when exactly one row matches, which is false once the session ended, the account
  // signed out, or a later sign-in replaced the device id.
  auto st = c.prepare("SELECT count(*) FROM sync_state WHERE " LS_SESSION_IS);
  if (!st) return core::unexpected(std::move(st).error());
  if (auto r = st->bind(1, device).expect_row(); !r) return core::unexpected(std::move(r).error());
  return st->column_int64(0) == 1;
}

core::Result<bool, DbError> Db::sync_session_is(std::string_view device) const {
  // The same check on a connection of the Db's own, for callers that hold none.
  return with_conn([device](Connection& c) { return sync::session_is(c, device); });
}

core::Result<void, DbError> Db::end_sync_session(std::string_view device, std::string_view failure) const {
  // Clears only the token: enabled and email stay, so sync_outcome reports the ended account and a
  // sign-in with the same service and email resumes it.
  return with_conn([device, failure](Connection& c) -> core::Result<void, DbError> {
    auto st = c.prepare("UPDATE sync_state SET token = NULL, last_failure = ?, last_failure_at = " LS_NOW_S
                        " WHERE " LS_SESSION_IS);
    if (!st) return core::unexpected(std::move(st).error());
    if (auto r = st->bind(1, failure).bind(2, device).execute(); !r) return core::unexpected(std::move(r).error());
    return {};
  });
}

core::Result<void, DbError> Db::record_sync_success(std::string_view device) const {
  // Clears the failure together with setting the success time, so after a success the outcome
  // shows no failure.
  return with_conn([device](Connection& c) -> core::Result<void, DbError> {
    auto st = c.prepare("UPDATE sync_state SET last_failure = NULL, last_failure_at = NULL, last_synced_at = " LS_NOW_S
                        " WHERE " LS_SESSION_IS);
    if (!st) return core::unexpected(std::move(st).error());
    if (auto r = st->bind(1, device).execute(); !r) return core::unexpected(std::move(r).error());
    return {};
  });
}

core::Result<void, DbError> Db::record_sync_failure(std::string_view device, std::string_view failure) const {
  // Leaves last_synced_at as it was, so the outcome keeps the time of the last pass that
  // succeeded.
  return with_conn([device, failure](Connection& c) -> core::Result<void, DbError> {
    auto st = c.prepare("UPDATE sync_state SET last_failure = ?, last_failure_at = " LS_NOW_S " WHERE " LS_SESSION_IS);
    if (!st) return core::unexpected(std::move(st).error());
    if (auto r = st->bind(1, failure).bind(2, device).execute(); !r) return core::unexpected(std::move(r).error());
    return {};
  });
}

core::Result<void, DbError> sync::note_clock_behind(const Db& db, std::string_view device,
                                                    std::optional<std::int64_t> behind_ms) {
  return db.with_conn([device, behind_ms](Connection& c) -> core::Result<void, DbError> {
    auto st = c.prepare("UPDATE sync_state SET clock_behind_ms = ? WHERE " LS_SESSION_IS);
    if (!st) return core::unexpected(std::move(st).error());
    // A behind_ms of none binds NULL through the optional overload, clearing a clock warning
    // recorded earlier.
    if (auto r = st->bind_all(behind_ms, device).execute(); !r) return core::unexpected(std::move(r).error());
    return {};
  });
}

core::Result<sync::SyncOutcome, DbError> Db::sync_outcome() const {
  return with_conn([](Connection& c) -> core::Result<sync::SyncOutcome, DbError> {
    // The CASE has no ELSE, so its column is NULL except while sync is on and the token is NULL,
    // that is, after end_sync_session.
    auto st = c.prepare(
        "SELECT last_failure, last_failure_at, last_synced_at, clock_behind_ms, "
        "CASE WHEN enabled = 1 AND token IS NULL THEN email END FROM sync_state");
    if (!st) return core::unexpected(std::move(st).error());
    if (auto r = st->expect_row(); !r) return core::unexpected(std::move(r).error());
    sync::SyncOutcome out;
    out.failure = st->column_opt_text(0);
    out.failed_at = st->column_opt_int64(1);
    out.synced_at = st->column_opt_int64(2);
    out.clock_behind_ms = st->column_opt_int64(3);
    out.ended_email = st->column_opt_text(4);
    return out;
  });
}

}  // namespace db
