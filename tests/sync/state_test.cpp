// Turning sync on records a snapshot; signing in again does not; the stored clock and position.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/sync.h"
#include "store/library.h"

namespace {

using store_test::must;

// Adds to the library fixture a readable form of the outgoing change log, which each test compares
// line by line or only counts.
class State : public store_test::Library {
 protected:
  // Turns up to 100 pending changes into "entity key field value" lines; the value is printed with
  // dump(), so strings come out quoted and an absent value as null.
  std::vector<std::string> log() {
    std::vector<std::string> out;
    for (const auto& c : must(db.pending_changes(100)))
      out.push_back(c.entity + " " + c.key + " " + c.field + " " + c.value.dump());
    return out;
  }
};

}  // namespace

TEST_F(State, SnapshotWhenTurnedOn) {
  // Turning sync on and then off for an empty library means the later enable_sync starts from off,
  // with rows now present.
  must(db.enable_sync());
  EXPECT_TRUE(must(db.sync_enabled()));
  EXPECT_TRUE(log().empty()) << "an empty library records nothing";
  must(db.disable_sync());

  // Tech and feed a are where the reader put them; News and feed b where they came.
  store_test::exec(db, "INSERT INTO folders (id, slug, name, position, uid, position_chosen) VALUES "
                       "(1, 'n', 'News', 0, 'u1', 0), (2, 't', 'Tech', 1, 'u2', 1)");
  // Feed a sits in Tech with a custom title, an unwanted filter and a chosen position; feed b has
  // no folder and none of these set.
  store_test::exec(db, "INSERT INTO feeds (id, slug, folder_id, position, url, title, custom_title, filter_unwanted, "
                       "next_fetch_at, position_chosen) VALUES (1, 'a', 2, 0, 'https://a.example/', 'A', 'Mine', "
                       "'ads', 0, 1), (2, 'b', NULL, 0, 'https://b.example/', 'B', NULL, NULL, 0, 0)");
  // Item x is read and starred and y is hidden, giving the last three log lines; z has nothing set
  // and adds no line.
  store_test::exec(db, "INSERT INTO items (feed_id, slug, guid, published_at, fetched_at, read_at, starred_at, "
                       "hidden_at) VALUES (1, 'x', 'gx', 0, 0, 10, 20, NULL), (1, 'y', 'gy', 0, 0, NULL, NULL, 30), "
                       "(2, 'z', 'gz', 0, 0, NULL, NULL, NULL)");
  must(db.enable_sync());
  // What was never set here comes first, at the lowest time; then every value set, at one time.
  EXPECT_THAT(log(), ::testing::ElementsAre(
                         "folder u1 position 0", "feed https://b.example/ folder null",
                         "feed https://b.example/ position 0", "feed https://b.example/ custom_title null",
                         "feed https://a.example/ filter_wanted null", "feed https://b.example/ filter_wanted null",
                         "feed https://b.example/ filter_unwanted null", "folder u1 name \"News\"",
                         "folder u2 name \"Tech\"", "folder u2 position 1", "folder u1 deleted false",
                         "folder u2 deleted false", "feed https://a.example/ folder \"u2\"",
                         "feed https://a.example/ position 0", "feed https://a.example/ custom_title \"Mine\"",
                         "feed https://a.example/ filter_unwanted \"ads\"", "feed https://a.example/ deleted false",
                         "feed https://b.example/ deleted false", "item https://a.example/\ngx read_at 10",
                         "item https://a.example/\ngx starred_at 20", "item https://a.example/\ngy hidden_at 30"));
  // These seven are the first seven lines above: u1's unchosen position, b's folder, position,
  // title and both filters, and a's filter_wanted.
  EXPECT_EQ(store_test::scalar(db, "SELECT count(*) FROM sync_changes WHERE changed_at = 0"), 7);
  // For each entity, the set values share one changed_at, so the largest count of distinct times
  // in any entity is 1.
  EXPECT_EQ(store_test::scalar(db, "SELECT max(n) FROM (SELECT count(DISTINCT changed_at) AS n FROM sync_changes "
                                   "WHERE changed_at > 0 GROUP BY entity)"),
            1)
      << "one time a statement";

  must(db.enable_sync());  // on already: nothing more
  // 21 is the number of snapshot lines listed above.
  EXPECT_EQ(log().size(), 21u);
}

TEST_F(State, SignInTwiceAndOut) {
  // One folder, with no uid given; the checks below show that signing in records a snapshot of
  // three entries for it.
  store_test::exec(db, "INSERT INTO folders (slug, name, position) VALUES ('n', 'News', 0)");
  // Signing in keeps the URL, email and token and gives this library a device id, which `first`
  // holds.
  must(db.sign_in_sync("https://s.example/", "a@example.com", "tok-1"));
  auto first = must(db.sync_account());
  ASSERT_TRUE(first);
  // The clock stamp reads fifteen digits, six digits and then a device; it is kept only when the
  // second argument is the signed-in device.
  must(db.set_sync_clock("000000000000009-000000-" + first->device, "another0device00"));
  EXPECT_FALSE(must(db.sync_clock())) << "only the signed-in device's pass stores its clock";
  must(db.set_sync_clock("000000000000009-000000-" + first->device, first->device));
  EXPECT_TRUE(must(db.sync_clock()));
  // A second sign-in replaces the token, makes a new 16-character device and drops the stored
  // clock, but records no second snapshot.
  must(db.sign_in_sync("https://s.example/", "a@example.com", "tok-2"));
  auto second = must(db.sync_account());
  ASSERT_TRUE(second);
  EXPECT_NE(first->device, second->device);
  EXPECT_EQ(second->device.size(), 16u);
  EXPECT_EQ(second->token, "tok-2");
  EXPECT_EQ(second->api_url, "https://s.example/");
  EXPECT_FALSE(must(db.sync_clock()));
  EXPECT_EQ(log().size(), 3u) << "one snapshot";

  // Sets the pull position directly, so that sign-out can be seen to reset it to 0.
  store_test::exec(db, "UPDATE sync_state SET pulled_seq = 12");
  EXPECT_EQ(must(db.pulled_seq()), 12);
  // Takes all three pending changes. delete_pushed up to ids[1].id removes the first two and
  // leaves one.
  auto ids = must(db.pending_changes(3));
  // What was sent keeps its stamp for its field; a stamp here further ahead stays.
  const std::vector<db::sync::Sent> sent = {{ids[0].entity, ids[0].key, ids[0].field, "000000000000005-000000-d"},
                                            {ids[1].entity, ids[1].key, ids[1].field, "000000000000006-000000-d"}};
  // Gives ids[1]'s field a stamp already ahead of the 6 sent for it, so the sent stamp must not
  // replace it.
  store_test::exec(db, "INSERT INTO sync_stamps VALUES ('" + ids[1].entity + "', '" + ids[1].key + "', '" +
                           ids[1].field + "', '999999999999999-000000-x')");
  must(db.delete_pushed(ids[1].id, sent));
  EXPECT_EQ(log().size(), 1u);
  // Ordered by hlc, ids[0] has the stamp 5 it was sent with and ids[1] keeps its 999…; the third
  // change, never sent, has no stamp.
  EXPECT_EQ(store_test::text(db, "SELECT group_concat(field || '=' || hlc, '; ') FROM "
                                 "(SELECT * FROM sync_stamps ORDER BY hlc)"),
            ids[0].field + "=000000000000005-000000-d; " + ids[1].field + "=999999999999999-000000-x");

  // Sign-out clears the account, the pull position, the pending log and every stamp.
  must(db.sign_out_sync());
  EXPECT_FALSE(must(db.sync_account()));
  EXPECT_EQ(must(db.pulled_seq()), 0);
  EXPECT_TRUE(log().empty());
  EXPECT_EQ(store_test::scalar(db, "SELECT count(*) FROM sync_stamps"), 0) << "pulling starts again from 0";
}
