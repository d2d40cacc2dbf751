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

RemoteChange change(std::string entity, std::string key, std::string field, json value,
                    std::string hlc = "000000000000000-000000-remote") {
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
    return must(db.apply_remote_changes(changes, reached, store_test::at(777)));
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

  // A tie goes to the remote change, which drops the local rows for its field.
  auto tie = item("g1", "read_at", nullptr);
  tie.hlc = "000000000002000-000009-r";
  apply({tie});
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

  exec("INSERT INTO folders (slug, name, position) VALUES ('tech', 'Tech', 1)");
  apply({change("folder", uid, "name", "Tech"), change("folder", uid, "name", 5), change("folder", uid, "colour", 1),
         change("folder", uid, "deleted", false)});
  EXPECT_EQ(text("SELECT name FROM folders WHERE uid = '" + uid + "'"), "News") << "a clashing rename is dropped";
  apply({change("folder", uid, "name", "World"), change("folder", uid, "position", 2)});
  EXPECT_EQ(text("SELECT slug || '|' || position FROM folders WHERE uid = '" + uid + "'"), "world|2");
  EXPECT_EQ(scalar("SELECT position FROM folders WHERE slug = 'tech'"), 1) << "only that folder moves";

  // A remote folder whose name a local one holds: the local one takes the uid and keeps its place.
  const std::string other = "fedcba9876543210fedcba9876543210";
  apply({change("folder", other, "name", "Tech"), change("folder", other, "position", 9),
         change("folder", other, "deleted", false)});
  EXPECT_EQ(scalar("SELECT count(*) FROM folders"), 2);
  EXPECT_EQ(text("SELECT uid || '|' || position FROM folders WHERE slug = 'tech'"), other + "|1");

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
                        change("folder", "u", "position", "3"), item("g1", "read_at", 42)},
                       9);
  std::vector<std::string> fields;
  for (const auto& r : refused) {
    fields.push_back(r.entity + "." + r.field);
    EXPECT_FALSE(r.reason.empty());
  }
  EXPECT_THAT(fields, ::testing::ElementsAre("feed.position", "feed.filter_wanted", "feed.custom_title",
                                             "item.read_at", "item.starred_at", "folder.name", "folder.position"));
  EXPECT_EQ(scalar("SELECT read_at FROM items"), 42);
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
