// The feed routes over real sockets: unsubscribe, the reader's title, the order of feeds.
#include "api/routes_fixture.h"

using namespace api_test;

namespace {

using FeedsTest = RoutesTest;

// Deleting a feed also deletes its stored articles, so the items table is empty afterwards; a
// second DELETE of the same slug gets 404 with the JSON error body, and a PUT on the same path
// gets 405 whose allow header names only DELETE.
TEST_F(FeedsTest, UnsubscribeDeletesTheArticlesToo) {
  auto a = add_feed("Alpha");
  store(a.id, document({article("a1", "One", 100)}));
  // A 204 answer carries an empty body, which the next two checks pin down.
  auto r = call("DELETE", "/api/feeds/alpha");
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(scalar("SELECT count(*) FROM items"), 0);
  r = call("DELETE", "/api/feeds/alpha");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"error":"not found"})");
  // A known path asked with another method.
  r = call("PUT", "/api/feeds/alpha", "{}");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.header("allow"), "DELETE");
}

// Each step renames the first feed added and then reads its custom_title back; coalesce turns a
// missing title into the text NULL, so a cleared title and an empty one can be told apart.
TEST_F(FeedsTest, RenameSetsAndClearsTheTitle) {
  add_feed("Alpha");
  add_feed("Beta");
  struct Step {
    const char* slug;
    const char* body;
    const char* answer;
    const char* stored;  // custom_title afterwards
  };
  // Walking the steps: Alpha renamed to Beta gets beta-2 because the second feed holds beta, and
  // renaming to the same title keeps beta-2. An empty title is stored as empty and falls back to
  // the slug feed. A padded title is stored unchanged and slugs to spaced. A null title, an empty
  // object or the array [null] clears the title, and the slug returns to alpha from the feed's own
  // title.
  const Step steps[] = {
      {"alpha", R"({"title":"Beta"})", R"({"slug":"beta-2"})", "Beta"},  // beta is taken
      {"beta-2", R"({"title":"Beta"})", R"({"slug":"beta-2"})", "Beta"},
      {"beta-2", R"({"title":""})", R"({"slug":"feed"})", ""},
      {"feed", R"({"title":"  Spaced  "})", R"({"slug":"spaced"})", "  Spaced  "},
      {"spaced", R"({"title":null})", R"({"slug":"alpha"})", "NULL"},
      {"alpha", R"({"title":"Zed"})", R"({"slug":"zed"})", "Zed"},
      {"zed", "{}", R"({"slug":"alpha"})", "NULL"},
      {"alpha", R"([null])", R"({"slug":"alpha"})", "NULL"},
  };
  for (const auto& s : steps) {
    auto r = call("PUT", std::string("/api/feeds/") + s.slug + "/title", s.body);
    EXPECT_EQ(r.status, 200) << s.body;
    EXPECT_EQ(r.body, s.answer) << s.body;
    // The query picks the feed whose address ends in /1, which is the first one add_feed made,
    // because the fixture numbers addresses from 1.
    auto stored = db.with_conn([](db::Connection& c) -> core::Result<std::string, db::DbError> {
      auto st = c.prepare("SELECT coalesce(custom_title, 'NULL') FROM feeds WHERE url LIKE '%/1'");
      if (!st) return core::unexpected(st.error());
      if (auto x = st->expect_row(); !x) return core::unexpected(x.error());
      return st->column_text(0);
    });
    EXPECT_EQ(*stored, s.stored) << s.body;
  }
  // Clearing a title that the feed never had keeps its slug.
  EXPECT_EQ(call("PUT", "/api/feeds/beta/title", "{}").body, R"({"slug":"beta"})");
  // An unknown slug gets 404, a title that is not a string gets 422, and a plain-text content type
  // gets 415; passing a header list stops call from adding the JSON content type.
  EXPECT_EQ(call("PUT", "/api/feeds/nothing/title", "{}").status, 404);
  EXPECT_EQ(call("PUT", "/api/feeds/alpha/title", R"({"title":5})").status, 422);
  EXPECT_EQ(call("PUT", "/api/feeds/alpha/title", R"({"title":"x"})", {"Content-Type: text/plain"}).status,
            415);
}

// Feeds A, B and C sit in Tech in that order and D has no folder; each move is checked by reading
// the sidebar order back as a string of slugs.
TEST_F(FeedsTest, MovePlacesTheFeedAndRenumbersTheGroup) {
  auto tech = must(db.create_folder("Tech"));
  for (auto t : {"A", "B", "C"}) add_feed(t, tech.id);
  add_feed("D");
  // Only whether a folder is given matters here: the test has a single folder, so folders[0] is
  // Tech.
  auto order = [&](std::optional<model::FolderId> folder) {
    std::string out;
    auto sb = must(db.sidebar());
    const auto& feeds = folder ? sb.folders[0].feeds : sb.uncategorized;
    for (const auto& f : feeds) out += f.slug;
    return out;
  };
  auto move = [&](const std::string& slug, const std::string& body) {
    return call("PUT", "/api/feeds/" + slug + "/position", body).status;
  };
  // Index 0 puts c first, giving cab; index 99 is past the end, so c goes last and gives abc.
  EXPECT_EQ(move("c", R"({"folder":"tech","index":0})"), 204);
  EXPECT_EQ(order(tech.id), "cab");
  EXPECT_EQ(move("c", R"({"folder":"tech","index":99})"), 204);
  EXPECT_EQ(order(tech.id), "abc");
  // Out of the folder: the folder keeps its gap, the order shown stays.
  EXPECT_EQ(move("b", R"({"index":0})"), 204);
  EXPECT_EQ(order(std::nullopt), "bd");
  EXPECT_EQ(order(tech.id), "ac");
  // Tech's positions stay 0 and 2 after b leaves; group_concat makes the text 02, which scalar
  // reads as the number 2.
  EXPECT_EQ(scalar("SELECT group_concat(position, '') FROM (SELECT position FROM feeds WHERE folder_id IS NOT NULL ORDER BY position)"), 2);
  EXPECT_EQ(move("d", R"({"folder":null,"index":0})"), 204);
  EXPECT_EQ(order(std::nullopt), "db");
  // The array form gives the folder and the index by position: d goes to index 1 of Tech, between
  // a and c.
  EXPECT_EQ(move("d", R"(["tech", 1])"), 204);
  EXPECT_EQ(order(tech.id), "adc");
  // An unknown feed or an unknown target folder gets 404, and the failed move leaves the order as
  // it was.
  EXPECT_EQ(move("nothing", R"({"index":0})"), 404);
  EXPECT_EQ(move("a", R"({"folder":"nothing","index":0})"), 404);
  EXPECT_EQ(order(tech.id), "adc");
  // A missing index and an index written as 1e2 are both refused with 422, so index has to be an
  // integer literal.
  EXPECT_EQ(move("a", R"({"folder":"tech"})"), 422);
  EXPECT_EQ(move("a", R"({"folder":"tech","index":1e2})"), 422);
}

}  // namespace

namespace {

// Two items in this feed give new_items 2, and the channel title Site News gives the slug
// site-news.
const char* kRss = R"(<?xml version="1.0"?>
<rss version="2.0"><channel><title>Site News</title><link>https://site.example/</link>
<item><guid>1</guid><title>First</title><pubDate>Wed, 01 May 2024 08:30:00 GMT</pubDate></item>
<item><guid>2</guid><title>Second</title><pubDate>Wed, 01 May 2024 09:30:00 GMT</pubDate></item>
</channel></rss>)";

// Each subscribe test gets its own scripted web server; subscribe posts the body as JSON to the
// feed list route.
struct SubscribeTest : RoutesTest {
  support::ScriptedServer site;
  Reply subscribe(const std::string& body) { return call("POST", "/api/feeds", body); }
};

// Subscribing to the feed's own address answers 201 and stores both items. The second attempt goes
// through an HTML page whose alternate link points to the same feed, and it is refused with 409.
TEST_F(SubscribeTest, FeedAddressStoresTheFeed) {
  site.on("/feed.xml", support::Reply::ok(kRss, "application/rss+xml"));
  auto r = subscribe(R"({"url":")" + site.url("/feed.xml") + R"("})");
  EXPECT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.body, R"({"slug":"site-news","title":"Site News","new_items":2,"ai_folder":null})");
  EXPECT_EQ(scalar("SELECT count(*) FROM items"), 2);
  // Again, this time through the page that leads to it.
  site.on("/", support::Reply::ok("<html><head><link rel=alternate type=application/rss+xml href=/feed.xml></head></html>",
                                  "text/html"));
  r = subscribe(R"({"url":")" + site.url("/") + R"("})");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, R"({"error":"already subscribed to this feed"})");
}

// The page announces no feed, so the route tries /feed, a path the server does answer. The feed
// lands in the Tech folder named in the body, and the page's address is kept as the feed's site
// address.
TEST_F(SubscribeTest, SitePageFallsBackToTheUsualPaths) {
  site.on("/", support::Reply::ok("<html><body>No feed announced</body></html>", "text/html"));
  site.on("/feed", support::Reply::ok(R"(<?xml version="1.0"?><rss version="2.0"><channel><title>Bare</title>
    <item><guid>x</guid><title>X</title></item></channel></rss>)", "application/rss+xml"));
  auto tech = must(db.create_folder("Tech"));
  auto r = subscribe(R"({"url":")" + site.url("/") + R"(","folder":"tech"})");
  EXPECT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.body, R"({"slug":"bare","title":"Bare","new_items":1,"ai_folder":null})");
  auto sb = must(db.sidebar());
  ASSERT_EQ(sb.folders[0].feeds.size(), 1u);
  EXPECT_EQ(sb.folders[0].folder.id, tech.id);
  ASSERT_TRUE(sb.folders[0].feeds[0].site_url);
  EXPECT_EQ(sb.folders[0].feeds[0].site_url->href(), site.url("/"));
}

// An ftp address and a blank one get 400 with the address echoed back, an upstream 404 becomes
// 502, and a page with no feed gets 422. For a body without a url only the 422 status is checked,
// because its answer is left empty.
TEST_F(SubscribeTest, Refusals) {
  site.on("/gone", support::Reply::with_status(404));
  site.on("/page", support::Reply::ok("<html><body>nothing</body></html>", "text/html"));
  struct Case {
    std::string body;
    long status;
    std::string answer;
  };
  const Case cases[] = {
      {R"({"url":"ftp://example.com/feed"})", 400, R"({"error":"not a web address: ftp://example.com/feed"})"},
      {R"({"url":"  "})", 400, R"({"error":"not a web address:   "})"},
      {R"({"url":")" + site.url("/gone") + R"("})", 502, R"({"error":"server responded with 404"})"},
      {R"({"url":")" + site.url("/page") + R"("})", 422, R"({"error":"no feed found at this address"})"},
      {R"({"folder":"x"})", 422, ""},
  };
  for (const auto& c : cases) {
    auto r = subscribe(c.body);
    EXPECT_EQ(r.status, c.status) << c.body << ": " << r.body;
    if (!c.answer.empty()) {
      EXPECT_EQ(r.body, c.answer) << c.body;
    }
  }
  // An unknown folder is refused before anything is fetched.
  const auto asked = site.requests().size();
  auto r = subscribe(R"({"url":")" + site.url("/feed.xml") + R"(","folder":"nothing"})");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"error":"not found"})");
  EXPECT_EQ(site.requests().size(), asked);
  EXPECT_EQ(scalar("SELECT count(*) FROM feeds"), 0);
}

// With AI on and a News folder present, the fake agent answers with the folder slug news. The
// answer reports it as ai_folder, and the one request to the agent carries the saved key as a
// bearer token.
TEST_F(SubscribeTest, AgentProposesAFolder) {
  site.on("/feed.xml", support::Reply::ok(kRss, "application/rss+xml"));
  must(db.create_folder("News"));
  ai_on();
  tuko.on_ask([](const nlohmann::json&) {
    return support::FakeTuko::reply(support::FakeTuko::folder_answer("news", 0.9));
  });
  auto r = subscribe(R"({"url":")" + site.url("/feed.xml") + R"("})");
  EXPECT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.body, R"({"slug":"site-news","title":"Site News","new_items":2,"ai_folder":"news"})");
  ASSERT_EQ(tuko.asks().size(), 1u);
  EXPECT_EQ(*tuko.asks()[0].header("authorization"), "Bearer sk-test-key");
}

// Once the key file is truncated, the saved key cannot be read: the route answers 500 before the
// site is requested at all, even though the body names no folder.
TEST_F(SubscribeTest, UnreadableKeyIsInternal) {
  site.on("/feed.xml", support::Reply::ok(kRss, "application/rss+xml"));
  ai_on();
  break_key_file();
  auto r = subscribe(R"({"url":")" + site.url("/feed.xml") + R"(","folder":null})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"error":"internal error"})");
  EXPECT_TRUE(site.requests().empty());
}

using RefreshTest = RoutesTest;

// Every feed is first set to the far next_fetch_at value, so any feed with a smaller one
// afterwards was made due by the route. A folder refresh schedules its feeds, a feed refresh
// schedules one, an empty folder schedules none, and an empty or all-null body schedules all
// three.
TEST_F(RefreshTest, MakesFeedsDueAndWakesThePoller) {
  auto tech = must(db.create_folder("Tech"));
  must(db.create_folder("Empty"));
  add_feed("A", tech.id);
  add_feed("B", tech.id);
  add_feed("C");
  exec("UPDATE feeds SET next_fetch_at = 99999999999");
  auto refresh = [&](const std::string& body) { return call("POST", "/api/refresh", body); };

  auto r = refresh(R"({"folder":"tech"})");
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(r.body, R"({"scheduled":2})");
  // try_take consumes the pending wake-up, so the later check after the next refreshes sees a new
  // one.
  EXPECT_TRUE(wakeup->try_take());
  EXPECT_EQ(scalar("SELECT count(*) FROM feeds WHERE next_fetch_at < 99999999999"), 2);
  EXPECT_EQ(refresh(R"({"feed":"c"})").body, R"({"scheduled":1})");
  EXPECT_EQ(refresh(R"({"folder":"empty"})").body, R"({"scheduled":0})");
  EXPECT_EQ(refresh(R"({"feed":null,"folder":null})").body, R"({"scheduled":3})");
  EXPECT_EQ(refresh("{}").body, R"({"scheduled":3})");
  EXPECT_TRUE(wakeup->try_take());

  // Failures wake nothing.
  r = refresh(R"({"feed":"nothing","folder":"nothing"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":"refresh either a feed or a folder"})");
  EXPECT_EQ(refresh(R"({"feed":"nothing"})").status, 404);
  EXPECT_EQ(refresh(R"({"folder":"nothing"})").status, 404);
  EXPECT_FALSE(wakeup->try_take());
}

// Even with no feeds, the route answers 202 with zero scheduled and still wakes the poller.
TEST_F(RefreshTest, EmptyLibrary) {
  auto r = call("POST", "/api/refresh", "{}");
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(r.body, R"({"scheduled":0})");
  EXPECT_TRUE(wakeup->try_take());
}

}  // namespace
