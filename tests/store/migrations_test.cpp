// Opening a library: connection settings, the migration runner's bookkeeping and refusals.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "db/migrations.h"
#include "store_fixture.h"

using store_test::TempDir;
using store_test::exec;
using store_test::open_library;
using store_test::scalar;

namespace {

// Raw access to a library file, bypassing Db::open.
db::Connection raw(const std::string& path) {
  // Db::open is bypassed so a test can read or damage a file's bookkeeping directly; a test cannot
  // go on without a connection, so a failure to open is reported and then aborts the whole test
  // process.
  auto c = db::Connection::open(path);
  if (!c) {
    ADD_FAILURE() << c.error().message();
    std::abort();
  }
  return std::move(*c);
}

// Returns -1 when the statement does not prepare, so the caller's comparison fails along with the
// reported failure. For text results, such as the "1" that group_concat gives, column_int64
// applies SQLite's conversion, so "1" reads as 1.
std::int64_t raw_scalar(db::Connection& c, const std::string& sql) {
  auto st = c.prepare(sql);
  EXPECT_TRUE(st) << sql;
  if (!st) return -1;
  EXPECT_TRUE(st->expect_row()) << sql;
  return st->column_int64(0);
}

// Joins every column of each schema_migrations row, in version order, into one text with '|'
// between rows. The checksum is written in hex so the blob becomes readable text. Two snapshots
// are equal only if no row was added, dropped or changed, install time and execution time
// included.
std::string bookkeeping(db::Connection& c) {
  auto st = c.prepare(
      "SELECT group_concat(version || ':' || description || ':' || success || ':' || "
      "hex(checksum) || ':' || execution_time || ':' || installed_on, '|') "
      "FROM (SELECT * FROM schema_migrations ORDER BY version)");
  EXPECT_TRUE(st);
  EXPECT_TRUE(st->expect_row());
  return st->column_text(0);
}

// The open must fail with a Migrate error; its message is returned. If the open succeeds, the
// result is empty text, so the caller's comparison of messages fails too.
std::string open_error(const std::string& path) {
  auto db = db::Db::open(path);
  EXPECT_FALSE(db);
  if (db) return {};
  EXPECT_EQ(db.error().kind(), db::DbError::Kind::Migrate);
  return db.error().message();
}

}  // namespace

TEST(Migrations, FreshFileGetsEveryMigrationAndTheSingleRows) {
  TempDir dir;
  db::Db db = open_library(dir);

  // A fresh file needs one successful, timed row per built-in migration.
  const auto all = static_cast<std::int64_t>(db::migrations::builtin().size());
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM schema_migrations WHERE success AND execution_time >= 0"), all);
  // Each stored row must have the same checksum and description as the built-in migration of that
  // version; expect_row also fails when the version has no row.
  for (const auto& m : db::migrations::builtin()) {
    auto sum = db::migrations::checksum(m.sql);
    auto r = db.with_conn([&](db::Connection& c) -> core::Result<bool, db::DbError> {
      auto st = c.prepare("SELECT checksum = ?1 AND description = ?2 FROM schema_migrations WHERE version = ?3");
      if (!st) return core::unexpected(st.error());
      st->bind_blob(1, sum).bind(2, m.description).bind(3, m.version);
      if (auto s = st->expect_row(); !s) return core::unexpected(s.error());
      return st->column_bool(0);
    });
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r) << "migration " << m.version;
  }
  // Opening a fresh library seeds one settings row with its defaults, and the next count proves
  // there is no second row.
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM settings WHERE id = 1 AND ai_enabled = 0 AND "
                       "orrinbay_api_key IS NULL AND orrinbay_api_key_hint IS NULL AND "
                       "orrinbay_api_key_refused = 0"), 1);
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM settings"), 1);
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM sync_state WHERE id = 1 AND enabled = 0 AND "
                       "applying = 0 AND pulled_seq = 0"), 1);
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM sync_state"), 1);
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM sqlite_master WHERE type = 'trigger'"), 17);
  // The names of the automatic indexes that SQLite makes for UNIQUE and PRIMARY KEY constraints
  // are left out. The other names are sorted and joined with spaces, so adding, dropping or
  // renaming any index changes the text.
  EXPECT_EQ(store_test::text(db, "SELECT group_concat(name, ' ') FROM (SELECT name FROM "
                                 "sqlite_master WHERE type = 'index' AND name NOT LIKE "
                                 "'sqlite_autoindex%' ORDER BY name)"),
            "feeds_due folders_uid items_feed_timeline items_feed_unread items_starred "
            "items_starred_timeline items_timeline items_unread_timeline sync_changes_field "
            "sync_pending_parked_at");

  // sync_enabled reads the seeded sync_state row, which starts disabled.
  auto enabled = db.sync_enabled();
  ASSERT_TRUE(enabled);
  EXPECT_FALSE(*enabled);
}

TEST(Migrations, ConnectionSettings) {
  TempDir dir;
  db::Db db = open_library(dir);
  // The journal mode comes back as text, so it is read here with column_text instead of through
  // scalar.
  auto mode = db.with_conn([](db::Connection& c) -> core::Result<std::string, db::DbError> {
    auto st = c.prepare("PRAGMA journal_mode");
    if (!st) return core::unexpected(st.error());
    if (auto s = st->expect_row(); !s) return core::unexpected(s.error());
    return st->column_text(0);
  });
  ASSERT_TRUE(mode);
  EXPECT_EQ(*mode, "wal");
  EXPECT_EQ(scalar(db, "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(scalar(db, "PRAGMA busy_timeout"), 5000);
  // open_library puts the library at lib.db in the temporary folder.
  EXPECT_EQ(db.path(), dir.file("lib.db"));
}

TEST(Migrations, ReopenAppliesNothing) {
  TempDir dir;
  std::string path = dir.file("lib.db");
  { (void)open_library(dir); }
  std::string before;
  {
    auto c = raw(path);
    before = bookkeeping(c);
  }
  { (void)open_library(dir); }
  auto c = raw(path);
  // An unchanged snapshot after the second open means no migration ran again and no row was
  // rewritten; the single settings row means seeding was not repeated.
  EXPECT_EQ(bookkeeping(c), before);
  EXPECT_EQ(raw_scalar(c, "SELECT count(*) FROM settings"), 1);
}

TEST(Migrations, UnknownVersionIsRefusedAndNothingChanges) {
  TempDir dir;
  std::string path = dir.file("lib.db");
  { (void)open_library(dir); }
  {
    auto c = raw(path);
    ASSERT_TRUE(c.exec("INSERT INTO schema_migrations (version, description, success, checksum, "
                       "execution_time) VALUES (99, 'future', TRUE, x'00', 1)"));
  }
  // The snapshot is taken after the unknown row is added, so comparing after the refused open
  // shows the refusal wrote nothing.
  std::string before;
  {
    auto c = raw(path);
    before = bookkeeping(c);
  }
  EXPECT_EQ(open_error(path),
            "migration 99 was previously applied but is missing in the resolved migrations");
  auto c = raw(path);
  EXPECT_EQ(bookkeeping(c), before);
}

TEST(Migrations, ModifiedChecksumIsRefused) {
  TempDir dir;
  std::string path = dir.file("lib.db");
  { (void)open_library(dir); }
  {
    auto c = raw(path);
    // Only the stored checksum of version 2 differs from the built-in one.
    ASSERT_TRUE(c.exec("UPDATE schema_migrations SET checksum = x'0102' WHERE version = 2"));
  }
  EXPECT_EQ(open_error(path), "migration 2 was previously applied but has been modified");
}

TEST(Migrations, PartiallyAppliedIsRefusedBeforeAnyOtherCheck) {
  TempDir dir;
  std::string path = dir.file("lib.db");
  { (void)open_library(dir); }
  {
    auto c = raw(path);
    // An unknown version as well: the partial one is reported first.
    ASSERT_TRUE(c.exec("UPDATE schema_migrations SET success = FALSE WHERE version = 3;"
                       "INSERT INTO schema_migrations (version, description, success, checksum, "
                       "execution_time) VALUES (99, 'x', TRUE, x'00', 1)"));
  }
  EXPECT_EQ(open_error(path),
            "migration 3 is partially applied; fix and remove row from `schema_migrations` table");
}

TEST(Migrations, OldLibraryIsBroughtUpToDateAndFoldersGetDistinctUids) {
  TempDir dir;
  std::string path = dir.file("lib.db");
  {
    auto c = raw(path);
    // Only the first migration runs, and its folders table takes rows without any uid. The full
    // open must then give every one of them a uid.
    ASSERT_TRUE(db::migrations::run(c, db::migrations::builtin().first(1)));
    ASSERT_TRUE(c.exec("INSERT INTO folders (slug, name, position) VALUES "
                       "('a', 'A', 0), ('b', 'B', 1), ('c', 'C', 2)"));
    EXPECT_EQ(raw_scalar(c, "SELECT count(*) FROM schema_migrations"), 1);
  }
  db::Db db = open_library(dir);
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM schema_migrations"),
            static_cast<std::int64_t>(db::migrations::builtin().size()));
  // NOT GLOB '*[^0-9a-f]*' keeps only text with no character outside lowercase hex. With the
  // length check, each uid must be 32 lowercase hex digits, for example "3f…" passes and "3F…"
  // does not. DISTINCT equal to 3 means no two folders share one.
  EXPECT_EQ(scalar(db, "SELECT count(DISTINCT uid) FROM folders WHERE length(uid) = 32 AND "
                       "uid NOT GLOB '*[^0-9a-f]*'"), 3);
  EXPECT_EQ(scalar(db, "SELECT orrinbay_api_key_refused FROM settings"), 0);
}

TEST(Migrations, LibraryOfTheFourthVersionGainsTheListIndexesAndKeepsEveryRow) {
  TempDir dir;
  std::string path = dir.file("lib.db");
  {
    auto c = raw(path);
    // The file is left at version 4 with three articles: a is unread, b is read and starred, c is
    // hidden.
    ASSERT_TRUE(db::migrations::run(c, db::migrations::builtin().first(4)));
    ASSERT_TRUE(c.exec(
        "INSERT INTO feeds (slug, url, title, next_fetch_at, position) VALUES "
        "('f', 'https://example.com/feed', 'F', 0, 0);"
        "INSERT INTO items (feed_id, slug, guid, published_at, fetched_at, read_at, starred_at, "
        "hidden_at) VALUES (1, 'a', 'a', 10, 20, NULL, NULL, NULL), (1, 'b', 'b', 11, 20, 30, 40, "
        "NULL), (1, 'c', 'c', 12, 20, NULL, NULL, 50);"));
  }
  db::Db db = open_library(dir);
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM schema_migrations WHERE version = 5 AND success"), 1);
  // Each article gives its guid, then read_at, starred_at and hidden_at, with "-" for NULL.
  // Tracing b gives "b" + "30" + "40" + "-" = "b3040-", so the upgrade kept every stamp.
  EXPECT_EQ(store_test::text(db, "SELECT group_concat(guid || read_at || starred_at || hidden_at) "
                                 "FROM (SELECT guid, ifnull(read_at, '-') AS read_at, "
                                 "ifnull(starred_at, '-') AS starred_at, ifnull(hidden_at, '-') "
                                 "AS hidden_at FROM items ORDER BY id)"),
            "a---,b3040-,c--50");
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name IN "
                       "('items_unread_timeline', 'items_starred_timeline', "
                       "'items_feed_timeline', 'items_feed_unread')"),
            4);
  // The index named items_unread is gone after the upgrade.
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM sqlite_master WHERE name = 'items_unread'"), 0);
  // Listing the feed's unread articles uses the new indexes: b is read and c is hidden, so only a
  // is listed.
  auto unread = db.list_items(model::ItemScope{model::ItemScope::Feed{model::FeedId{1}}}, true, {}, 50);
  ASSERT_TRUE(unread);
  ASSERT_EQ(unread->items.size(), 1u);
  EXPECT_EQ(unread->items[0].slug, "a");
}

// The stamps of synced fields and the time of each parked change come to a library of the
// version before, which keeps every row; its parked changes count as parked at the upgrade.
TEST(Migrations, SyncStampsComeToALibraryThatSyncedBefore) {
  TempDir dir;
  std::string path = dir.file("lib.db");
  {
    auto c = raw(path);
    auto before = db::migrations::builtin();
    // n counts the leading built-in migrations whose version is below 6, so the file stops at the
    // version before 6.
    std::size_t n = 0;
    while (n < before.size() && before[n].version < 6) ++n;
    ASSERT_TRUE(db::migrations::run(c, before.first(n)));
    ASSERT_TRUE(c.exec(
        "UPDATE sync_state SET enabled = 1, pulled_seq = 42, device = 'd', clock = '000000000000005-000001-d';"
        "INSERT INTO folders (slug, name, position) VALUES ('a', 'A', 0);"
        "INSERT INTO feeds (slug, position, url, title, next_fetch_at, folder_id) "
        "VALUES ('f', 0, 'https://a.example/feed', 'F', 0, 1);"
        "INSERT INTO items (feed_id, slug, guid, published_at, fetched_at, read_at) VALUES (1, 'g', 'g', 0, 0, 7);"
        "INSERT INTO sync_pending (entity, key, field, value) VALUES ('item', 'k', 'read_at', '3'), "
        "('folder', 'u', 'name', '\"N\"');"));
  }
  db::Db db = open_library(dir);
  // The count covers the folder's and the feed's synced fields.
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM sync_changes"), 9) << "the folder's and the feed's";
  // The upgrade keeps the sync state: still enabled, same pulled position, same device suffix on
  // the clock.
  EXPECT_EQ(scalar(db, "SELECT pulled_seq FROM sync_state WHERE enabled = 1 AND clock LIKE '%-d'"), 42);
  // One folder, one feed and the item still read at 7 make 3, so no row was lost.
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM folders") + scalar(db, "SELECT count(*) FROM feeds") +
                scalar(db, "SELECT count(*) FROM items WHERE read_at = 7"),
            3);
  // strftime('%s','now') gives the current Unix seconds. Both changes that were parked before the
  // upgrade get a parked_at within the last minute, which is the time of the upgrade.
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM sync_pending WHERE parked_at > strftime('%s','now') - 60"), 2);
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM sync_stamps"), 0);
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM sqlite_master WHERE name IN "
                       "('sync_pending_parked_at', 'sync_changes_field')"), 2);
}

// Migration 2 creates a table and then fails on a table that does not exist.
TEST(Migrations, FailingStatementRollsBackItsMigrationAndKeepsEarlierOnes) {
  TempDir dir;
  auto c = raw(dir.file("lib.db"));
  const db::migrations::Migration list[] = {
      {1, "one", "CREATE TABLE one (x INTEGER);"},
      {2, "two", "CREATE TABLE two (x INTEGER); INSERT INTO nowhere VALUES (1);"},
  };
  auto r = db::migrations::run(c, list);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "while executing migration 2: error returned from database: (code: 1) no such table: nowhere");
  // Only version 1 is recorded. Table two is absent even though its CREATE ran first, so the whole
  // failing migration rolls back as one unit, while migration 1 and its table stay.
  EXPECT_EQ(raw_scalar(c, "SELECT group_concat(version) FROM schema_migrations"), 1);
  EXPECT_EQ(raw_scalar(c, "SELECT count(*) FROM sqlite_master WHERE name = 'two'"), 0);
  EXPECT_EQ(raw_scalar(c, "SELECT count(*) FROM sqlite_master WHERE name = 'one'"), 1);
}

// The parent folder does not exist, so SQLite cannot create the file. The open fails as Sql with
// code 14, and the folder is not created.
TEST(Migrations, FileThatCannotBeCreatedIsSql) {
  TempDir dir;
  auto db = db::Db::open(dir.file("missing-folder/lib.db"));
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().kind(), db::DbError::Kind::Sql);
  EXPECT_EQ(db.error().message(), "error returned from database: (code: 14) unable to open database file");
  EXPECT_FALSE(std::filesystem::exists(dir.file("missing-folder")));
}

TEST(Migrations, PathThatIsNotTextIsRefused) {
  TempDir dir;
  // The byte 0xff makes the path invalid UTF-8; the open is refused as Sql, and the folder must
  // stay empty, so no file is made under any name.
  auto db = db::Db::open(dir.file("lib\xff.db"));
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().kind(), db::DbError::Kind::Sql);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}
