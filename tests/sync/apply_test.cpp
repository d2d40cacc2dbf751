// Applying pulled batches: the conflict rule, articles, feeds, folders, parking, and what the
// library refuses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/sync.h"
#include "store/library.h"

namespace {

using json = nlohmann::json;
using db::sync::RemoteChange;
using store_test::must;

const std::string kFeed = "https://a.example/feed";

// Each change stamped after the one made before it, as one remote device would, unless a test
// gives the stamp. All of them sort before any local change.
RemoteChange change(std::string entity, std::string key, std::string field, json value, std::string hlc = {}) {
  static std::uint32_t made = 0;
  if (hlc.empty()) hlc = "000000000000000-" + std::to_string(100000 + ++made) + "-remote";
  return RemoteChange{std::move(entity), std::move(key), std::move(field), std::move(value), std::move(hlc)};
}
RemoteChange item(const std::string& guid, std::string field, json value) {
  return change("item", kFeed + "\n" + guid, std::move(field), std::move(value));
}

class Apply : public store_test::Library {
 protected:
  Apply() {
    exec("INSERT INTO feeds (id, slug, position, url, title, next_fetch_at) VALUES (1, 'a', 0, '" + kFeed +
         "', 'A', 0)");
    exec("INSERT INTO items (id, feed_id, slug, guid, published_at, fetched_at) VALUES (1, 1, 'g1', 'g1', 0, 0)");
  }
  std::vector<db::sync::Refused> apply(const std::vector<RemoteChange>& changes, std::int64_t reached = 0) {
    return must(db.apply_remote_changes(changes, reached, store_test::at(777))).refused;
  }
  void exec(const std::string& sql) { store_test::exec(db, sql); }
  std::int64_t scalar(const std::string& sql) { return store_test::scalar(db, sql); }
};

}  // namespace

TEST_F(Apply, ConflictRuleBothWays) {
  exec("UPDATE sync_state SET enabled = 1");
  exec("UPDATE items SET read_at = 50");  // an unsent local change
  exec("UPDATE sync_changes SET changed_at = 2000");
  // Older than the local change: skipped, the local change stays queued; another field applies.
  auto older = item("g1", "read_at", 10);
  older.hlc = "000000000001999-000000-r";
  auto starred = item("g1", "starred_at", 20);
  apply({older, starred});
  EXPECT_EQ(scalar("SELECT read_at FROM items"), 50);
  EXPECT_EQ(scalar("SELECT starred_at FROM items"), 20);
  EXPECT_EQ(scalar("SELECT count(*) FROM sync_changes"), 1);

  // The local change will be stamped 2000-0 at the earliest: a stamp after that wins and drops
  // the local rows for its field.
  auto later = item("g1", "read_at", nullptr);
  later.hlc = "000000000002000-000009-r";
  apply({later});
  EXPECT_EQ(scalar("SELECT read_at IS NULL FROM items"), 1);
  EXPECT_EQ(scalar("SELECT count(*) FROM sync_changes"), 0) << "and nothing of the apply is recorded";
}

TEST_F(Apply, ArticlesAndParkedStates) {
  apply({item("g1", "read_at", 100), item("g1", "hidden_at", 5), item("g1", "title", "x"),
         change("item", "no line feed", "read_at", 1), change("gadget", "k", "f", 1)});
  EXPECT_EQ(scalar("SELECT read_at FROM items"), 100);
  EXPECT_EQ(scalar("SELECT hidden_at FROM items"), 5);
  EXPECT_EQ(scalar("SELECT count(*) FROM sync_pending"), 0);

  // Not here yet: parked, the later value of a field kept, applied when the article arrives.
  apply({item("g2\nwith line", "starred_at", 1), item("g2\nwith line", "starred_at", 2),
         item("g2\nwith line", "read_at", 3)},
        40);
  EXPECT_EQ(scalar("SELECT count(*) FROM sync_pending"), 2);
  EXPECT_EQ(scalar("SELECT pulled_seq FROM sync_state"), 40);
  exec("INSERT INTO items (feed_id, slug, guid, published_at, fetched_at) VALUES (1, 'g2', 'g2' || char(10) || "
       "'with line', 0, 0)");
  EXPECT_EQ(scalar("SELECT starred_at FROM items WHERE slug = 'g2'"), 2);
  EXPECT_EQ(scalar("SELECT read_at FROM items WHERE slug = 'g2'"), 3);
  EXPECT_EQ(scalar("SELECT count(*) FROM sync_pending"), 0);

  apply({}, 10);  // an empty batch still moves the position, never back
  EXPECT_EQ(scalar("SELECT pulled_seq FROM sync_state"), 40);
}

TEST_F(Apply, FeedsSubscribeWithParkedFieldsAndLeave) {
  const std::string b = "https://b.example:8443/rss";
  apply({change("feed", b, "custom_title", "Mine"), change("feed", b, "position", 4),
         change("feed", b, "folder", "f-uid"), change("feed", b, "whatever", 1)});
  EXPECT_EQ(scalar("SELECT count(*) FROM sync_pending WHERE entity = 'feed'"), 4);
  apply({change("feed", b, "deleted", false)});
  EXPECT_EQ(text("SELECT title || '|' || custom_title || '|' || position || '|' || next_fetch_at || '|' || "
                 "ifnull(folder_id, 'none') FROM feeds WHERE url = '" + b + "'"),
            "b.example|Mine|4|777|none");
  // The folder it names is still missing: parked again.
  EXPECT_EQ(text("SELECT field FROM sync_pending"), "folder");

  apply({change("feed", b, "deleted", false), change("feed", "not a url", "deleted", false)});
  EXPECT_EQ(scalar("SELECT count(*) FROM feeds"), 2);

  apply({change("feed", kFeed, "filter_wanted", "cats"), change("feed", kFeed, "folder", 5)});
  EXPECT_EQ(text("SELECT filter_wanted FROM feeds WHERE id = 1"), "cats");
  apply({change("feed", kFeed, "deleted", true), change("feed", "https://gone.example/", "deleted", true)});
  EXPECT_EQ(scalar("SELECT count(*) FROM feeds WHERE id = 1"), 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM items"), 0) << "its articles go with it";
}

TEST_F(Apply, FoldersCreatedRenamedMovedAndDeleted) {
  const std::string uid = "0123456789abcdef0123456789abcdef";
  // A feed waits for the folder, which completes once its name and "deleted" false are in.
  apply({change("feed", kFeed, "folder", uid), change("folder", uid, "position", 7),
         change("folder", uid, "name", nullptr), change("folder", uid, "deleted", nullptr)});
  EXPECT_EQ(scalar("SELECT count(*) FROM folders"), 0);
  apply({change("folder", uid, "deleted", false)});
  EXPECT_EQ(scalar("SELECT count(*) FROM folders"), 0) << "a parked null name does not complete it";
  apply({change("folder", uid, "name", "News")});
  EXPECT_EQ(text("SELECT name || '|' || slug || '|' || position FROM folders WHERE uid = '" + uid + "'"),
            "News|news|7");
  EXPECT_EQ(scalar("SELECT folder_id IS NOT NULL FROM feeds WHERE id = 1"), 1);
  EXPECT_EQ(scalar("SELECT count(*) FROM sync_pending"), 0);

  const std::string tech = "00000000000000000000000000000000";  // sorts before every other uid
  exec("INSERT INTO folders (slug, name, position, uid) VALUES ('tech', 'Tech', 1, '" + tech + "')");
  apply({change("folder", uid, "name", "Tech"), change("folder", uid, "name", 5), change("folder", uid, "colour", 1),
         change("folder", uid, "deleted", false)});
  EXPECT_EQ(text("SELECT name FROM folders WHERE uid = '" + uid + "'"), "News")
      << "a rename to the name of a folder with a smaller uid is dropped";
  apply({change("folder", uid, "name", "World"), change("folder", uid, "position", 2)});
  EXPECT_EQ(text("SELECT slug || '|' || position FROM folders WHERE uid = '" + uid + "'"), "world|2");
  EXPECT_EQ(scalar("SELECT position FROM folders WHERE slug = 'tech'"), 1) << "only that folder moves";

  // A new folder whose name a folder with a smaller uid holds waits, for the device that holds it
  // to merge it into that one.
  const std::string other = "fedcba9876543210fedcba9876543210";
  apply({change("folder", other, "name", "Tech"), change("folder", other, "position", 9),
         change("folder", other, "deleted", false)});
  EXPECT_EQ(scalar("SELECT count(*) FROM folders"), 2);
  EXPECT_EQ(text("SELECT uid || '|' || position FROM folders WHERE slug = 'tech'"), tech + "|1");
  EXPECT_EQ(scalar("SELECT count(*) FROM sync_pending WHERE key = '" + other + "'"), 3);

  apply({change("folder", uid, "deleted", true), change("folder", "never-here", "deleted", true)});
  EXPECT_EQ(scalar("SELECT count(*) FROM folders"), 1);
  EXPECT_EQ(scalar("SELECT folder_id IS NULL FROM feeds WHERE id = 1"), 1) << "its feed falls out of it";

  // Without a parked position a new folder goes last.
  apply({change("folder", uid, "deleted", false), change("folder", uid, "name", "Again")});
  EXPECT_EQ(scalar("SELECT position FROM folders WHERE uid = '" + uid + "'"), 2);
}

// A change the library refuses goes alone, with its reason; the rest of the batch is applied
// and the position moves on, so the next pass does not stumble over it again.
TEST_F(Apply, RefusedChangesAreDroppedAndTheRestApplied) {
  auto refused = apply({change("feed", kFeed, "position", nullptr), change("feed", kFeed, "filter_wanted", "  "),
                        change("feed", kFeed, "custom_title", 5), item("g1", "read_at", "yesterday"),
                        item("g1", "starred_at", 1.5), change("folder", "u", "name", true),
                        change("folder", "u", "position", "3"), change("feed", kFeed, "custom_title", std::string("a\0b", 3)),
                        change("folder", "u", "name", "a\u0085b"), change("feed", kFeed, "custom_title", "\tMine \u202e"),
                        item("g1", "read_at", 42)},
                       9);
  std::vector<std::string> fields;
  for (const auto& r : refused) {
    fields.push_back(r.entity + "." + r.field);
    EXPECT_FALSE(r.reason.empty());
  }
  EXPECT_THAT(fields, ::testing::ElementsAre("feed.position", "feed.filter_wanted", "feed.custom_title",
                                             "item.read_at", "item.starred_at", "folder.name", "folder.position",
                                             "feed.custom_title", "folder.name"));
  EXPECT_EQ(scalar("SELECT read_at FROM items"), 42);
  EXPECT_EQ(scalar("SELECT count(*) FROM feeds WHERE custom_title = char(9) || 'Mine ' || char(8238)"), 1)
      << "a tab and other marks travel as they are";
  EXPECT_EQ(scalar("SELECT pulled_seq FROM sync_state"), 9);
  EXPECT_EQ(scalar("SELECT count(*) FROM sync_pending"), 0);
  EXPECT_EQ(scalar("SELECT applying FROM sync_state"), 0);

  // A value its column's own rule turns down, with the rest of that step undone.
  exec("CREATE TRIGGER no_big AFTER UPDATE OF position ON feeds WHEN NEW.position > 100 "
       "BEGIN SELECT RAISE(ABORT, 'too far'); END");
  refused = apply({change("feed", kFeed, "position", 1000), change("feed", kFeed, "position", 3)});
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_THAT(refused[0].reason, ::testing::HasSubstr("too far"));
  EXPECT_EQ(scalar("SELECT position FROM feeds WHERE id = 1"), 3);
}

TEST_F(Apply, AFailureOfTheLibraryFailsTheWholeBatch) {
  exec("UPDATE sync_state SET enabled = 1");
  exec("UPDATE items SET starred_at = 1");
  exec("UPDATE sync_changes SET changed_at = 0");
  // Not a constraint: the library itself cannot go on (a table gone, as corruption would).
  exec("CREATE TRIGGER broken AFTER UPDATE OF read_at ON items BEGIN INSERT INTO missing_table VALUES (1); END");
  auto r = db.apply_remote_changes({item("g1", "starred_at", 7), item("g1", "read_at", 1)}, 5, store_test::at(0));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), db::DbError::Kind::Sql);
  EXPECT_EQ(scalar("SELECT starred_at FROM items"), 1);
  EXPECT_EQ(scalar("SELECT count(*) FROM sync_changes"), 1) << "the local change deleted by the rule is back";
  EXPECT_EQ(scalar("SELECT pulled_seq FROM sync_state"), 0);
  EXPECT_EQ(scalar("SELECT applying FROM sync_state"), 0);
}

// Two folders that came to share a name on two devices become one on every device: the one
// with the greater uid goes into the other where it is held, and that merge is recorded.
TEST_F(Apply, FoldersSharingANameBecomeOne) {
  exec("UPDATE sync_state SET enabled = 1");
  const std::string small = "00000000000000000000000000000001";
  const std::string big = "ffffffffffffffffffffffffffffffff";
  exec("INSERT INTO folders (slug, name, position, uid) VALUES ('same', 'Same', 4, '" + big + "')");
  exec("INSERT INTO feeds (id, slug, position, url, title, next_fetch_at, folder_id) VALUES "
       "(2, 'b', 0, 'https://b.example/feed', 'B', 0, (SELECT id FROM folders))");
  exec("UPDATE feeds SET folder_id = (SELECT id FROM folders), position = 1 WHERE id = 1");
  exec("DELETE FROM sync_changes");

  // Made elsewhere with the smaller uid: ours goes into it, its feeds after the new one's.
  apply({change("feed", kFeed, "folder", small), change("folder", small, "name", "Same"),
         change("folder", small, "position", 0), change("folder", small, "deleted", false)});
  EXPECT_EQ(text("SELECT group_concat(name || '|' || slug || '|' || position || '|' || uid) FROM folders"),
            "Same|same|0|" + small);
  EXPECT_EQ(text("SELECT group_concat(url || '|' || position, '; ') FROM (SELECT url, position FROM feeds "
                 "WHERE folder_id = (SELECT id FROM folders) ORDER BY position)"),
            "https://b.example/feed|0; " + kFeed + "|1");
  EXPECT_EQ(text("SELECT group_concat(entity || '|' || key || '|' || field || '|' || value, '; ') FROM "
                 "(SELECT * FROM sync_changes ORDER BY id)"),
            "feed|https://b.example/feed|folder|\"" + small + "\"; feed|" + kFeed + "|folder|\"" + small +
                "\"; folder|" + big + "|deleted|true")
      << "what the other devices must follow";
  EXPECT_EQ(scalar("SELECT count(*) FROM sync_pending"), 0);
  exec("DELETE FROM sync_changes");

  // A rename onto the name: into the folder of the smaller uid, whichever of the two that is.
  const std::string work = "00000000000000000000000000000000";
  const std::string tech = "77777777777777777777777777777777";
  exec("INSERT INTO folders (slug, name, position, uid) VALUES ('work', 'Work', 5, '" + work + "'), "
       "('tech', 'Tech', 6, '" + tech + "')");
  exec("DELETE FROM sync_changes");  // sent
  apply({change("folder", tech, "name", "Same")});
  EXPECT_EQ(text("SELECT name FROM folders WHERE uid = '" + tech + "'"), "Tech");
  apply({change("folder", work, "name", "Same")});
  EXPECT_EQ(text("SELECT group_concat(uid || '|' || name || '|' || position, '; ') FROM "
                 "(SELECT * FROM folders ORDER BY position)"),
            work + "|Same|5; " + tech + "|Tech|6");
  EXPECT_EQ(scalar("SELECT count(*) FROM feeds WHERE folder_id = (SELECT id FROM folders WHERE uid = '" + work +
                   "')"),
            2);
  EXPECT_EQ(scalar("SELECT count(*) FROM sync_changes WHERE key = '" + small + "' AND value = 'true'"), 1);
  EXPECT_EQ(scalar("SELECT applying FROM sync_state"), 0);
}

// A folder deleted here stays deleted: a move into it leaves the feed outside any folder (as
// the deletion did on the device that moved it in), and its later renames and moves do not
// wait for it for ever.
TEST_F(Apply, AFolderDeletedHereTakesNoMoreChanges) {
  const std::string gone = "0123456789abcdef0123456789abcdef";
  const std::string later = "11111111111111111111111111111111";
  exec("INSERT INTO folders (slug, name, position, uid) VALUES ('g', 'G', 0, 'gg')");
  exec("UPDATE feeds SET folder_id = (SELECT id FROM folders)");
  apply({change("folder", gone, "name", "Gone"), change("folder", gone, "deleted", false),
         change("folder", gone, "deleted", true)});
  apply({change("feed", kFeed, "folder", gone), change("folder", gone, "name", "Renamed"),
         change("folder", gone, "position", 3)});
  EXPECT_EQ(scalar("SELECT folder_id IS NULL FROM feeds WHERE id = 1"), 1);
  EXPECT_EQ(scalar("SELECT count(*) FROM folders"), 1);
  EXPECT_EQ(scalar("SELECT count(*) FROM sync_pending"), 0);

  // A feed waiting for a folder that is then deleted goes outside any folder too.
  exec("UPDATE feeds SET folder_id = (SELECT id FROM folders)");
  apply({change("feed", kFeed, "folder", later)});
  EXPECT_EQ(scalar("SELECT folder_id IS NOT NULL FROM feeds WHERE id = 1"), 1);
  apply({change("folder", later, "deleted", true)});
  EXPECT_EQ(scalar("SELECT folder_id IS NULL FROM feeds WHERE id = 1"), 1);
  EXPECT_EQ(scalar("SELECT count(*) FROM sync_pending"), 0);

  // Made again from a "deleted" false, it is created again.
  apply({change("folder", gone, "deleted", false), change("folder", gone, "name", "Back")});
  EXPECT_EQ(text("SELECT name FROM folders WHERE uid = '" + gone + "'"), "Back");
}

// The newer stamp of a field wins whatever order the changes arrive in, applied or parked; an
// older change arriving later (sent late, or sent again) changes nothing.
TEST_F(Apply, TheNewestStampWinsWhateverTheOrder) {
  struct Sent {
    std::string value, hlc;
  };
  struct Case {
    const char* what;
    std::vector<Sent> arrivals;
    std::string kept;
  };
  const std::vector<Case> cases = {
      {"newer first", {{"B", "000000000002000-000000-b"}, {"A", "000000000001000-000000-a"}}, "B"},
      {"older first", {{"A", "000000000001000-000000-a"}, {"B", "000000000002000-000000-b"}}, "B"},
      {"counter", {{"A", "000000000002000-000001-a"}, {"B", "000000000002000-000000-b"}}, "A"},
      {"device", {{"B", "000000000002000-000000-b"}, {"A", "000000000002000-000000-a"}}, "B"},
      {"same stamp again", {{"A", "000000000002000-000000-a"}, {"X", "000000000002000-000000-a"}}, "A"},
      {"a 16th digit", {{"A", "1000000000000000-000000-a"}, {"B", "999999999999999-000000-b"}}, "A"},
      {"resent older, three devices",
       {{"A", "000000000001000-000000-a"}, {"C", "000000000003000-000000-c"}, {"B", "000000000002000-000000-b"},
        {"A", "000000000001000-000001-a"}},
       "C"},
  };
  const std::string absent = "https://absent.example/feed";
  for (const auto& c : cases) {
    exec("DELETE FROM sync_stamps; DELETE FROM sync_pending; UPDATE feeds SET custom_title = NULL");
    for (const auto& a : c.arrivals) {
      auto here = change("feed", kFeed, "custom_title", a.value, a.hlc);
      auto parked = change("feed", absent, "custom_title", a.value, a.hlc);
      apply({here, parked});
    }
    EXPECT_EQ(text("SELECT custom_title FROM feeds WHERE id = 1"), c.kept) << c.what;
    EXPECT_EQ(text("SELECT value FROM sync_pending"), json(c.kept).dump()) << c.what;
  }
}

// The conflict rule compares the stamp an unsent local change will be sent with, not its wall
// time: after this device stamped a star from a clock ten minutes ahead, its own star coming
// back does not undo the unstar made since.
TEST_F(Apply, AnUnsentChangeIsNewerThanAnythingTheClockHasSeen) {
  exec("UPDATE items SET starred_at = 5");
  exec("UPDATE sync_state SET enabled = 1, device = 'me', clock = '000000001600000-000004-me'");
  exec("UPDATE items SET starred_at = NULL");
  exec("UPDATE sync_changes SET changed_at = 1060000");
  auto own_star = item("g1", "starred_at", 5);
  own_star.hlc = "000000001600000-000003-me";
  apply({own_star});
  EXPECT_EQ(scalar("SELECT starred_at IS NULL FROM items"), 1);
  EXPECT_EQ(scalar("SELECT count(*) FROM sync_changes"), 1);

  // A change stamped after anything the clock has seen is newer, and wins.
  auto ahead = item("g1", "starred_at", 9);
  ahead.hlc = "000000001600000-000006-other";
  apply({ahead});
  EXPECT_EQ(scalar("SELECT starred_at FROM items"), 9);
  EXPECT_EQ(scalar("SELECT count(*) FROM sync_changes"), 0);
}

// Remote addresses pass the rules of a typed one: http and https only, kept in normal form.
TEST_F(Apply, RemoteFeedAddressesFollowTheRulesOfATypedOne) {
  for (const std::string hostile : {"javascript:alert(1)", "file:///etc/passwd", "data:text/html,<b>x</b>",
                                    "ftp://files.example/feed", "not a url"}) {
    auto refused = apply({change("feed", hostile, "deleted", false), change("feed", hostile, "custom_title", "x"),
                          change("item", hostile + "\ng", "read_at", 1)});
    ASSERT_EQ(refused.size(), 3u) << hostile;
    for (const auto& r : refused) EXPECT_EQ(r.reason, "not a web address") << hostile;
  }
  EXPECT_EQ(scalar("SELECT count(*) FROM feeds"), 1);
  EXPECT_EQ(scalar("SELECT count(*) FROM sync_pending"), 0);

  // Later changes under the key in normal form, or in another form of it, find the feed.
  EXPECT_TRUE(apply({change("feed", "HTTPS://B.Example:443/a/../feed", "deleted", false)}).empty());
  EXPECT_EQ(text("SELECT url FROM feeds WHERE id <> 1"), "https://b.example/feed");
  apply({change("feed", "https://b.example/feed", "custom_title", "Mine"),
         change("feed", "https://B.EXAMPLE/feed", "position", 3)});
  EXPECT_EQ(text("SELECT custom_title || '|' || position FROM feeds WHERE id <> 1"), "Mine|3");
  EXPECT_EQ(scalar("SELECT count(*) FROM sync_pending"), 0);
}

// Parked changes wait for targets that may never come: past a number or an age they go, the
// oldest first, and the caller is told how many.
TEST_F(Apply, ParkedChangesAreBoundedInNumberAndAge) {
  apply({item("old", "read_at", 1), item("new", "read_at", 2)});
  exec("UPDATE sync_pending SET parked_at = parked_at - 31 * 86400 WHERE key LIKE '%old'");
  auto out = must(db.apply_remote_changes({}, 0, store_test::at(0)));
  EXPECT_EQ(out.expired, 1u);
  EXPECT_EQ(text("SELECT key FROM sync_pending"), kFeed + "\nnew");

  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
       std::to_string(db::sync::MAX_PARKED) +
       ") INSERT INTO sync_pending (entity, key, field, value, parked_at) SELECT 'item', 'k' || i, 'read_at', "
       "'1', CAST(strftime('%s','now') AS INTEGER) - 1000 - i FROM n");
  out = must(db.apply_remote_changes({}, 0, store_test::at(0)));
  EXPECT_EQ(out.expired, 1u);
  EXPECT_EQ(scalar("SELECT count(*) FROM sync_pending"), db::sync::MAX_PARKED);
  EXPECT_EQ(scalar("SELECT count(*) FROM sync_pending WHERE key = 'k" + std::to_string(db::sync::MAX_PARKED) + "'"),
            0)
      << "the oldest went";
  EXPECT_EQ(scalar("SELECT count(*) FROM sync_pending WHERE key LIKE '%new'"), 1);
}
