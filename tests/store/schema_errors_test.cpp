// The schema's constraints, and how SQL failures are classified into DbError.
#include <gtest/gtest.h>

#include <sstream>

#include "store_fixture.h"

using db::DbError;
using store_test::TempDir;
using store_test::exec;
using store_test::exec_error;
using store_test::open_library;
using store_test::scalar;

namespace {

// Feed 1 with this url is the row the cases below clash with: its url trips UNIQUE, and its id is
// the parent that folders and items attach to.
const char* kFeed =
    "INSERT INTO feeds (id, slug, position, url, title, next_fetch_at) "
    "VALUES (1, 'a', 0, 'https://a.example/feed', 'A', 0)";

}  // namespace

TEST(SchemaErrors, ConstraintFailuresAreClassified) {
  TempDir dir;
  db::Db db = open_library(dir);
  exec(db, kFeed);

  // One statement that must fail, the kind of error expected, and the extended code, which is
  // compared only for the Sql kind.
  struct Case {
    const char* sql;
    DbError::Kind kind;
    int code;  // the extended result code kept by Sql, 0 when not Sql
  };
  // Uniqueness clashes become AlreadyExists and a missing parent becomes NotFound, so callers can
  // react to them. CHECK, NOT NULL and plain SQL errors stay Sql and keep the code listed with
  // each case. The sync_pending case inserts the same key twice in one statement, so the second
  // row clashes with the first.
  const Case cases[] = {
      // UNIQUE on feeds.url
      {"INSERT INTO feeds (slug, position, url, title, next_fetch_at) "
       "VALUES ('b', 0, 'https://a.example/feed', 'B', 0)",
       DbError::Kind::AlreadyExists, 0},
      // PRIMARY KEY of a table without rowid alias
      {"INSERT INTO sync_pending (entity, key, field, value) VALUES ('item', 'k', 'read_at', '1'), ('item', 'k', 'read_at', '2')",
       DbError::Kind::AlreadyExists, 0},
      // FOREIGN KEY: an article of a feed that does not exist
      {"INSERT INTO items (feed_id, slug, guid, published_at, fetched_at) VALUES (99, 's', 'g', 0, 0)",
       DbError::Kind::NotFound, 0},
      // CHECK: a blank filter text
      {"UPDATE feeds SET filter_wanted = '   ' WHERE id = 1", DbError::Kind::Sql, 275},
      // CHECK: a second settings row
      {"INSERT INTO settings (id) VALUES (2)", DbError::Kind::Sql, 275},
      // CHECK: AI on without a key
      {"UPDATE settings SET ai_enabled = 1", DbError::Kind::Sql, 275},
      // NOT NULL
      {"INSERT INTO feeds (slug, position, url, next_fetch_at) VALUES ('c', 0, 'u', 0)",
       DbError::Kind::Sql, 1299},
      // a plain SQL error
      {"SELECT * FROM nowhere", DbError::Kind::Sql, 1},
  };
  // Each case runs on the same library, so every statement must fail without leaving a row that
  // would change a later case.
  for (const auto& c : cases) {
    DbError e = exec_error(db, c.sql);
    EXPECT_EQ(e.kind(), c.kind) << c.sql << ": " << e;
    if (c.kind == DbError::Kind::Sql) {
      ASSERT_NE(e.sql(), nullptr);
      EXPECT_EQ(e.sql()->code(), c.code) << c.sql;
      // rfind with position 0 only matches at the start, so this checks that the message begins
      // with the code prefix.
      EXPECT_EQ(e.message().rfind("error returned from database: (code: " + std::to_string(c.code) + ") ", 0), 0u)
          << e.message();
    }
  }
  // After the prefix, the message carries the database's own text unchanged.
  EXPECT_EQ(exec_error(db, "SELECT * FROM nowhere").message(),
            "error returned from database: (code: 1) no such table: nowhere");
}

// A deleted folder leaves its feeds without a folder (folder_id NULL), while a deleted feed takes
// its articles with it.
TEST(SchemaErrors, DeletesFollowTheForeignKeys) {
  TempDir dir;
  db::Db db = open_library(dir);
  exec(db, "INSERT INTO folders (id, slug, name, position) VALUES (7, 'f', 'F', 0)");
  exec(db, kFeed);
  exec(db, "UPDATE feeds SET folder_id = 7");
  exec(db, "INSERT INTO items (feed_id, slug, guid, published_at, fetched_at) VALUES "
           "(1, 'x', 'gx', 0, 0), (1, 'y', 'gy', 0, 0)");

  exec(db, "DELETE FROM folders WHERE id = 7");
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM feeds WHERE id = 1 AND folder_id IS NULL"), 1);
  exec(db, "DELETE FROM feeds WHERE id = 1");
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM items"), 0);
}

// Slug and guid are each unique within one feed but may repeat across feeds.
TEST(SchemaErrors, ArticleSlugsAndGuidsAreUniquePerFeed) {
  TempDir dir;
  db::Db db = open_library(dir);
  exec(db, kFeed);
  exec(db, "INSERT INTO feeds (id, slug, position, url, title, next_fetch_at) "
           "VALUES (2, 'b', 0, 'https://b.example/feed', 'B', 0)");
  // Feeds 1 and 2 may both hold slug 's' and guid 'g' without a clash.
  exec(db, "INSERT INTO items (feed_id, slug, guid, published_at, fetched_at) VALUES "
           "(1, 's', 'g', 0, 0), (2, 's', 'g', 0, 0)");
  // The same slug with another guid in feed 1 is refused.
  EXPECT_EQ(exec_error(db, "INSERT INTO items (feed_id, slug, guid, published_at, fetched_at) "
                           "VALUES (1, 's', 'other', 0, 0)").kind(),
            DbError::Kind::AlreadyExists);
  // The same guid with another slug in feed 1 is refused too, so each column clashes on its own.
  EXPECT_EQ(exec_error(db, "INSERT INTO items (feed_id, slug, guid, published_at, fetched_at) "
                           "VALUES (1, 'other', 'g', 0, 0)").kind(),
            DbError::Kind::AlreadyExists);
}

// Fixed texts for the plain kinds, and source() stays empty when no lower error is wrapped.
TEST(SchemaErrors, DisplayTextsAndSources) {
  EXPECT_EQ(DbError::not_found().message(), "not found");
  EXPECT_FALSE(DbError::not_found().source());
  EXPECT_EQ(DbError::already_exists().message(), "already exists");
  EXPECT_FALSE(DbError::already_exists().source());

  // A pool timeout is a Sql error but has no database code and no source.
  DbError timeout(db::SqlError::pool_timed_out());
  EXPECT_EQ(timeout.kind(), DbError::Kind::Sql);
  EXPECT_EQ(timeout.message(), "pool timed out while waiting for an open connection");
  EXPECT_FALSE(timeout.source());

  // A query that expected a row and got none is reported as NotFound, not as Sql.
  EXPECT_EQ(DbError(db::SqlError::row_not_found()).kind(), DbError::Kind::NotFound);

  // A failed migration puts "while executing migrations: " before the database error's text, and
  // still gives no source.
  DbError migrate(db::MigrateError::execute(db::SqlError::database(5, "database is locked")));
  EXPECT_EQ(migrate.message(),
            "while executing migrations: error returned from database: (code: 5) database is locked");
  EXPECT_FALSE(migrate.source());

  // A key file failure is the Secret kind. Its message names the key path and the detail, and
  // source() gives the detail alone.
  DbError key(secrets::VaultError::key("/x/lib.db.key", std::make_error_code(std::errc::invalid_argument),
                                       "the key file is not a valid key"));
  EXPECT_EQ(key.kind(), DbError::Kind::Secret);
  EXPECT_EQ(key.message(),
            "could not read or create the encryption key at /x/lib.db.key: the key file is not a valid key");
  EXPECT_EQ(key.source(), "the key file is not a valid key");

  DbError unreadable(secrets::VaultError::unreadable());
  EXPECT_EQ(unreadable.message(), "a saved secret could not be decrypted; save it again");
  EXPECT_FALSE(unreadable.source());

  // Streaming a DbError writes the same text as message().
  std::ostringstream os;
  os << DbError::not_found();
  EXPECT_EQ(os.str(), "not found");
}
