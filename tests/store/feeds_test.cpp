/*
 * Checks how the library database stores and changes feeds, driven through the Library fixture's
 * db. The tests cover where new feeds are placed and how their slugs are chosen, subscribing
 * together with a first fetch, applying each kind of fetch outcome, lookups and due lists, and
 * changes to a feed's address, title, folder and filters. Each test calls db methods and then
 * reads the rows back with plain SQL through scalar and text. Successful results are unwrapped
 * with must, and failures are compared by error kind through kind_of.
 */
#include <gtest/gtest.h>

#include "db/feeds.h"
#include "library.h"

namespace {

using store_test::address;
using store_test::article;
using store_test::at;
using store_test::document;
using store_test::exec;
using store_test::Library;
using store_test::must;
using store_test::scalar;
using Kind = db::DbError::Kind;

using Feeds = Library;

// Builds the WHERE clause for one feed, for example FeedId{3} gives " WHERE id = 3".
std::string where(model::FeedId id) { return " WHERE id = " + std::to_string(id.value); }

template <class T>
Kind kind_of(const core::Result<T, db::DbError>& r) {
  // A success is recorded as a test failure here; returning Sql then also makes the caller's
  // comparison against any other kind fail.
  EXPECT_FALSE(r) << "succeeded";
  return r ? Kind::Sql : r.error().kind();
}

// ---- storing a new feed ----

TEST_F(Feeds, NewFeedsGoLastInTheirOwnFolder) {
  // Positions are counted within each folder, and separately for feeds without one: both lists
  // start at 0.
  auto folder = must(db.create_folder("Folder"));
  auto f0 = add_feed("In folder", folder.id);
  auto f1 = add_feed("Also in folder", folder.id);
  auto loose = add_feed("Loose");
  auto loose2 = add_feed("Loose too");
  EXPECT_EQ(scalar(db, "SELECT position FROM feeds" + where(f0.id)), 0);
  EXPECT_EQ(scalar(db, "SELECT position FROM feeds" + where(f1.id)), 1);
  EXPECT_EQ(scalar(db, "SELECT position FROM feeds" + where(loose.id)), 0);
  EXPECT_EQ(scalar(db, "SELECT position FROM feeds" + where(loose2.id)), 1);

  // A new feed takes the highest position plus one, not the count: with f1 at 5, the next one gets
  // 6.
  exec(db, "UPDATE feeds SET position = 5" + where(f1.id));
  auto f2 = add_feed("Third", folder.id);
  EXPECT_EQ(scalar(db, "SELECT position FROM feeds" + where(f2.id)), 6);
}

// Two libraries start with the same rows, and the same inserts run in both, one by one through
// insert_feed and each in its own transaction through one shared FeedInserter. Traced: the first
// "News" in folder 1 skips the stored "news" and gets news-2 at 6. The loose "News" skips news-4
// and gets news-5 at 3. The repeated address is refused and takes neither a slug nor a position.
// "News 3" finds news-3 taken and gets news-3-2. Empty titles become feed and feed-2.
TEST_F(Feeds, AnInserterStoresWhatInsertFeedWould) {
  // The same inserts, one by one and through one inserter, into two libraries alike.
  struct Insert {
    const char* title;
    bool in_folder;
    const char* url;
  };
  const Insert inserts[] = {
      {"News", true, "https://n1.example/"},  {"News", true, "https://n2.example/"},
      {"News", false, "https://n3.example/"}, {"Dup", true, "https://n1.example/"},
      {"", false, "https://e1.example/"},     {"News 3", false, "https://n4.example/"},
      {"News", true, "https://n5.example/"},  {"", true, "https://e2.example/"},
  };
  auto stored = [&](const db::Db& lib, bool batch) {
    // The stored slugs news and news-4, at positions 5 and 2, force new slugs to skip them and new
    // positions to continue after them.
    exec(lib, "INSERT INTO folders (id, slug, name, position) VALUES (1, 'f', 'F', 0);"
              "INSERT INTO feeds (slug, folder_id, position, url, title, next_fetch_at) VALUES "
              "('news', 1, 5, 'https://old1.example/', 'News', 0), ('news-4', NULL, 2, 'https://old2.example/', 'x', 0)");
    db::feeds::FeedInserter inserter;
    std::string out;
    for (const Insert& i : inserts) {
      model::NewFeed feed{i.in_folder ? std::optional(model::FolderId{1}) : std::nullopt, address(i.url), i.title,
                          std::nullopt};
      // In batch mode the inserter outlives each transaction, so what it learned in one insert
      // carries into the next.
      auto r = batch ? lib.transaction([&](db::Connection& c) { return inserter.insert(c, feed, at(0)); })
                     : lib.insert_feed(feed, at(0));
      out += r ? r->slug : "refused";
      out += ' ';
    }
    // Joins the slugs returned by the inserts with every stored row as slug@folder:position in id
    // order, so both the answers and the rows must match.
    return out + store_test::text(lib, "SELECT group_concat(slug || '@' || coalesce(folder_id, '-') || ':' || "
                                       "position, ' ') FROM (SELECT * FROM feeds ORDER BY id)");
  };
  // The second library lives in its own directory, so neither run can see the other's rows.
  store_test::TempDir other_dir;
  db::Db other = must(db::Db::open(other_dir.file("library.db")));
  const std::string one_by_one = stored(db, false);
  EXPECT_EQ(one_by_one,
            "news-2 news-3 news-5 refused feed news-3-2 news-6 feed-2 "
            "news@1:5 news-4@-:2 news-2@1:6 news-3@1:7 news-5@-:3 feed@-:4 news-3-2@-:5 news-6@1:8 feed-2@1:9");
  EXPECT_EQ(stored(other, true), one_by_one);
}

// Another connection takes daily-2 at position 7 between transactions. After forget the inserter
// reads the table again, so it picks daily-3 at position 8.
TEST_F(Feeds, AnInserterReadsAgainAfterForgetting) {
  db::feeds::FeedInserter inserter;
  auto insert = [&](const std::string& url) {
    return must(db.transaction([&](db::Connection& c) {
                  return inserter.insert(c, model::NewFeed{{}, address(url), "Daily", std::nullopt}, at(0));
                })).slug;
  };
  EXPECT_EQ(insert("https://a.example/"), "daily");
  // Another writer takes the next slug and position between two transactions.
  db::Db writer = must(db::Db::open(dir.file("library.db")));
  exec(writer, "INSERT INTO feeds (slug, position, url, title, next_fetch_at) "
               "VALUES ('daily-2', 7, 'https://b.example/', 'Daily', 0)");
  inserter.forget();
  EXPECT_EQ(insert("https://c.example/"), "daily-3");
  EXPECT_EQ(scalar(db, "SELECT position FROM feeds WHERE slug = 'daily-3'"), 8);
}

TEST_F(Feeds, InsertedFeedAsStored) {
  auto folder = must(db.create_folder("Folder"));
  auto feed = must(db.insert_feed(model::NewFeed{folder.id, address("https://example.com/rss"),
                                                 "Daily News", address("https://example.com/")},
                                  at(1234, 500)));
  EXPECT_EQ(feed.slug, "daily-news");
  EXPECT_EQ(feed.folder_id, folder.id);
  EXPECT_EQ(feed.url.href(), "https://example.com/rss");
  ASSERT_TRUE(feed.site_url);
  EXPECT_EQ(feed.site_url->href(), "https://example.com/");
  EXPECT_EQ(feed.title, "Daily News");
  EXPECT_EQ(feed.custom_title, std::nullopt);
  EXPECT_EQ(feed.validators, model::Validators{});
  // The fetch time at(1234, 500) is stored as whole second 1234, with the sub-second part dropped.
  EXPECT_EQ(feed.next_fetch_at, at(1234));
  EXPECT_EQ(feed.error_count, 0u);
  EXPECT_EQ(feed.last_error, std::nullopt);

  // A repeated title gets a numbered suffix, and a title with no usable characters falls back to
  // "feed".
  EXPECT_EQ(add_feed("Daily News").slug, "daily-news-2");
  EXPECT_EQ(add_feed("!!!").slug, "feed");
}

TEST_F(Feeds, InsertingAnAddressTwiceFails) {
  must(db.insert_feed(model::NewFeed{{}, address("https://example.com/rss"), "One", {}}, at(0)));
  auto again =
      db.insert_feed(model::NewFeed{{}, address("https://example.com/rss"), "Two", {}}, at(0));
  // The second insert of the same address is refused, and the first row stays the only one.
  EXPECT_EQ(kind_of(again), Kind::AlreadyExists);
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM feeds"), 1);
}

// subscribe returns the feed as it was inserted, with the given title, no validators and the fetch
// time as its next fetch. The committed row has the first fetch applied on top: the document's
// title and site, the validators, next fetch 2800, and both articles stored at fetch time 1000.
TEST_F(Feeds, SubscribeStoresTheFeedWithItsFirstFetch) {
  auto doc = document({article("a", "First", 100), article("b", "Second", 200)}, "Document title");
  doc.site_url = address("https://site.example/");
  model::Validators v{"\"etag\"", "Tue, 01 Jan 2030 00:00:00 GMT"};
  auto [feed, stored] =
      must(db.subscribe(model::NewFeed{{}, address("https://site.example/feed"), "Given title", {}},
                        v, doc, at(1000), at(2800)));
  EXPECT_EQ(stored, 2u);
  // The feed as inserted, before the first fetch was applied.
  EXPECT_EQ(feed.slug, "given-title");
  EXPECT_EQ(feed.title, "Given title");
  EXPECT_EQ(feed.validators, model::Validators{});
  EXPECT_EQ(feed.next_fetch_at, at(1000));
  // The committed row.
  EXPECT_EQ(text("SELECT title FROM feeds"), "Document title");
  EXPECT_EQ(text("SELECT site_url FROM feeds"), "https://site.example/");
  EXPECT_EQ(text("SELECT etag FROM feeds"), "\"etag\"");
  EXPECT_EQ(scalar(db, "SELECT next_fetch_at FROM feeds"), 2800);
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM items WHERE fetched_at = 1000"), 2);
}

// Neither a duplicate address nor a missing folder 42 leaves a feed row or any of the document's
// articles behind.
TEST_F(Feeds, AFailedSubscriptionLeavesNothing) {
  auto doc = document({article("a", "First", 100)});
  must(db.insert_feed(model::NewFeed{{}, address("https://example.com/rss"), "Old", {}}, at(0)));
  auto dup = db.subscribe(model::NewFeed{{}, address("https://example.com/rss"), "New", {}}, {},
                          doc, at(0), at(0));
  EXPECT_EQ(kind_of(dup), Kind::AlreadyExists);

  auto no_folder = db.subscribe(
      model::NewFeed{model::FolderId{42}, address("https://example.com/other"), "New", {}}, {}, doc,
      at(0), at(0));
  EXPECT_EQ(kind_of(no_folder), Kind::NotFound);

  EXPECT_EQ(scalar(db, "SELECT count(*) FROM feeds"), 1);
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM items"), 0);
}

// ---- applying fetches ----

TEST_F(Feeds, StoredArticlesNeverChange) {
  // Storing a guid that is already stored counts 0 and leaves its title, slug, publication time,
  // summary and the read and starred marks as they were.
  auto feed = add_feed("Feed");
  EXPECT_EQ(store(feed.id, document({article("g1", "Original", 100)})), 1u);
  exec(db, "UPDATE items SET read_at = 7, starred_at = 8");

  auto changed = document({article("g1", "Changed", 999)});
  changed.items[0].summary = "new summary";
  EXPECT_EQ(store(feed.id, changed), 0u);
  EXPECT_EQ(text("SELECT title || '|' || slug || '|' || published_at || '|' || read_at || '|' || "
                 "starred_at || '|' || coalesce(summary, 'none') FROM items"),
            "Original|original|100|7|8|none");
}

// Traced: "hello" is taken by the stored article, so n1 gets hello-2 and n2 gets hello-3. The
// repeated n2 is skipped, so n3 still gets plain "dup". Untitled and empty-titled articles share
// the base "article". Six of the seven entries are stored.
TEST_F(Feeds, ArticleSlugsAvoidEveryStoredSlug) {
  auto feed = add_feed("Feed");
  store(feed.id, document({article("old", "Hello", 1)}));
  // A repeated new guid is stored once, and its slug stays free for the next article.
  auto doc = document({
      article("n1", "Hello", 2),
      article("n2", "Hello", 3),
      article("n2", "Dup", 4),
      article("n3", "Dup", 5),
      article("u1", std::nullopt, 6),
      article("u2", std::nullopt, 7),
      article("u3", "", 8),
  });
  EXPECT_EQ(store(feed.id, doc), 6u);
  EXPECT_EQ(
      text("SELECT group_concat(guid || '=' || slug, ' ') FROM (SELECT * FROM items ORDER BY published_at)"),
      "old=hello n1=hello-2 n2=hello-3 n3=dup u1=article u2=article-2 u3=article-3");
}

// The newest listing puts first, second and third, all at 6000, in document order. The old article
// follows at its stored 5000, because its repeat is not stored again, and dated comes last at 100.
// The repeated u1 does not move u1.
TEST_F(Feeds, ArticlesOfOnePublicationTimeListInDocumentOrder) {
  auto feed = add_feed("Feed");
  store(feed.id, document({article("old", "Old", 5000)}));
  // Undated articles all take the fetch time; a repeated guid keeps its first place.
  store(feed.id, document({article("u1", "First", 6000), article("d", "Dated", 100), article("u2", "Second", 6000),
                           article("u1", "Repeat", 6000), article("u3", "Third", 6000), article("old", "Old", 6000)}),
        6000);
  const model::ItemPage page = must(db.list_items(model::ItemScope{model::ItemScope::All{}}, false, std::nullopt, 50));
  std::string shown;
  for (const model::ItemSummary& i : page.items) shown += i.slug + " ";
  EXPECT_EQ(shown, "first second third old dated ");
}

// The stored slugs article-5 and article-2-7 sit in the numbered range. Only article-5 collides,
// so u0 to u3 get article to article-4, u4 jumps to article-6, and u2999 lands on article-3001.
// The titled "late" article then finds article-3001 taken and gets article-3001-2. With the
// skipped repeat that is 3001 stored, plus 2 older rows, giving 3003 distinct slugs.
TEST_F(Feeds, ManyUntitledArticlesCountOnPastTakenSlugs) {
  auto feed = add_feed("Feed");
  store(feed.id, document({article("t5", "Article 5", 1), article("t2", "Article-2 7", 1)}));
  std::vector<core::NewItem> items;
  for (int i = 0; i < 3000; ++i) items.push_back(article("u" + std::to_string(i), std::nullopt, 2));
  items.push_back(article("u0", std::nullopt, 2));  // a repeat takes no slug
  items.push_back(article("late", "Article 3001", 3));
  EXPECT_EQ(store(feed.id, document(std::move(items))), 3001u);
  EXPECT_EQ(text("SELECT group_concat(guid || '=' || slug, ' ') FROM (SELECT * FROM items "
                 "WHERE guid IN ('t5', 't2', 'u0', 'u1', 'u3', 'u4', 'u2999', 'late') "
                 "ORDER BY published_at, id DESC)"),
            "t5=article-5 t2=article-2-7 u0=article u1=article-2 u3=article-4 u4=article-6 "
            "u2999=article-3001 late=article-3001-2");
  EXPECT_EQ(scalar(db, "SELECT COUNT(DISTINCT slug) FROM items"), 3003);
}

// A fetch without validators clears the etag and last-modified, resets the errors, and replaces
// the title while the custom title stays. A document without a site address keeps the stored one.
TEST_F(Feeds, FetchedDocumentUpdatesTheRow) {
  auto feed = add_feed("Own");
  must(db.set_custom_title(feed.id, "Mine"));
  exec(db,
       "UPDATE feeds SET site_url = 'https://kept.example/', etag = 'old', "
       "last_modified = 'old', error_count = 3, last_error = 'boom'");

  auto doc = document({}, "From the document");
  model::FetchRecord no_validators{model::FetchRecord::Fetched{{}, doc}};
  EXPECT_EQ(must(db.record_fetch(feed.id, no_validators, at(10), at(20))), 0u);
  EXPECT_EQ(
      text("SELECT title || '|' || custom_title || '|' || site_url || '|' || "
           "coalesce(etag, 'null') || '|' || coalesce(last_modified, 'null') || '|' || "
           "error_count || '|' || coalesce(last_error, 'null') || '|' || next_fetch_at FROM feeds"),
      "From the document|Mine|https://kept.example/|null|null|0|null|20");

  // A document that carries a site address replaces the stored one, and the new etag is stored.
  doc.site_url = address("https://new.example/");
  model::FetchRecord with_etag{model::FetchRecord::Fetched{{"e2", std::nullopt}, doc}};
  must(db.record_fetch(feed.id, with_etag, at(10), at(30)));
  EXPECT_EQ(text("SELECT site_url || '|' || etag FROM feeds"), "https://new.example/|e2");
}

TEST_F(Feeds, ErrorCountFollowsTheOutcomes) {
  auto feed = add_feed("Feed");
  auto state = [&] {
    return text(
        "SELECT error_count || '|' || coalesce(last_error, 'null') || '|' || next_fetch_at FROM "
        "feeds");
  };
  using R = model::FetchRecord;
  // Failed raises the count and records its text. Postponed moves only the next fetch time.
  // NotModified clears both, and at(400, 999'999'999) is still stored as second 400.
  EXPECT_EQ(must(db.record_fetch(feed.id, R{R::Failed{"timed out"}}, at(1), at(100))), 0u);
  EXPECT_EQ(state(), "1|timed out|100");
  must(db.record_fetch(feed.id, R{R::Postponed{}}, at(2), at(200)));
  EXPECT_EQ(state(), "1|timed out|200");
  must(db.record_fetch(feed.id, R{R::Failed{"HTTP 500"}}, at(3), at(300)));
  EXPECT_EQ(state(), "2|HTTP 500|300");
  must(db.record_fetch(feed.id, R{R::NotModified{}}, at(4), at(400, 999'999'999)));
  EXPECT_EQ(state(), "0|null|400");
}

TEST_F(Feeds, EveryOutcomeForAMissingFeedIsNotFound) {
  using R = model::FetchRecord;
  auto doc = document({article("a", "A", 1)});
  // Each of the four outcome kinds for the missing id 77 fails with NotFound, and the fetched
  // document's article is not stored.
  for (const R& record :
       {R{R::NotModified{}}, R{R::Fetched{{}, doc}}, R{R::Failed{"x"}}, R{R::Postponed{}}}) {
    auto r = db.record_fetch(model::FeedId{77}, record, at(0), at(0));
    EXPECT_EQ(kind_of(r), Kind::NotFound) << record.kind.index();
  }
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM items"), 0);
}

TEST_F(Feeds, StoredRowsThatDoNotConvert) {
  auto feed = add_feed("Feed");
  // A site address that does not parse reads back as none, and the largest int64 next fetch time
  // reads back as at(0), so the feed is still listed.
  exec(db, "UPDATE feeds SET site_url = 'not an address', next_fetch_at = 9223372036854775807");
  auto due = must(db.healthy_feeds(10));
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].site_url, std::nullopt);
  EXPECT_EQ(due[0].next_fetch_at, at(0));

  add_feed("Second", {}, 0);
  // An unparsable feed address does not get skipped: the test expects the whole due list to fail
  // with Sql.
  exec(db, "UPDATE feeds SET url = 'relative/path'" + where(feed.id));
  EXPECT_EQ(kind_of(db.feeds_due(at(INT64_MAX))), Kind::Sql);
}

// ---- lookups and due lists ----

TEST_F(Feeds, FeedIdMatchesTheSlugExactly) {
  // The lookup is case-sensitive, so only the exact stored slug is found.
  auto feed = add_feed("Tech News");
  EXPECT_EQ(must(db.feed_id("tech-news")), feed.id);
  EXPECT_EQ(kind_of(db.feed_id("Tech-News")), Kind::NotFound);
}

// Feeds with any error are left out, the rest come latest next fetch first, and the count caps the
// list.
TEST_F(Feeds, HealthyFeedsAreTheLatestScheduledWithoutErrors) {
  auto early = add_feed("early", {}, 100);
  auto late = add_feed("late", {}, 300);
  add_feed("failing", {}, 900);
  auto mid = add_feed("mid", {}, 200);
  exec(db, "UPDATE feeds SET error_count = 1 WHERE slug = 'failing'");

  auto all = must(db.healthy_feeds(10));
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].id, late.id);
  EXPECT_EQ(all[1].id, mid.id);
  EXPECT_EQ(all[2].id, early.id);
  EXPECT_EQ(must(db.healthy_feeds(1)).size(), 1u);
}

// A feed due at second 50 counts as due at 50.999 s, while one at 51 does not. Failing feeds stay
// in the list. Order is by time, then lowest id, so b, inserted before a, comes first.
TEST_F(Feeds, DueFeedsIncludeTheExactSecondAndTieByLowestId) {
  auto b = add_feed("b", {}, 50);
  auto a = add_feed("a", {}, 50);
  auto failing = add_feed("failing", {}, 10);
  add_feed("later", {}, 51);
  exec(db, "UPDATE feeds SET error_count = 4" + where(failing.id));

  auto due = must(db.feeds_due(at(50, 999'000'000)));
  ASSERT_EQ(due.size(), 3u);
  EXPECT_EQ(due[0].id, failing.id);
  EXPECT_EQ(due[0].error_count, 4u);
  EXPECT_EQ(due[1].id, b.id);
  EXPECT_EQ(due[2].id, a.id);
}

// With no feeds the answer is none; otherwise it is the earliest next fetch time, negative ones
// included.
TEST_F(Feeds, NextDueAt) {
  EXPECT_EQ(must(db.next_due_at()), std::nullopt);
  add_feed("a", {}, 500);
  add_feed("b", {}, -20);
  EXPECT_EQ(must(db.next_due_at()), at(-20));
}

// The hidden article b still counts. Times come newest first with ties kept, the limit 2 keeps the
// two newest, and guids come only from the asked feed.
TEST_F(Feeds, RecentPublishTimesAndKnownGuidsCountHiddenArticles) {
  auto feed = add_feed("Feed");
  auto other = add_feed("Other");
  EXPECT_TRUE(must(db.recent_publish_times(feed.id, 20)).empty());
  store(feed.id, document({article("a", "A", 100), article("b", "B", 300), article("c", "C", 300),
                           article("d", "D", 200)}));
  store(other.id, document({article("x", "X", 999)}));
  exec(db, "UPDATE items SET hidden_at = 1 WHERE guid = 'b'");

  EXPECT_EQ(must(db.recent_publish_times(feed.id, 20)),
            (std::vector<core::Instant>{at(300), at(300), at(200), at(100)}));
  EXPECT_EQ(must(db.recent_publish_times(feed.id, 2)),
            (std::vector<core::Instant>{at(300), at(300)}));
  EXPECT_EQ(must(db.known_guids(feed.id)), (std::unordered_set<std::string>{"a", "b", "c", "d"}));
}

// ---- feed changes ----

TEST_F(Feeds, SetFeedUrl) {
  // A new address keeps the feed's slug.
  auto a = add_feed("a");
  auto b = add_feed("b");
  must(db.set_feed_url(a.id, address("https://moved.example/feed")));
  EXPECT_EQ(text("SELECT url || '|' || slug FROM feeds" + where(a.id)),
            "https://moved.example/feed|a");

  // Taking another feed's address fails with AlreadyExists and leaves b's address unchanged.
  EXPECT_EQ(kind_of(db.set_feed_url(b.id, address("https://moved.example/feed"))),
            Kind::AlreadyExists);
  EXPECT_EQ(text("SELECT url FROM feeds" + where(b.id)), b.url.href());
  EXPECT_EQ(kind_of(db.set_feed_url(model::FeedId{99}, address("https://x.example/"))),
            Kind::NotFound);
}

// refresh returns how many feeds it made due: 0 for an empty folder or a missing feed, and 5 for
// All (inside plus the four loose ones). The sub-second part of at(7, 900) is dropped, and error
// counts stay.
TEST_F(Feeds, RefreshMakesTheScopeDueNow) {
  auto folder = must(db.create_folder("Folder"));
  auto empty = must(db.create_folder("Empty"));
  auto inside = add_feed("inside", folder.id, 9000);
  for (int i = 0; i < 4; ++i) add_feed("f" + std::to_string(i), {}, 9000);
  exec(db, "UPDATE feeds SET error_count = 2, last_error = 'down'" + where(inside.id));

  using S = model::RefreshScope;
  EXPECT_EQ(must(db.refresh(S{S::Folder{empty.id}}, at(1))), 0u);
  EXPECT_EQ(must(db.refresh(S{S::Feed{model::FeedId{999}}}, at(1))), 0u);
  EXPECT_EQ(must(db.refresh(S{S::Folder{folder.id}}, at(5))), 1u);
  EXPECT_EQ(scalar(db, "SELECT next_fetch_at FROM feeds" + where(inside.id)), 5);
  EXPECT_EQ(must(db.refresh(S{S::Feed{inside.id}}, at(6))), 1u);
  EXPECT_EQ(must(db.refresh(S{S::All{}}, at(7, 900))), 5u);
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM feeds WHERE next_fetch_at = 7"), 5);
  EXPECT_EQ(text("SELECT error_count || last_error FROM feeds" + where(inside.id)), "2down");
}

// Only the unsubscribed feed's articles go, and a second unsubscribe finds nothing.
TEST_F(Feeds, UnsubscribeTakesTheArticlesAlong) {
  auto feed = add_feed("Feed");
  auto kept = add_feed("Kept");
  store(feed.id, document({article("a", "A", 1), article("b", "B", 2)}));
  store(kept.id, document({article("a", "A", 1)}));
  must(db.unsubscribe(feed.id));
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM items"), 1);
  EXPECT_EQ(kind_of(db.unsubscribe(feed.id)), Kind::NotFound);
}

// The feed's own slug does not count as taken, so "Own Title!" keeps own-title. Setting "Taken"
// twice keeps taken-2. Clearing the custom title returns to the slug of the stored title.
TEST_F(Feeds, CustomTitleRemakesTheSlug) {
  auto feed = add_feed("Own Title");
  add_feed("Taken");
  EXPECT_EQ(must(db.set_custom_title(feed.id, "Own Title!")), "own-title");
  EXPECT_EQ(must(db.set_custom_title(feed.id, "Taken")), "taken-2");
  EXPECT_EQ(text("SELECT custom_title FROM feeds" + where(feed.id)), "Taken");
  EXPECT_EQ(must(db.set_custom_title(feed.id, "Taken")), "taken-2");
  EXPECT_EQ(must(db.set_custom_title(feed.id, std::nullopt)), "own-title");
  EXPECT_EQ(text("SELECT custom_title FROM feeds" + where(feed.id)), "NULL");
  // An empty title is stored as it is, not as none.
  EXPECT_EQ(must(db.set_custom_title(feed.id, "")), "feed");
  EXPECT_EQ(text("SELECT quote(custom_title) FROM feeds" + where(feed.id)), "''");
  EXPECT_EQ(kind_of(db.set_custom_title(model::FeedId{99}, "x")), Kind::NotFound);
}

// Moving into the target at index 0 renumbers the target to 0, 1, 2, starting from positions 3 and
// 7, while the source keeps its gap at 1. An index of 99 past the end places the feed last.
TEST_F(Feeds, MoveRenumbersOnlyTheTargetList) {
  auto target = must(db.create_folder("Target"));
  auto source = must(db.create_folder("Source"));
  auto t1 = add_feed("t1", target.id);
  auto t2 = add_feed("t2", target.id);
  auto s0 = add_feed("s0", source.id);
  auto moved = add_feed("moved", source.id);
  add_feed("s2", source.id);
  exec(db, "UPDATE feeds SET position = 3" + where(t1.id));
  exec(db, "UPDATE feeds SET position = 7" + where(t2.id));

  auto order = [&](model::FolderId f) {
    return text(
        "SELECT group_concat(slug || ':' || position, ' ') FROM (SELECT * FROM feeds "
        "WHERE folder_id = " +
        std::to_string(f.value) + " ORDER BY position, id)");
  };
  must(db.move_feed(moved.id, target.id, 0));
  EXPECT_EQ(order(target.id), "moved:0 t1:1 t2:2");
  EXPECT_EQ(order(source.id), "s0:0 s2:2");

  must(db.move_feed(moved.id, target.id, 99));
  EXPECT_EQ(order(target.id), "t1:0 t2:1 moved:2");
  must(db.move_feed(t1.id, target.id, 1));
  EXPECT_EQ(order(target.id), "t2:0 t1:1 moved:2");

  // With no other feeds outside a folder, the moved feed takes position 0 there.
  must(db.move_feed(s0.id, std::nullopt, 0));
  EXPECT_EQ(text("SELECT coalesce(folder_id, 'null') || ':' || position FROM feeds" + where(s0.id)),
            "null:0");
}

TEST_F(Feeds, FailedMovesChangeNothing) {
  auto folder = must(db.create_folder("Folder"));
  auto a = add_feed("a");
  auto b = add_feed("b");
  exec(db, "UPDATE feeds SET position = 4" + where(b.id));
  auto snapshot = [&] {
    return text(
        "SELECT group_concat(id || ':' || coalesce(folder_id, 'null') || ':' || position, ' ') "
        "FROM feeds");
  };
  auto before = snapshot();
  // A missing feed or a missing target folder fails with NotFound and leaves every folder and
  // position as it was.
  EXPECT_EQ(kind_of(db.move_feed(model::FeedId{99}, std::nullopt, 0)), Kind::NotFound);
  EXPECT_EQ(kind_of(db.move_feed(a.id, model::FolderId{folder.id.value + 100}, 0)), Kind::NotFound);
  EXPECT_EQ(snapshot(), before);
}

// ---- filter texts ----

TEST_F(Feeds, FilterTextsAsStored) {
  // A feed without stored filters reads back as default Filters.
  auto feed = add_feed("Feed");
  EXPECT_EQ(must(db.filters(feed.id)), filter::Filters{});

  filter::Filters f{"long reads", std::nullopt};
  must(db.set_filters(feed.id, f));
  EXPECT_EQ(must(db.filters(feed.id)), f);
  // Storing replaces both texts, so the first one becomes none again.
  must(db.set_filters(feed.id, filter::Filters{std::nullopt, "sport"}));
  EXPECT_EQ(must(db.filters(feed.id)), (filter::Filters{std::nullopt, "sport"}));

  EXPECT_EQ(kind_of(db.filters(model::FeedId{99})), Kind::NotFound);
  EXPECT_EQ(kind_of(db.set_filters(model::FeedId{99}, f)), Kind::NotFound);
  // The schema refuses a blank text.
  EXPECT_EQ(kind_of(db.set_filters(feed.id, filter::Filters{"  ", std::nullopt})), Kind::Sql);
  // The refused blank text leaves the previous filters in place.
  EXPECT_EQ(must(db.filters(feed.id)), (filter::Filters{std::nullopt, "sport"}));
}

}  // namespace
