// Two libraries signed in to one account converge through the fake service, in both
// directions: folders, subscriptions, read and starred marks, deletes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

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
           text(db, "SELECT f.url, ifnull(d.uid, '-'), f.position, ifnull(f.custom_title, '-') FROM feeds f "
                    "LEFT JOIN folders d ON d.id = f.folder_id ORDER BY f.url") +
           " / " +
           text(db, "SELECT f.url, i.guid, ifnull(i.read_at, '-'), ifnull(i.starred_at, '-') FROM items i "
                    "JOIN feeds f ON f.id = i.feed_id ORDER BY f.url, i.guid");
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
