/*
 * Keeps the database schema up to date from a fixed, numbered list of SQL scripts. The scripts
 * first build the article store, then add sync bookkeeping on top of it. run creates the
 * schema_migrations table, stops if any row there is marked unsuccessful, and loads the recorded
 * versions with their SHA-384 checksums. It then requires every recorded version to still be in
 * the list with byte-identical SQL text, and passes each unrecorded script to apply, which runs it
 * and writes its row in one transaction. The sync scripts add triggers that log local edits to
 * sync_changes while sync is enabled and no remote change is being applied, and that park and
 * replay article marks through sync_pending.
 */
#include "db/migrations.h"

#include <openssl/evp.h>

#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace db::migrations {

namespace {

// Recording gate of the sync triggers: sync on and no remote change being applied.
#define LS_GATE "(SELECT enabled = 1 AND applying = 0 FROM sync_state)"
// The current time in Unix milliseconds (SQLite 3.40 has no 'subsec' modifier).
#define LS_NOW_MS                                     \
  "(CAST(strftime('%s','now') AS INTEGER) * 1000 + " \
  "CAST(substr(strftime('%f','now'), 4, 3) AS INTEGER))"
// An article's key in the change log: its feed's address, a line feed, its guid.
#define LS_ITEM_KEY "(SELECT url FROM feeds WHERE id = NEW.feed_id) || char(10) || NEW.guid"

// Base schema. settings and sync_state are single-row tables, held to id 1 by their CHECK and
// seeded here. Articles are unique per feed both by guid and by slug. Deleting a folder clears its
// feeds' folder_id, and deleting a feed cascades to its articles. The stored key and its hint must
// be null or set together, and ai_enabled can be 1 only while a key is stored.
constexpr std::string_view kInit = R"sql(
CREATE TABLE folders (
    id INTEGER PRIMARY KEY,
    slug TEXT NOT NULL UNIQUE,
    name TEXT NOT NULL UNIQUE,
    position INTEGER NOT NULL
);

CREATE TABLE feeds (
    id INTEGER PRIMARY KEY,
    slug TEXT NOT NULL UNIQUE,
    folder_id INTEGER REFERENCES folders (id) ON DELETE SET NULL,
    position INTEGER NOT NULL,
    url TEXT NOT NULL UNIQUE,
    site_url TEXT,
    title TEXT NOT NULL,
    custom_title TEXT,
    etag TEXT,
    last_modified TEXT,
    next_fetch_at INTEGER NOT NULL,
    error_count INTEGER NOT NULL DEFAULT 0,
    last_error TEXT,
    filter_wanted TEXT CHECK (trim(filter_wanted) <> ''),
    filter_unwanted TEXT CHECK (trim(filter_unwanted) <> '')
);

CREATE TABLE items (
    id INTEGER PRIMARY KEY,
    feed_id INTEGER NOT NULL REFERENCES feeds (id) ON DELETE CASCADE,
    slug TEXT NOT NULL,
    guid TEXT NOT NULL,
    url TEXT,
    title TEXT,
    author TEXT,
    content_html TEXT,
    summary TEXT,
    published_at INTEGER NOT NULL,
    fetched_at INTEGER NOT NULL,
    read_at INTEGER,
    starred_at INTEGER,
    hidden_at INTEGER,
    UNIQUE (feed_id, guid),
    UNIQUE (feed_id, slug)
);

CREATE INDEX items_timeline ON items (published_at DESC, id DESC);
CREATE INDEX items_unread ON items (feed_id) WHERE read_at IS NULL AND hidden_at IS NULL;
CREATE INDEX feeds_due ON feeds (next_fetch_at);

CREATE TABLE settings (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    ai_enabled INTEGER NOT NULL DEFAULT 0,
    orrinbay_api_key BLOB,
    orrinbay_api_key_hint TEXT,
    CHECK ((orrinbay_api_key IS NULL) = (orrinbay_api_key_hint IS NULL)),
    CHECK (ai_enabled = 0 OR orrinbay_api_key IS NOT NULL)
);

INSERT INTO settings (id) VALUES (1);
)sql";

// Sync layer. Folders, which had no stable key, get a uid of 32 random hex characters, backfilled
// here for existing rows. Each trigger writes one sync_changes row per changed field, with the
// value as JSON text. Folders are keyed by uid, feeds by url, and articles by feed url, a line
// feed and guid. The folder insert trigger puts the gate in WHERE rather than WHEN, so the uid is
// still assigned while sync is off. items_apply_pending replays parked marks when a matching
// article arrives. It raises applying around its update so items_state_sync does not log them
// again, and it clears the parked rows afterwards.
constexpr std::string_view kSync = R"sql(
ALTER TABLE folders ADD COLUMN uid TEXT;
UPDATE folders SET uid = lower(hex(randomblob(16)));
CREATE UNIQUE INDEX folders_uid ON folders (uid);

CREATE TABLE sync_state (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    enabled INTEGER NOT NULL DEFAULT 0,
    applying INTEGER NOT NULL DEFAULT 0,
    pulled_seq INTEGER NOT NULL DEFAULT 0,
    api_url TEXT,
    email TEXT,
    device TEXT,
    token BLOB,
    clock TEXT
);

INSERT INTO sync_state (id) VALUES (1);

CREATE TABLE sync_changes (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    entity TEXT NOT NULL CHECK (entity IN ('folder', 'feed', 'item')),
    key TEXT NOT NULL,
    field TEXT NOT NULL,
    value TEXT NOT NULL,
    changed_at INTEGER NOT NULL
);

CREATE TABLE sync_pending (
    entity TEXT NOT NULL,
    key TEXT NOT NULL,
    field TEXT NOT NULL,
    value TEXT NOT NULL,
    PRIMARY KEY (entity, key, field)
);

CREATE TRIGGER folders_uid_and_sync AFTER INSERT ON folders
BEGIN
    UPDATE folders SET uid = lower(hex(randomblob(16))) WHERE id = NEW.id AND uid IS NULL;
    INSERT INTO sync_changes (entity, key, field, value, changed_at)
    SELECT 'folder', (SELECT uid FROM folders WHERE id = NEW.id), c.field, c.value, )sql" LS_NOW_MS R"sql(
    FROM (SELECT 1 AS ord, 'name' AS field, json_quote(NEW.name) AS value
          UNION ALL SELECT 2, 'position', json_quote(NEW.position)
          UNION ALL SELECT 3, 'deleted', 'false') AS c
    WHERE )sql" LS_GATE R"sql(
    ORDER BY c.ord;
END;

CREATE TRIGGER folders_name_sync AFTER UPDATE OF name ON folders
WHEN OLD.name IS NOT NEW.name AND )sql" LS_GATE R"sql(
BEGIN
    INSERT INTO sync_changes (entity, key, field, value, changed_at)
    VALUES ('folder', NEW.uid, 'name', json_quote(NEW.name), )sql" LS_NOW_MS R"sql();
END;

CREATE TRIGGER folders_position_sync AFTER UPDATE OF position ON folders
WHEN OLD.position IS NOT NEW.position AND )sql" LS_GATE R"sql(
BEGIN
    INSERT INTO sync_changes (entity, key, field, value, changed_at)
    VALUES ('folder', NEW.uid, 'position', json_quote(NEW.position), )sql" LS_NOW_MS R"sql();
END;

CREATE TRIGGER folders_delete_sync AFTER DELETE ON folders
WHEN )sql" LS_GATE R"sql(
BEGIN
    INSERT INTO sync_changes (entity, key, field, value, changed_at)
    VALUES ('folder', OLD.uid, 'deleted', 'true', )sql" LS_NOW_MS R"sql();
END;

CREATE TRIGGER feeds_insert_sync AFTER INSERT ON feeds
WHEN )sql" LS_GATE R"sql(
BEGIN
    INSERT INTO sync_changes (entity, key, field, value, changed_at)
    SELECT 'feed', NEW.url, c.field, c.value, )sql" LS_NOW_MS R"sql(
    FROM (SELECT 1 AS ord, 'folder' AS field,
                 json_quote((SELECT uid FROM folders WHERE id = NEW.folder_id)) AS value
          UNION ALL SELECT 2, 'position', json_quote(NEW.position)
          UNION ALL SELECT 3, 'custom_title', json_quote(NEW.custom_title)
          UNION ALL SELECT 4, 'filter_wanted', json_quote(NEW.filter_wanted)
          UNION ALL SELECT 5, 'filter_unwanted', json_quote(NEW.filter_unwanted)
          UNION ALL SELECT 6, 'deleted', 'false') AS c
    ORDER BY c.ord;
END;

CREATE TRIGGER feeds_folder_sync AFTER UPDATE OF folder_id ON feeds
WHEN OLD.folder_id IS NOT NEW.folder_id AND )sql" LS_GATE R"sql(
BEGIN
    INSERT INTO sync_changes (entity, key, field, value, changed_at)
    VALUES ('feed', NEW.url, 'folder',
            json_quote((SELECT uid FROM folders WHERE id = NEW.folder_id)), )sql" LS_NOW_MS R"sql();
END;

CREATE TRIGGER feeds_position_sync AFTER UPDATE OF position ON feeds
WHEN OLD.position IS NOT NEW.position AND )sql" LS_GATE R"sql(
BEGIN
    INSERT INTO sync_changes (entity, key, field, value, changed_at)
    VALUES ('feed', NEW.url, 'position', json_quote(NEW.position), )sql" LS_NOW_MS R"sql();
END;

CREATE TRIGGER feeds_title_sync AFTER UPDATE OF custom_title ON feeds
WHEN OLD.custom_title IS NOT NEW.custom_title AND )sql" LS_GATE R"sql(
BEGIN
    INSERT INTO sync_changes (entity, key, field, value, changed_at)
    VALUES ('feed', NEW.url, 'custom_title', json_quote(NEW.custom_title), )sql" LS_NOW_MS R"sql();
END;

CREATE TRIGGER feeds_filters_sync AFTER UPDATE OF filter_wanted, filter_unwanted ON feeds
WHEN (OLD.filter_wanted IS NOT NEW.filter_wanted OR OLD.filter_unwanted IS NOT NEW.filter_unwanted)
     AND )sql" LS_GATE R"sql(
BEGIN
    INSERT INTO sync_changes (entity, key, field, value, changed_at)
    SELECT 'feed', NEW.url, c.field, c.value, )sql" LS_NOW_MS R"sql(
    FROM (SELECT 1 AS ord, 'filter_wanted' AS field, json_quote(NEW.filter_wanted) AS value,
                 OLD.filter_wanted IS NOT NEW.filter_wanted AS changed
          UNION ALL SELECT 2, 'filter_unwanted', json_quote(NEW.filter_unwanted),
                 OLD.filter_unwanted IS NOT NEW.filter_unwanted) AS c
    WHERE c.changed
    ORDER BY c.ord;
END;

CREATE TRIGGER feeds_url_sync AFTER UPDATE OF url ON feeds
WHEN OLD.url IS NOT NEW.url AND )sql" LS_GATE R"sql(
BEGIN
    INSERT INTO sync_changes (entity, key, field, value, changed_at)
    SELECT 'feed', c.key, c.field, c.value, )sql" LS_NOW_MS R"sql(
    FROM (SELECT 1 AS ord, OLD.url AS key, 'deleted' AS field, 'true' AS value
          UNION ALL SELECT 2, NEW.url, 'folder',
                 json_quote((SELECT uid FROM folders WHERE id = NEW.folder_id))
          UNION ALL SELECT 3, NEW.url, 'position', json_quote(NEW.position)
          UNION ALL SELECT 4, NEW.url, 'custom_title', json_quote(NEW.custom_title)
          UNION ALL SELECT 5, NEW.url, 'filter_wanted', json_quote(NEW.filter_wanted)
          UNION ALL SELECT 6, NEW.url, 'filter_unwanted', json_quote(NEW.filter_unwanted)
          UNION ALL SELECT 7, NEW.url, 'deleted', 'false') AS c
    ORDER BY c.ord;
END;

CREATE TRIGGER feeds_delete_sync AFTER DELETE ON feeds
WHEN )sql" LS_GATE R"sql(
BEGIN
    INSERT INTO sync_changes (entity, key, field, value, changed_at)
    VALUES ('feed', OLD.url, 'deleted', 'true', )sql" LS_NOW_MS R"sql();
END;

CREATE TRIGGER items_insert_sync AFTER INSERT ON items
WHEN NEW.hidden_at IS NOT NULL AND )sql" LS_GATE R"sql(
BEGIN
    INSERT INTO sync_changes (entity, key, field, value, changed_at)
    VALUES ('item', )sql" LS_ITEM_KEY R"sql(, 'hidden_at', json_quote(NEW.hidden_at),
            )sql" LS_NOW_MS R"sql();
END;

CREATE TRIGGER items_state_sync AFTER UPDATE OF read_at, starred_at, hidden_at ON items
WHEN (OLD.read_at IS NOT NEW.read_at OR OLD.starred_at IS NOT NEW.starred_at
      OR OLD.hidden_at IS NOT NEW.hidden_at)
     AND )sql" LS_GATE R"sql(
BEGIN
    INSERT INTO sync_changes (entity, key, field, value, changed_at)
    SELECT 'item', )sql" LS_ITEM_KEY R"sql(, c.field, c.value, )sql" LS_NOW_MS R"sql(
    FROM (SELECT 1 AS ord, 'read_at' AS field, json_quote(NEW.read_at) AS value,
                 OLD.read_at IS NOT NEW.read_at AS changed
          UNION ALL SELECT 2, 'starred_at', json_quote(NEW.starred_at),
                 OLD.starred_at IS NOT NEW.starred_at
          UNION ALL SELECT 3, 'hidden_at', json_quote(NEW.hidden_at),
                 OLD.hidden_at IS NOT NEW.hidden_at) AS c
    WHERE c.changed
    ORDER BY c.ord;
END;

CREATE TRIGGER items_apply_pending AFTER INSERT ON items
WHEN EXISTS (SELECT 1 FROM sync_pending WHERE entity = 'item' AND key = )sql" LS_ITEM_KEY R"sql()
BEGIN
    UPDATE sync_state SET applying = applying + 1;
    UPDATE items SET
        read_at = CASE WHEN p.has_read THEN p.read_at ELSE items.read_at END,
        starred_at = CASE WHEN p.has_starred THEN p.starred_at ELSE items.starred_at END,
        hidden_at = CASE WHEN p.has_hidden THEN p.hidden_at ELSE items.hidden_at END
    FROM (SELECT MAX(field = 'read_at') AS has_read,
                 MAX(CASE WHEN field = 'read_at' THEN json_extract(value, '$') END) AS read_at,
                 MAX(field = 'starred_at') AS has_starred,
                 MAX(CASE WHEN field = 'starred_at' THEN json_extract(value, '$') END) AS starred_at,
                 MAX(field = 'hidden_at') AS has_hidden,
                 MAX(CASE WHEN field = 'hidden_at' THEN json_extract(value, '$') END) AS hidden_at
          FROM sync_pending
          WHERE entity = 'item' AND key = )sql" LS_ITEM_KEY R"sql() AS p
    WHERE items.id = NEW.id;
    UPDATE sync_state SET applying = applying - 1;
    DELETE FROM sync_pending WHERE entity = 'item' AND key = )sql" LS_ITEM_KEY R"sql(;
END;
)sql";

#undef LS_GATE
#undef LS_NOW_MS
#undef LS_ITEM_KEY

// The new column is NOT NULL with a default, so the existing settings row gets 0 when the column
// is added.
constexpr std::string_view kRefusedKey = R"sql(
ALTER TABLE settings ADD COLUMN orrinbay_api_key_refused INTEGER NOT NULL DEFAULT 0;
)sql";

// The sidebar's starred count would otherwise read every article row, bodies and all.
constexpr std::string_view kStarredIndex = R"sql(
CREATE INDEX items_starred ON items (starred_at) WHERE starred_at IS NOT NULL;
)sql";

// Lists whose rows are rare (unread, starred, one feed's, a folder's feeds') walk an index that
// holds just their rows in the timeline's order, instead of reading the whole timeline to fill
// a page. The per-feed timeline carries hidden_at, so a folder's walk of its feeds' ranges
// reads no article rows, and it serves the schedule's look at a feed's latest articles too;
// the per-feed unread index holds the sidebar's counts, so the older one goes.
constexpr std::string_view kItemListIndexes = R"sql(
CREATE INDEX items_unread_timeline ON items (published_at DESC, id DESC)
    WHERE read_at IS NULL AND hidden_at IS NULL;
CREATE INDEX items_starred_timeline ON items (published_at DESC, id DESC)
    WHERE starred_at IS NOT NULL;
CREATE INDEX items_feed_timeline ON items (feed_id, published_at DESC, id DESC, hidden_at);
CREATE INDEX items_feed_unread ON items (feed_id, published_at DESC, id DESC)
    WHERE read_at IS NULL AND hidden_at IS NULL;
DROP INDEX items_unread;
)sql";

// How the last sync pass ended, so that a failing sync is seen by every process.
constexpr std::string_view kSyncOutcome = R"sql(
ALTER TABLE sync_state ADD COLUMN last_failure TEXT;
ALTER TABLE sync_state ADD COLUMN last_failure_at INTEGER;
ALTER TABLE sync_state ADD COLUMN last_synced_at INTEGER;
)sql";

// Sync by newest stamp: the stamp of the value last applied or sent, per synced field, so that
// an older change arriving later (re-sent, or sent late by a device that was offline) never
// overrides a newer one; and when each change was parked, so that parked changes are bounded.
// The conflict rule looks up the unsent changes of one field for every change it applies.
constexpr std::string_view kSyncStamps = R"sql(
CREATE TABLE sync_stamps (
    entity TEXT NOT NULL,
    key TEXT NOT NULL,
    field TEXT NOT NULL,
    hlc TEXT NOT NULL,
    PRIMARY KEY (entity, key, field)
) WITHOUT ROWID;

ALTER TABLE sync_pending ADD COLUMN parked_at INTEGER NOT NULL DEFAULT 0;
UPDATE sync_pending SET parked_at = CAST(strftime('%s','now') AS INTEGER);
CREATE INDEX sync_pending_parked_at ON sync_pending (parked_at);
CREATE INDEX sync_changes_field ON sync_changes (entity, key, field);
)sql";

// How far behind the stamps of other devices this device's clock was seen, for the status.
constexpr std::string_view kSyncClockBehind = R"sql(
ALTER TABLE sync_state ADD COLUMN clock_behind_ms INTEGER;
)sql";

// A feed unsubscribed while syncing, here or by another device, takes its articles along, but
// their read, starred and hidden times wait as parked values for the feed's return, as those
// of remote changes do: every device then ends with the same marks, the one that made them too.
constexpr std::string_view kSyncKeepsArticleStates = R"sql(
CREATE TRIGGER feeds_delete_keeps_states BEFORE DELETE ON feeds
WHEN (SELECT enabled = 1 FROM sync_state)
BEGIN
    INSERT INTO sync_pending (entity, key, field, value, parked_at)
    SELECT 'item', OLD.url || char(10) || guid, field, value, CAST(strftime('%s','now') AS INTEGER)
    FROM (SELECT guid, 'read_at' AS field, json_quote(read_at) AS value FROM items
              WHERE feed_id = OLD.id AND read_at IS NOT NULL
          UNION ALL SELECT guid, 'starred_at', json_quote(starred_at) FROM items
              WHERE feed_id = OLD.id AND starred_at IS NOT NULL
          UNION ALL SELECT guid, 'hidden_at', json_quote(hidden_at) FROM items
              WHERE feed_id = OLD.id AND hidden_at IS NOT NULL)
    WHERE true
    ON CONFLICT (entity, key, field) DO UPDATE SET value = excluded.value, parked_at = excluded.parked_at;
END;
-- An unsubscribe here deletes the articles in steps before the feed row, so each keeps its
-- own times on the way out.
CREATE TRIGGER items_delete_keeps_states BEFORE DELETE ON items
WHEN (SELECT enabled = 1 FROM sync_state)
    AND (OLD.read_at IS NOT NULL OR OLD.starred_at IS NOT NULL OR OLD.hidden_at IS NOT NULL)
    AND EXISTS (SELECT 1 FROM feeds WHERE id = OLD.feed_id)
BEGIN
    INSERT INTO sync_pending (entity, key, field, value, parked_at)
    SELECT 'item', (SELECT url FROM feeds WHERE id = OLD.feed_id) || char(10) || OLD.guid, field, value,
           CAST(strftime('%s','now') AS INTEGER)
    FROM (SELECT 'read_at' AS field, json_quote(OLD.read_at) AS value WHERE OLD.read_at IS NOT NULL
          UNION ALL SELECT 'starred_at', json_quote(OLD.starred_at) WHERE OLD.starred_at IS NOT NULL
          UNION ALL SELECT 'hidden_at', json_quote(OLD.hidden_at) WHERE OLD.hidden_at IS NOT NULL)
    WHERE true
    ON CONFLICT (entity, key, field) DO UPDATE SET value = excluded.value, parked_at = excluded.parked_at;
END;
)sql";

// A feed waiting for a folder that has not arrived yet waits no more once its folder changes
// here: that change is the newer one, and the folder's arrival or deletion must not undo it.
// A feed or folder whose place the reader chose is marked, so that signing in sends that place
// as a value of theirs and the place every feed simply got as one nobody set.
constexpr std::string_view kSyncLocalPlaces = R"sql(
CREATE TRIGGER feeds_folder_ends_wait AFTER UPDATE OF folder_id ON feeds
WHEN OLD.folder_id IS NOT NEW.folder_id AND (SELECT applying = 0 FROM sync_state)
BEGIN
    DELETE FROM sync_pending WHERE entity = 'feed' AND key = NEW.url AND field = 'folder';
END;
ALTER TABLE feeds ADD COLUMN position_chosen INTEGER NOT NULL DEFAULT 0;
ALTER TABLE folders ADD COLUMN position_chosen INTEGER NOT NULL DEFAULT 0;
)sql";

// Versions ascend in this array, and run applies unrecorded ones in array order. New steps belong
// at the end with the next version. Changing any listed script's text makes run fail with modified
// on every database that already recorded it. kSync's text includes its expanded macros, so
// editing a macro counts as modifying version 2.
constexpr Migration kMigrations[] = {
    {1, "init", kInit},
    {2, "sync", kSync},
    {3, "refused key", kRefusedKey},
    {4, "starred index", kStarredIndex},
    {5, "item list indexes", kItemListIndexes},
    {6, "sync stamps", kSyncStamps},
    {7, "sync outcome", kSyncOutcome},
    {8, "sync clock behind", kSyncClockBehind},
    {9, "sync keeps article states", kSyncKeepsArticleStates},
    {10, "sync local places", kSyncLocalPlaces},
};

// IF NOT EXISTS lets run issue this on every start. SQLite accepts the BIGINT, BOOLEAN and
// TIMESTAMP names through type affinity, and installed_on is filled by CURRENT_TIMESTAMP as UTC
// text.
constexpr std::string_view kCreateBookkeeping = R"sql(
CREATE TABLE IF NOT EXISTS schema_migrations (
    version BIGINT PRIMARY KEY,
    description TEXT NOT NULL,
    installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    success BOOLEAN NOT NULL,
    checksum BLOB NOT NULL,
    execution_time BIGINT NOT NULL
)
)sql";

// Applies one migration whose checksum the caller has already computed.
core::Result<void, MigrateError> apply(Connection& conn, const Migration& m,
                                       const Checksum& sum) {
  // The steady clock cannot jump backwards, so the measured time covers begin, script, insert and
  // commit even if the wall clock changes.
  auto started = std::chrono::steady_clock::now();
  // The script and its bookkeeping row share this one transaction, so the commit below makes both
  // visible together.
  auto tx = Transaction::begin(conn);
  if (!tx) return core::unexpected(MigrateError::execute(tx.error()));
  // exec runs the whole multi-statement script. Its error is tagged with the migration's version
  // so the failing step can be named.
  if (auto r = conn.exec(std::string(m.sql)); !r)
    return core::unexpected(MigrateError::execute_migration(m.version, r.error()));

  // execution_time starts as -1 because the elapsed time is only known after the commit below.
  auto ins = conn.prepare(
      "INSERT INTO schema_migrations (version, description, success, checksum, execution_time) "
      "VALUES (?1, ?2, TRUE, ?3, -1)");
  if (!ins) return core::unexpected(MigrateError::execute(ins.error()));
  // The checksum is stored as a blob so that run can later compare it byte for byte with a fresh
  // checksum of the script.
  ins->bind(1, m.version).bind(2, m.description).bind_blob(3, sum);
  if (auto r = ins->execute(); !r) return core::unexpected(MigrateError::execute(r.error()));
  // Once this commit succeeds the migration counts as applied, whatever happens in the timing
  // update that follows.
  if (auto r = tx->commit(); !r) return core::unexpected(MigrateError::execute(r.error()));

  // For example, a 2.5 ms migration stores 2500000.
  auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
                     std::chrono::steady_clock::now() - started)
                     .count();
  // This runs outside the transaction. If it fails, the migration stays recorded with
  // execution_time -1 and the error is still returned.
  auto upd = conn.prepare("UPDATE schema_migrations SET execution_time = ?1 WHERE version = ?2");
  if (!upd) return core::unexpected(MigrateError::execute(upd.error()));
  // count() returns the nanoseconds representation type, which is cast to int64 for bind.
  upd->bind(1, static_cast<std::int64_t>(elapsed)).bind(2, m.version);
  if (auto r = upd->execute(); !r) return core::unexpected(MigrateError::execute(r.error()));
  return {};
}

}  // namespace

// The span views the static array, so it stays valid for the whole program.
std::span<const Migration> builtin() { return kMigrations; }

// SHA-384 over the exact bytes of the SQL text, so whitespace and comment edits change the result
// too.
Checksum checksum(std::string_view sql) {
  // Zero-initialised so the array has defined contents before EVP_Digest fills it.
  Checksum out{};
  // EVP_Digest writes the digest length here. The length is not used because the hash size is
  // fixed.
  unsigned int len = 0;
  EVP_Digest(sql.data(), sql.size(), out.data(), &len, EVP_sha384(), nullptr);
  return out;
}

// Steps run in a fixed order: make the table, refuse any run after an unsuccessful row, check the
// history, then apply what is missing. Nothing is applied unless every check passes.
core::Result<void, MigrateError> run(Connection& conn, std::span<const Migration> migrations) {
  // Runs on every call, creating the table on the first run and changing nothing afterwards.
  if (auto r = conn.exec(std::string(kCreateBookkeeping)); !r)
    return core::unexpected(MigrateError::execute(r.error()));

  {
    // apply only ever writes success TRUE, so this finds rows marked unsuccessful by any other
    // writer. The lowest such version is reported.
    auto st = conn.prepare(
        "SELECT version FROM schema_migrations WHERE success = FALSE ORDER BY version LIMIT 1");
    if (!st) return core::unexpected(MigrateError::execute(st.error()));
    auto row = st->step();
    if (!row) return core::unexpected(MigrateError::execute(row.error()));
    // A row means an unsuccessful migration exists, and its version is returned instead of
    // migrating further.
    if (*row) return core::unexpected(MigrateError::partially_applied(st->column_int64(0)));
  }

  // std::map keeps versions sorted, so missing reports the lowest unknown version. Each checksum
  // blob is copied into a vector.
  std::map<std::int64_t, std::vector<std::uint8_t>> applied;
  {
    auto st = conn.prepare("SELECT version, checksum FROM schema_migrations ORDER BY version");
    if (!st) return core::unexpected(MigrateError::execute(st.error()));
    for (;;) {
      auto row = st->step();
      if (!row) return core::unexpected(MigrateError::execute(row.error()));
      if (!*row) break;
      // The checksum is copied out of the row because the row's data does not outlive the next
      // step.
      applied.emplace(st->column_int64(0), st->column_blob(1));
    }
  }

  // Every recorded version must appear in the given list. A database migrated by a longer list
  // fails here rather than running with unknown schema.
  for (const auto& [version, sum] : applied) {
    bool known = false;
    // A linear scan per recorded version, which is enough for a list of ten.
    for (const auto& m : migrations) known = known || m.version == version;
    if (!known) return core::unexpected(MigrateError::missing(version));
  }

  // Example: with versions 1 to 5 recorded and this list, 1 to 5 are only checked and 6 to 10 are
  // applied in array order.
  for (const auto& m : migrations) {
    // The checksum is computed for every listed migration, because recorded ones need it for
    // comparison and new ones store it.
    Checksum sum = checksum(m.sql);
    auto it = applied.find(m.version);
    if (it != applied.end()) {
      // Checking the size first also treats a stored blob of another length, such as an empty one,
      // as modified, and keeps memcmp within both buffers.
      if (it->second.size() != sum.size() ||
          std::memcmp(it->second.data(), sum.data(), sum.size()) != 0)
        return core::unexpected(MigrateError::modified(m.version));
      // Already applied with identical text, so nothing runs.
      continue;
    }
    // Stops at the first failure and returns it. Migrations applied earlier in this call stay
    // committed, since each had its own transaction.
    if (auto r = apply(conn, m, sum); !r) return r;
  }
  // Reached only when every listed migration is recorded with a matching checksum.
  return {};
}

}  // namespace db::migrations
