// The change log that the sync triggers keep.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store_fixture.h"

using store_test::TempDir;
using store_test::exec;
using store_test::open_library;
using store_test::scalar;

namespace {

// One log row, read back as text. `value` is the stored JSON, so strings keep their quotes
// ("\"News\"") and NULL reads as null. The defaulted `==` and the printer let gtest compare whole
// vectors and print any mismatch.
struct Change {
  std::string entity, key, field, value;
  friend bool operator==(const Change&, const Change&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Change& c) {
    return os << "{" << c.entity << ", " << c.key << ", " << c.field << ", " << c.value << "}";
  }
};
using Changes = std::vector<Change>;

class SyncTriggers : public ::testing::Test {
 protected:
  // Sync is turned on before the seed rows go in: one folder with uid 'uid-f', one unfiled feed
  // and one article. The log is then emptied, so each test sees only what its own statements
  // record.
  SyncTriggers() : db(open_library(dir)) {
    exec(db, "UPDATE sync_state SET enabled = 1");
    exec(db, "INSERT INTO folders (id, slug, name, position, uid) VALUES (1, 'f', 'F', 0, 'uid-f')");
    exec(db, "INSERT INTO feeds (id, slug, folder_id, position, url, title, next_fetch_at) VALUES "
             "(1, 'a', NULL, 0, 'https://a.example/feed', 'A', 0)");
    exec(db, "INSERT INTO items (id, feed_id, slug, guid, published_at, fetched_at) VALUES "
             "(1, 1, 'one', 'g1', 0, 0)");
    clear();
  }

  // The log in order of recording, then emptied.
  Changes take() {
    // Rows are read in id order, which is the order of recording. A failed read only adds a test
    // failure and returns the rows read so far. Because the log is emptied afterwards, two calls
    // to `take` in a row see only what was recorded between them.
    Changes out;
    auto r = db.with_conn([&](db::Connection& c) -> core::Result<void, db::DbError> {
      auto st = c.prepare("SELECT entity, key, field, value FROM sync_changes ORDER BY id");
      if (!st) return core::unexpected(st.error());
      for (;;) {
        auto row = st->step();
        if (!row) return core::unexpected(row.error());
        if (!*row) break;
        out.push_back({st->column_text(0), st->column_text(1), st->column_text(2), st->column_text(3)});
      }
      return {};
    });
    EXPECT_TRUE(r);
    clear();
    return out;
  }
  // Deleting the rows does not reset their ids; `LogIdsAreNeverReused` checks this.
  void clear() { exec(db, "DELETE FROM sync_changes"); }

  TempDir dir;
  db::Db db;
};

// Feeds are keyed in the log by their url, and articles by the feed url, a newline and the guid.
// So the seeded article g1 has the key `kFeed + "\ng1"`.
const std::string kFeed = "https://a.example/feed";
const std::string kItem = kFeed + "\ng1";

}  // namespace

TEST_F(SyncTriggers, Folders) {
  // No uid is given here, so the insert must make one. The recorded rows are keyed by that uid
  // rather than by the folder's id.
  exec(db, "INSERT INTO folders (id, slug, name, position) VALUES (2, 'n', 'News', 3)");
  std::string uid = "";
  {
    auto r = db.with_conn([](db::Connection& c) -> core::Result<std::string, db::DbError> {
      auto st = c.prepare("SELECT uid FROM folders WHERE id = 2");
      if (!st) return core::unexpected(st.error());
      if (auto s = st->expect_row(); !s) return core::unexpected(s.error());
      return st->column_text(0);
    });
    ASSERT_TRUE(r);
    uid = *r;
  }
  // A generated uid is 32 characters long. The three insert rows follow in a fixed order: name as
  // a JSON string, position as a number, then deleted as false.
  EXPECT_EQ(uid.size(), 32u);
  EXPECT_EQ(take(), (Changes{{"folder", uid, "name", "\"News\""},
                             {"folder", uid, "position", "3"},
                             {"folder", uid, "deleted", "false"}}));

  // A uid given with the insert is kept and used.
  exec(db, "INSERT INTO folders (id, slug, name, position, uid) VALUES (3, 'r', 'R', 4, 'given')");
  EXPECT_EQ(take(), (Changes{{"folder", "given", "name", "\"R\""},
                             {"folder", "given", "position", "4"},
                             {"folder", "given", "deleted", "false"}}));

  // Writing the value a column already has records nothing, because the triggers compare the old
  // value with the new.
  exec(db, "UPDATE folders SET name = 'News' WHERE id = 2");  // unchanged: nothing
  // Two triggers fire; their order is SQLite's.
  exec(db, "UPDATE folders SET name = 'Tidings', position = 5 WHERE id = 2");
  EXPECT_THAT(take(), ::testing::UnorderedElementsAre(Change{"folder", uid, "name", "\"Tidings\""},
                                                      Change{"folder", uid, "position", "5"}));
}

// A feed's folder is logged as the folder's uid, not its numeric id.
TEST_F(SyncTriggers, DeletingAFolderRecordsItAndItsFeedsLeavingIt) {
  exec(db, "UPDATE feeds SET folder_id = 1");
  EXPECT_EQ(take(), (Changes{{"feed", kFeed, "folder", "\"uid-f\""}}));
  // Deleting the folder logs the folder as deleted and logs the feed as leaving it (folder null).
  // The feed itself is not logged as deleted.
  exec(db, "DELETE FROM folders WHERE id = 1");
  EXPECT_THAT(take(), ::testing::UnorderedElementsAre(Change{"folder", "uid-f", "deleted", "true"},
                                                      Change{"feed", kFeed, "folder", "null"}));
}

TEST_F(SyncTriggers, Feeds) {
  // A new feed records six rows in a fixed order. `filter_unwanted` was not given and is recorded
  // as null. Title and url are not recorded as fields; the url serves only as the key.
  exec(db, "INSERT INTO feeds (id, slug, folder_id, position, url, title, custom_title, "
           "filter_wanted, next_fetch_at) VALUES (2, 'b', 1, 7, 'https://b.example/', 'B', 'Mine', "
           "'cats', 0)");
  const std::string b = "https://b.example/";
  EXPECT_EQ(take(), (Changes{{"feed", b, "folder", "\"uid-f\""},
                             {"feed", b, "position", "7"},
                             {"feed", b, "custom_title", "\"Mine\""},
                             {"feed", b, "filter_wanted", "\"cats\""},
                             {"feed", b, "filter_unwanted", "null"},
                             {"feed", b, "deleted", "false"}}));

  // Same values, NULL to NULL included: nothing.
  exec(db, "UPDATE feeds SET position = 7, custom_title = 'Mine', filter_unwanted = NULL, "
           "folder_id = 1 WHERE id = 2");
  // The comparison treats NULL as equal to NULL, so setting NULL over NULL is no change.
  EXPECT_EQ(take(), Changes{});

  exec(db, "UPDATE feeds SET filter_wanted = 'dogs', filter_unwanted = 'ads' WHERE id = 2");
  EXPECT_EQ(take(), (Changes{{"feed", b, "filter_wanted", "\"dogs\""},
                             {"feed", b, "filter_unwanted", "\"ads\""}}));
  // `filter_wanted` is already 'dogs', so only the move of `filter_unwanted` to NULL is logged.
  exec(db, "UPDATE feeds SET filter_wanted = 'dogs', filter_unwanted = NULL WHERE id = 2");
  EXPECT_EQ(take(), (Changes{{"feed", b, "filter_unwanted", "null"}}));

  exec(db, "UPDATE feeds SET custom_title = NULL, folder_id = NULL WHERE id = 2");
  EXPECT_THAT(take(), ::testing::UnorderedElementsAre(Change{"feed", b, "folder", "null"},
                                                      Change{"feed", b, "custom_title", "null"}));

  // Fetch state is not synced.
  exec(db, "UPDATE feeds SET title = 'T', etag = 'e', error_count = 3, next_fetch_at = 9 WHERE id = 2");
  EXPECT_EQ(take(), Changes{});

  // A permanent move: unsubscribed at the old address, subscribed at the new one.
  exec(db, "UPDATE feeds SET url = 'https://c.example/' WHERE id = 2");
  const std::string c = "https://c.example/";
  // The old key is logged as deleted first. Then every synced field is logged under the new url,
  // just as an insert would log them.
  EXPECT_EQ(take(), (Changes{{"feed", b, "deleted", "true"},
                             {"feed", c, "folder", "null"},
                             {"feed", c, "position", "7"},
                             {"feed", c, "custom_title", "null"},
                             {"feed", c, "filter_wanted", "\"dogs\""},
                             {"feed", c, "filter_unwanted", "null"},
                             {"feed", c, "deleted", "false"}}));
}

// The article's read state is set and then cleared from the log, so the only expected row comes
// from the unsubscribe. No row is logged for the feed's articles.
TEST_F(SyncTriggers, UnsubscribingRecordsOnlyTheFeed) {
  exec(db, "UPDATE items SET read_at = 5");
  clear();
  exec(db, "DELETE FROM feeds WHERE id = 1");
  EXPECT_EQ(take(), (Changes{{"feed", kFeed, "deleted", "true"}}));
}

// Only `read_at`, `starred_at` and `hidden_at` are logged for articles, with times as JSON numbers
// and NULL as null.
TEST_F(SyncTriggers, Articles) {
  exec(db, "UPDATE items SET read_at = 1700000000 WHERE id = 1");
  EXPECT_EQ(take(), (Changes{{"item", kItem, "read_at", "1700000000"}}));
  exec(db, "UPDATE items SET read_at = NULL, starred_at = 5, hidden_at = 6 WHERE id = 1");
  EXPECT_EQ(take(), (Changes{{"item", kItem, "read_at", "null"},
                             {"item", kItem, "starred_at", "5"},
                             {"item", kItem, "hidden_at", "6"}}));
  // `starred_at` is unchanged and `title` is not a synced field, so nothing is logged.
  exec(db, "UPDATE items SET starred_at = 5, title = 'new title' WHERE id = 1");
  EXPECT_EQ(take(), Changes{});

  // On insert, only the states that are not NULL are logged. A plain new article logs nothing; one
  // that arrives with `hidden_at` 77 logs that one row.
  exec(db, "INSERT INTO items (feed_id, slug, guid, published_at, fetched_at) VALUES (1, 's2', 'g2', 0, 0)");
  EXPECT_EQ(take(), Changes{});
  exec(db, "INSERT INTO items (feed_id, slug, guid, published_at, fetched_at, hidden_at) "
           "VALUES (1, 's3', 'g3', 0, 0, 77)");
  EXPECT_EQ(take(), (Changes{{"item", kFeed + "\ng3", "hidden_at", "77"}}));
}

TEST_F(SyncTriggers, NothingIsRecordedWhileOffOrApplying) {
  // Either gate on its own silences every trigger: `enabled` at 0, or `applying` at any non-zero
  // value (2 here). Each round resets both, so the round tests only its own gate.
  for (const char* gate : {"UPDATE sync_state SET enabled = 0", "UPDATE sync_state SET applying = 2"}) {
    exec(db, "UPDATE sync_state SET enabled = 1, applying = 0");
    exec(db, gate);
    exec(db, "INSERT INTO folders (slug, name, position) VALUES ('quiet', 'Quiet', 9)");
    // These touch every feed and every article, and change values on each of them, so each
    // statement would log rows if the gate were open.
    exec(db, "UPDATE feeds SET position = position + 1, custom_title = 'x' || position");
    exec(db, "UPDATE items SET read_at = coalesce(read_at, 0) + 1");
    exec(db, "DELETE FROM folders WHERE slug = 'quiet'");
    EXPECT_EQ(take(), Changes{}) << gate;
  }
  // Off: a new folder still gets its uid.
  exec(db, "UPDATE sync_state SET enabled = 0, applying = 0");
  exec(db, "INSERT INTO folders (slug, name, position) VALUES ('q2', 'Q2', 9)");
  EXPECT_EQ(scalar(db, "SELECT length(uid) FROM folders WHERE slug = 'q2'"), 32);
}

TEST_F(SyncTriggers, ChangedAtIsTheTimeInMilliseconds) {
  // Both bounds are in whole seconds, because `db::ts` drops the fraction. If the clock reads
  // 100.4 s before and 100.6 s after, `before` is 100000 and `after` is 101000, and any
  // `changed_at` in between passes.
  std::int64_t before = db::ts(core::Instant::now()) * 1000;
  exec(db, "UPDATE items SET read_at = 1");
  std::int64_t after = (db::ts(core::Instant::now()) + 1) * 1000;
  std::int64_t at = scalar(db, "SELECT changed_at FROM sync_changes");
  EXPECT_GE(at, before);
  EXPECT_LT(at, after);
}

// After `clear` empties the table, the next row still gets an id above the earlier maximum, so a
// deleted id is not handed out again.
TEST_F(SyncTriggers, LogIdsAreNeverReused) {
  exec(db, "UPDATE items SET read_at = 1");
  std::int64_t first = scalar(db, "SELECT max(id) FROM sync_changes");
  clear();
  exec(db, "UPDATE items SET read_at = 2");
  EXPECT_GT(scalar(db, "SELECT max(id) FROM sync_changes"), first);
}

// States parked in `sync_pending` are applied when the matching article is inserted, both with
// sync on and with sync off. Only rows whose key is this feed's url, a newline and the new guid
// are used.
TEST_F(SyncTriggers, ParkedArticleStatesApplyOnArrival) {
  for (int enabled : {1, 0}) {
    exec(db, "UPDATE sync_state SET enabled = " + std::to_string(enabled));
    // This removes the articles from the previous round, so that the inserts below create them
    // again.
    exec(db, "DELETE FROM items WHERE guid IN ('p1', 'p2')");
    // Five parked rows: two for p1 of this feed, a null `hidden_at` for p2, a p1 under another
    // feed url that must not match, and a feed row that is not an article state.
    exec(db, "INSERT INTO sync_pending (entity, key, field, value) VALUES "
             "('item', '" + kFeed + "' || char(10) || 'p1', 'read_at', '100'), "
             "('item', '" + kFeed + "' || char(10) || 'p1', 'starred_at', '200'), "
             "('item', '" + kFeed + "' || char(10) || 'p2', 'hidden_at', 'null'), "
             "('item', 'https://elsewhere/' || char(10) || 'p1', 'read_at', '1'), "
             "('feed', '" + kFeed + "', 'position', '3')");
    clear();

    exec(db, "INSERT INTO items (feed_id, slug, guid, published_at, fetched_at) VALUES (1, 'p1', 'p1', 0, 0)");
    // p1 takes `read_at` 100 and `starred_at` 200 from its parked rows. `hidden_at` stays NULL
    // because nothing was parked for it.
    EXPECT_EQ(scalar(db, "SELECT read_at FROM items WHERE guid = 'p1'"), 100);
    EXPECT_EQ(scalar(db, "SELECT starred_at FROM items WHERE guid = 'p1'"), 200);
    EXPECT_EQ(scalar(db, "SELECT hidden_at IS NULL FROM items WHERE guid = 'p1'"), 1);

    // Arrived hidden by the filters; the parked null shows it. Only the arrival is recorded.
    exec(db, "INSERT INTO items (feed_id, slug, guid, published_at, fetched_at, hidden_at) "
             "VALUES (1, 'p2', 'p2', 0, 0, 50)");
    EXPECT_EQ(scalar(db, "SELECT hidden_at IS NULL FROM items WHERE guid = 'p2'"), 1);

    // The three rows for this feed's articles are used up. What is left is the feed row and the
    // other feed's p1.
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM sync_pending WHERE key LIKE 'https://a.example/%'"), 1)
        << "only the feed's own parked row stays";
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM sync_pending"), 2);
    // `applying` is back at 0 after an arrival, so later changes are logged again.
    EXPECT_EQ(scalar(db, "SELECT applying FROM sync_state"), 0);
    // Applying parked values logs nothing, p1 included. With sync on, only p2's arrival with
    // `hidden_at` 50 is logged, as any insert would be.
    if (enabled) {
      EXPECT_EQ(take(), (Changes{{"item", kFeed + "\np2", "hidden_at", "50"}}));
    } else {
      EXPECT_EQ(take(), Changes{});
    }
    // Emptying the parked rows lets the next round start with a fresh set.
    exec(db, "DELETE FROM sync_pending");
  }
}
