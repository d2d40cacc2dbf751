// Two libraries signed in to one account converge through the fake service, in both
// directions: folders, subscriptions, read and starred marks, deletes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <functional>
#include <thread>

#include "opml.h"
#include "sync/clock.h"
#include "sync/pass.h"
#include "sync_fixture.h"

namespace {

namespace cloud = larkspindle::sync;
using store_test::address;
using store_test::article;
using store_test::at;
using store_test::document;
using sync_test::must;

class Converge : public sync_test::SyncTest {
 protected:
  void pass(const db::Db& db) {
    auto r = run(cloud::sync_once(pool, db, client()));
    ASSERT_TRUE(r) << r.error().message();
  }
  static std::string text(const db::Db& db, const std::string& sql) {
    auto r = db.with_conn([&](db::Connection& c) -> core::Result<std::string, db::DbError> {
      auto st = c.prepare(sql);
      if (!st) return core::unexpected(st.error());
      std::string out;
      for (;;) {
        auto row = st->step();
        if (!row) return core::unexpected(row.error());
        if (!*row) break;
        if (!out.empty()) out += "; ";
        for (int i = 0; i < st->column_count(); ++i)
          out += (i ? "|" : "") + (st->column_is_null(i) ? std::string("-") : st->column_text(i));
      }
      return out;
    });
    EXPECT_TRUE(r) << sql;
    return r ? *r : "";
  }
  // What both devices must agree on.
  static std::string library_of(const db::Db& db) {
    return text(db, "SELECT d.name, d.position, d.uid FROM folders d ORDER BY d.name") + " / " +
           text(db, "SELECT f.url, ifnull(d.uid, '-'), f.position, ifnull(f.custom_title, '-'), "
                    "ifnull(f.filter_wanted, '-'), ifnull(f.filter_unwanted, '-') FROM feeds f "
                    "LEFT JOIN folders d ON d.id = f.folder_id ORDER BY f.url") +
           " / " +
           text(db, "SELECT f.url, i.guid, ifnull(i.read_at, '-'), ifnull(i.starred_at, '-'), "
                    "ifnull(i.hidden_at, '-') FROM items i JOIN feeds f ON f.id = i.feed_id ORDER BY f.url, i.guid");
  }
  // Every library holds what the first holds, and none has anything left to send or parked.
  static void expect_settled(std::initializer_list<const db::Db*> dbs) {
    const std::string first = library_of(**dbs.begin());
    for (const db::Db* d : dbs) {
      EXPECT_EQ(library_of(*d), first);
      EXPECT_EQ(text(*d, "SELECT entity, key, field FROM sync_changes"), "") << "waiting to be sent";
      EXPECT_EQ(text(*d, "SELECT entity, key, field FROM sync_pending"), "") << "parked";
    }
  }
  static constexpr const char* kNews = "https://news.example/feed.xml";
  // A with the news feed and its articles, then B, both signed in.
  std::pair<db::Db, db::Db> two_reading_news() {
    auto a = library("a.db");
    must(a.insert_feed(model::NewFeed{std::nullopt, address(kNews), "News", std::nullopt}, at(100)));
    fetch(a, kNews);
    must(a.sign_in_sync(fake.url(), "reader@example.com", fake.session("reader@example.com")));
    return {a, signed_in("b.db")};
  }
  // The poller storing the feed's articles.
  static void fetch(const db::Db& db, const std::string& url) {
    auto id = store_test::scalar(db, "SELECT id FROM feeds WHERE url = '" + url + "'");
    const auto doc = document({article("g1", "One", 10), article("g2", "Two", 20)});
    model::FetchRecord record{model::FetchRecord::Fetched{{}, doc}};
    must(db.record_fetch(model::FeedId{id}, record, at(5000), at(5600)));
  }
};

}  // namespace

TEST_F(Converge, BothWays) {
  const std::string feed = "https://news.example/feed.xml";
  const std::string other = "https://blog.example/atom.xml";
  auto a = library("a.db");
  auto news = must(a.create_folder("News"));
  must(a.insert_feed(model::NewFeed{news.id, address(feed), "News feed", std::nullopt}, at(100)));
  must(a.insert_feed(model::NewFeed{std::nullopt, address(other), "Blog", std::nullopt}, at(100)));
  fetch(a, feed);
  auto g1 = model::ItemId{store_test::scalar(a, "SELECT id FROM items WHERE guid = 'g1'")};
  must(a.set_read(g1, true));
  must(a.set_starred(g1, true));
  must(a.sign_in_sync(fake.url(), "reader@example.com", fake.session("reader@example.com")));
  auto b = signed_in("b.db");

  pass(a);
  pass(b);
  fetch(b, feed);  // the articles arrive with their marks
  EXPECT_EQ(library_of(b), library_of(a));
  EXPECT_EQ(text(b, "SELECT slug FROM folders"), "news");

  // Now the other way: rename and move on B, unstar, read another, unsubscribe one.
  auto b_news = must(b.folder_id("news"));
  must(b.rename_folder(b_news, "World"));
  must(b.create_folder("Later"));
  must(b.move_folder(b_news, 1));
  auto b_other = must(b.feed_id(text(b, "SELECT slug FROM feeds WHERE url = '" + other + "'")));
  must(b.move_feed(b_other, b_news, 0));
  must(b.set_custom_title(b_other, std::string("Mine")));
  auto b_g1 = model::ItemId{store_test::scalar(b, "SELECT id FROM items WHERE guid = 'g1'")};
  auto b_g2 = model::ItemId{store_test::scalar(b, "SELECT id FROM items WHERE guid = 'g2'")};
  must(b.set_starred(b_g1, false));
  must(b.set_read(b_g2, true));
  pass(b);
  pass(a);
  EXPECT_EQ(library_of(a), library_of(b));
  EXPECT_EQ(text(a, "SELECT name FROM folders ORDER BY position"), "Later; World");

  // Deletes travel too; the device's own changes that come back change nothing.
  auto a_world = must(a.folder_id("world"));
  must(a.delete_folder(a_world));
  must(a.unsubscribe(model::FeedId{store_test::scalar(a, "SELECT id FROM feeds WHERE url = '" + feed + "'")}));
  pass(a);
  pass(b);
  pass(a);
  EXPECT_EQ(library_of(b), library_of(a));
  EXPECT_EQ(text(b, "SELECT url, ifnull(folder_id, '-') FROM feeds"), other + "|-");
  EXPECT_EQ(store_test::scalar(a, "SELECT count(*) FROM sync_changes") +
                store_test::scalar(b, "SELECT count(*) FROM sync_changes"),
            0);
}

namespace {

// Conflicting changes made on two devices before either has seen the other's. A's change is
// made first and B's a little later, so where both set one field, B's is the newer.
struct Conflict {
  const char* name;
  std::function<void(const db::Db&)> on_a, on_b;
  std::string outline;  // what both end with: folders by name with their feeds, then the rest
};

const std::string kTech = "55555555555555555555555555555555";
const std::string kMisc = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
std::string feed_url(int n) { return "https://f" + std::to_string(n) + ".example/feed"; }

model::FolderId folder(const db::Db& db, const std::string& uid) {
  return model::FolderId{store_test::scalar(db, "SELECT id FROM folders WHERE uid = '" + uid + "'")};
}
model::FeedId feed(const db::Db& db, int n) {
  return model::FeedId{store_test::scalar(db, "SELECT id FROM feeds WHERE url = '" + feed_url(n) + "'")};
}
// A folder made on this device under a uid the test chooses, so that the order of uids is known.
void create(const db::Db& db, const std::string& name, const std::string& uid) {
  store_test::exec(db, "INSERT INTO folders (slug, name, position, uid) VALUES (lower('" + name + "'), '" + name +
                           "', (SELECT ifnull(max(position) + 1, 0) FROM folders), '" + uid + "')");
}

const Conflict kConflicts[] = {
    {"RenameAndCreateOneNameNewUidSmaller",
     [](const db::Db& a) { must(a.rename_folder(folder(a, kTech), "Same")); },
     [](const db::Db& b) {
       create(b, "Same", "00000000000000000000000000000000");
       must(b.move_feed(feed(b, 3), folder(b, "00000000000000000000000000000000"), 0));
     },
     "Misc[f2]; Same[f1 f3] -[]"},
    {"RenameAndCreateOneNameNewUidGreater",
     [](const db::Db& a) { must(a.rename_folder(folder(a, kTech), "Same")); },
     [](const db::Db& b) {
       create(b, "Same", "ffffffffffffffffffffffffffffffff");
       must(b.move_feed(feed(b, 3), folder(b, "ffffffffffffffffffffffffffffffff"), 0));
     },
     "Misc[f2]; Same[f1 f3] -[]"},
    {"RenameAndRename",
     [](const db::Db& a) { must(a.rename_folder(folder(a, kTech), "Alpha")); },
     [](const db::Db& b) { must(b.rename_folder(folder(b, kTech), "Beta")); }, "Beta[f1]; Misc[f2] -[f3]"},
    {"RenameTwoFoldersToOneName",
     [](const db::Db& a) { must(a.rename_folder(folder(a, kTech), "Same")); },
     [](const db::Db& b) { must(b.rename_folder(folder(b, kMisc), "Same")); }, "Same[f1 f2] -[f3]"},
    {"DeleteAndMoveInto", [](const db::Db& a) { must(a.delete_folder(folder(a, kMisc))); },
     [](const db::Db& b) { must(b.move_feed(feed(b, 3), folder(b, kMisc), 0)); }, "Tech[f1] -[f2 f3]"},
    {"DeleteAndRename", [](const db::Db& a) { must(a.delete_folder(folder(a, kMisc))); },
     [](const db::Db& b) { must(b.rename_folder(folder(b, kMisc), "Kept")); }, "Tech[f1] -[f2 f3]"},
    {"MoveAndMove", [](const db::Db& a) { must(a.move_feed(feed(a, 3), folder(a, kTech), 0)); },
     [](const db::Db& b) { must(b.move_feed(feed(b, 3), folder(b, kMisc), 0)); }, "Misc[f2 f3]; Tech[f1] -[]"},
};

class ConflictPairs : public Converge, public ::testing::WithParamInterface<std::tuple<std::size_t, bool>> {
 protected:
  static std::string outline(const db::Db& db) {
    return text(db,
                "SELECT d.name || '[' || ifnull((SELECT group_concat(s, ' ') FROM (SELECT substr(f.url, 9, 2) AS s "
                "FROM feeds f WHERE f.folder_id = d.id ORDER BY f.url)), '') || ']' FROM folders d ORDER BY d.name") +
           " -[" + text(db, "SELECT ifnull(group_concat(substr(url, 9, 2), ' '), '') FROM (SELECT url FROM feeds "
                            "WHERE folder_id IS NULL ORDER BY url)") +
           "]";
  }
};

}  // namespace

// Both devices end with the same folders (uids, names, positions) and the same feeds in each,
// whichever pushes and pulls first, and nothing waits for ever.
TEST_P(ConflictPairs, Converge) {
  const auto& [which, a_first] = GetParam();
  const Conflict& conflict = kConflicts[which];
  auto a = library("a.db");
  store_test::exec(a, "INSERT INTO folders (slug, name, position, uid) VALUES ('tech', 'Tech', 0, '" + kTech +
                          "'), ('misc', 'Misc', 1, '" + kMisc + "')");
  must(a.insert_feed(model::NewFeed{folder(a, kTech), address(feed_url(1)), "F1", std::nullopt}, at(100)));
  must(a.insert_feed(model::NewFeed{folder(a, kMisc), address(feed_url(2)), "F2", std::nullopt}, at(100)));
  must(a.insert_feed(model::NewFeed{std::nullopt, address(feed_url(3)), "F3", std::nullopt}, at(100)));
  must(a.sign_in_sync(fake.url(), "reader@example.com", fake.session("reader@example.com")));
  auto b = signed_in("b.db");
  pass(a);
  pass(b);
  pass(a);
  ASSERT_EQ(library_of(b), library_of(a));

  conflict.on_a(a);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  conflict.on_b(b);
  const db::Db& first = a_first ? a : b;
  const db::Db& second = a_first ? b : a;
  for (int round = 0; round < 4; ++round) {
    pass(first);
    pass(second);
  }
  EXPECT_EQ(library_of(a), library_of(b));
  EXPECT_EQ(outline(a), conflict.outline);
  EXPECT_EQ(outline(b), conflict.outline);
  for (const db::Db* d : {&a, &b}) {
    EXPECT_EQ(store_test::scalar(*d, "SELECT count(*) FROM sync_changes"), 0);
    EXPECT_EQ(text(*d, "SELECT entity, key, field FROM sync_pending"), "") << "waiting for ever";
  }
}

INSTANTIATE_TEST_SUITE_P(BothOrders, ConflictPairs,
                         ::testing::Combine(::testing::Range<std::size_t>(0, std::size(kConflicts)),
                                            ::testing::Bool()),
                         [](const auto& param_info) {
                           return std::string(kConflicts[std::get<0>(param_info.param)].name) +
                                  (std::get<1>(param_info.param) ? "_AFirst" : "_BFirst");
                         });

TEST_F(Converge, OnePassReceivesEverythingTheServiceHolds) {
  // Six changes a feed: more than twenty full pages.
  auto a = signed_in("a.db");
  store_test::exec(a,
                   "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1700) "
                   "INSERT INTO feeds (slug, position, url, title, next_fetch_at) "
                   "SELECT 'f' || i, i, 'https://f' || i || '.example/feed', 'F', 0 FROM n");
  pass(a);
  ASSERT_GT(fake.changes("reader@example.com").size(), 10'000u);
  auto b = signed_in("b.db");
  auto r = run(cloud::sync_once(pool, b, client()));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->pulled, fake.changes("reader@example.com").size());
  EXPECT_FALSE(r->more);
  expect_settled({&a, &b});
}

// A reader's laptop has titled and filtered a feed; a phone and then a tablet start from the laptop's
// exported subscriptions and sign in. What the newcomers never set takes nothing from the
// laptop.
TEST_F(Converge, SigningInMoreDevicesKeepsWhatTheFirstSet) {
  const std::string alpha = "https://alpha.example/feed";
  const std::string beta = "https://beta.example/feed";
  auto laptop = signed_in("laptop.db");
  auto id = must(laptop.insert_feed(model::NewFeed{std::nullopt, address(alpha), "Alpha", std::nullopt}, at(100))).id;
  must(laptop.insert_feed(model::NewFeed{std::nullopt, address(beta), "Beta", std::nullopt}, at(100)));
  must(laptop.set_custom_title(id, std::string("My Alpha")));
  must(laptop.set_filters(id, filter::Filters{"robots", "ads"}));
  fetch(laptop, alpha);
  must(laptop.set_starred(model::ItemId{store_test::scalar(laptop, "SELECT id FROM items WHERE guid = 'g1'")}, true));
  pass(laptop);

  const std::string exported = opml::render(must(laptop.sidebar()));
  auto join = [&](const std::string& name) {
    auto d = library(name);
    must(opml::import(d, *opml::parse(exported), at(200)));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // signed in later than the laptop
    must(d.sign_in_sync(fake.url(), "reader@example.com", fake.session("reader@example.com")));
    pass(d);
    fetch(d, alpha);
    return d;
  };
  auto phone = join("phone.db");
  auto tablet = join("tablet.db");
  for (int round = 0; round < 2; ++round)
    for (const db::Db* d : {&laptop, &phone, &tablet}) pass(*d);
  expect_settled({&laptop, &phone, &tablet});
  EXPECT_EQ(text(tablet, "SELECT ifnull(d.name, '-'), f.custom_title, f.filter_wanted, f.filter_unwanted FROM feeds f "
                         "LEFT JOIN folders d ON d.id = f.folder_id WHERE f.url = '" + alpha + "'"),
            "-|My Alpha|robots|ads");
  EXPECT_EQ(text(phone, "SELECT guid FROM items WHERE starred_at IS NOT NULL"), "g1");
}

// A feed unsubscribed on one device while another stars in it, then subscribed again: both
// end with every star, the device that made them too.
TEST_F(Converge, MarksOutliveAnUnsubscribeAndASubscribeAgain) {
  const std::string feed = kNews;
  auto both = two_reading_news();
  db::Db& a = both.first;
  db::Db& b = both.second;
  pass(a);
  pass(b);
  fetch(b, feed);
  auto item = [](const db::Db& d, const char* guid) {
    return model::ItemId{store_test::scalar(d, std::string("SELECT id FROM items WHERE guid = '") + guid + "'")};
  };
  must(b.set_starred(item(b, "g2"), true));
  must(b.set_read(item(b, "g2"), true));
  pass(b);
  pass(a);

  must(a.unsubscribe(model::FeedId{store_test::scalar(a, "SELECT id FROM feeds")}));
  must(b.set_starred(item(b, "g1"), true));
  pass(a);
  pass(b);
  pass(a);
  EXPECT_EQ(store_test::scalar(b, "SELECT count(*) FROM feeds"), 0);

  must(a.insert_feed(model::NewFeed{std::nullopt, address(feed), "News", std::nullopt}, at(300)));
  pass(a);
  pass(b);
  fetch(a, feed);
  fetch(b, feed);
  pass(a);
  pass(b);
  expect_settled({&a, &b});
  EXPECT_EQ(text(b, "SELECT guid FROM items WHERE starred_at IS NOT NULL ORDER BY guid"), "g1; g2");
  EXPECT_EQ(text(b, "SELECT guid FROM items WHERE read_at IS NOT NULL"), "g2");
}

// B's clock is ten minutes slow, for its recorded changes and its passes alike. It still wins
// with a change made after A's, and says that its clock is behind.
TEST_F(Converge, ADeviceWithASlowClockWinsWithItsLaterChanges) {
  static constexpr std::int64_t kSlow = 10 * 60'000;
  const std::string feed = kNews;
  auto both = two_reading_news();
  db::Db& a = both.first;
  db::Db& b = both.second;
  auto slow_pass = [&] {
    store_test::exec(b, "UPDATE sync_changes SET changed_at = changed_at - " + std::to_string(kSlow));
    auto r = run(cloud::sync_once(pool, b, client(), [] { return cloud::wall_ms() - kSlow; }));
    ASSERT_TRUE(r) << r.error().message();
  };
  pass(a);
  slow_pass();
  fetch(b, feed);
  const std::string g1 = "SELECT id FROM items WHERE guid = 'g1'";

  must(a.set_starred(model::ItemId{store_test::scalar(a, g1)}, true));
  pass(a);
  slow_pass();
  ASSERT_EQ(text(b, "SELECT count(*) FROM items WHERE starred_at IS NOT NULL"), "1");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  must(b.set_starred(model::ItemId{store_test::scalar(b, g1)}, false));
  slow_pass();
  pass(a);
  slow_pass();
  expect_settled({&a, &b});
  EXPECT_EQ(text(a, "SELECT count(*) FROM items WHERE starred_at IS NOT NULL"), "0");

  const auto behind = must(b.sync_outcome()).clock_behind_ms;
  ASSERT_TRUE(behind);
  EXPECT_EQ(cloud::clock_behind_text(*behind), "This device's clock is 10 minutes behind");
  EXPECT_FALSE(must(a.sync_outcome()).clock_behind_ms);
}

namespace {

// Three devices that each made a folder "Work" with the same feeds in it before their first
// sync, under uids in every order, so that each device in turn holds the folder that the
// others merge into.
class ThreeWorkFolders : public Converge, public ::testing::WithParamInterface<std::array<int, 3>> {};

const std::array<std::string, 3> kWorkUids = {"11111111111111111111111111111111", "88888888888888888888888888888888",
                                              "eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee"};

}  // namespace

TEST_P(ThreeWorkFolders, EndWithTheFeedsInOneFolder) {
  const auto order = GetParam();
  std::vector<db::Db> devices;
  for (int n = 0; n < 3; ++n) {
    auto d = library("d" + std::to_string(n) + ".db");
    const std::string& uid = kWorkUids[static_cast<std::size_t>(order[static_cast<std::size_t>(n)])];
    create(d, "Work", uid);
    for (int f = 1; f <= 2; ++f)
      must(d.insert_feed(model::NewFeed{folder(d, uid), address(feed_url(f)), "F", std::nullopt}, at(100)));
    must(d.insert_feed(model::NewFeed{std::nullopt, address(feed_url(3)), "F3", std::nullopt}, at(100)));
    devices.push_back(std::move(d));
  }
  const db::Db& laptop = devices[0];
  fetch(laptop, feed_url(1));
  must(laptop.set_starred(model::ItemId{store_test::scalar(laptop, "SELECT id FROM items WHERE guid = 'g1'")}, true));
  must(laptop.set_read(model::ItemId{store_test::scalar(laptop, "SELECT id FROM items WHERE guid = 'g2'")}, true));
  must(laptop.set_custom_title(feed(laptop, 2), std::string("Mine")));
  must(laptop.set_filters(feed(laptop, 2), filter::Filters{"robots", "ads"}));
  for (auto& d : devices) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    must(d.sign_in_sync(fake.url(), "reader@example.com", fake.session("reader@example.com")));
    pass(d);
  }
  // The merges of one device reach the others in another order than they were made.
  for (int n : {1, 2, 0, 2, 1, 0, 2, 1, 0}) pass(devices[static_cast<std::size_t>(n)]);
  for (int round = 0; round < 3; ++round)
    for (auto& d : devices) pass(d);
  for (std::size_t n = 1; n < 3; ++n) fetch(devices[n], feed_url(1));
  expect_settled({&devices[0], &devices[1], &devices[2]});
  for (auto& d : devices) {
    EXPECT_EQ(text(d, "SELECT f.url, ifnull(d.name, '-') FROM feeds f LEFT JOIN folders d ON d.id = f.folder_id "
                      "ORDER BY f.url"),
              feed_url(1) + "|Work; " + feed_url(2) + "|Work; " + feed_url(3) + "|-");
    EXPECT_EQ(text(d, "SELECT guid FROM items WHERE starred_at IS NOT NULL"), "g1");
    EXPECT_EQ(text(d, "SELECT guid FROM items WHERE read_at IS NOT NULL"), "g2");
    EXPECT_EQ(text(d, "SELECT custom_title, filter_wanted, filter_unwanted FROM feeds WHERE custom_title IS NOT NULL"),
              "Mine|robots|ads");
  }
}

INSTANTIATE_TEST_SUITE_P(EveryUidOrder, ThreeWorkFolders,
                         ::testing::Values(std::array<int, 3>{0, 1, 2}, std::array<int, 3>{0, 2, 1},
                                           std::array<int, 3>{1, 0, 2}, std::array<int, 3>{1, 2, 0},
                                           std::array<int, 3>{2, 0, 1}, std::array<int, 3>{2, 1, 0}),
                         [](const auto& param_info) {
                           std::string name = "Uids";
                           for (int i : param_info.param) name += std::to_string(i);
                           return name;
                         });

// The laptop's reader put the feeds and folders in an order of their own; a phone that
// subscribed to the same in the order they came signs in later. Its order was never chosen, so
// it takes the laptop's.
TEST_F(Converge, AChosenOrderOutlivesANewDevicesOrderThatNobodyChose) {
  // The laptop's Work has the smaller uid: the phone's goes into it. Both have had Zed since
  // an earlier sync.
  auto uid = [](char folder_digit, char device_digit) { return std::string(31, folder_digit) + device_digit; };
  const std::string zed(32, '2');
  auto subscribe_all = [&](const db::Db& d, char device_digit) {
    create(d, "Work", uid('1', device_digit));
    create(d, "Zed", zed);
    for (int f = 1; f <= 3; ++f)
      must(d.insert_feed(model::NewFeed{std::nullopt, address(feed_url(f)), "F", std::nullopt}, at(100)));
    for (int f = 4; f <= 6; ++f)
      must(d.insert_feed(model::NewFeed{folder(d, uid('1', device_digit)), address(feed_url(f)), "F", std::nullopt},
                         at(100)));
  };
  auto laptop = library("laptop.db");
  subscribe_all(laptop, '1');
  must(laptop.move_feed(feed(laptop, 3), std::nullopt, 0));
  must(laptop.move_feed(feed(laptop, 6), folder(laptop, uid('1', '1')), 0));
  must(laptop.move_folder(folder(laptop, zed), 0));
  must(laptop.sign_in_sync(fake.url(), "reader@example.com", fake.session("reader@example.com")));
  pass(laptop);

  auto phone = library("phone.db");
  subscribe_all(phone, '2');
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  must(phone.sign_in_sync(fake.url(), "reader@example.com", fake.session("reader@example.com")));
  for (int round = 0; round < 3; ++round)
    for (const db::Db* d : {&phone, &laptop}) pass(*d);
  expect_settled({&laptop, &phone});
  const std::string order =
      "SELECT group_concat(name, ' ') FROM (SELECT d.name || ':' || ifnull((SELECT group_concat(s, ',') FROM "
      "(SELECT substr(f.url, 9, 2) AS s FROM feeds f WHERE f.folder_id = d.id ORDER BY f.position, f.url)), '') AS name "
      "FROM folders d ORDER BY d.position, d.name) UNION ALL SELECT group_concat(s, ',') FROM (SELECT substr(url, 9, 2) "
      "AS s FROM feeds WHERE folder_id IS NULL ORDER BY position, url)";
  for (const db::Db* d : {&laptop, &phone}) EXPECT_EQ(text(*d, order), "Zed: Work:f6,f4,f5; f3,f1,f2");
}
