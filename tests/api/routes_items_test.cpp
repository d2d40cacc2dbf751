// The article routes over real sockets: the list and its paging, opening, marks, mark-read.
#include "api/items.h"
#include "api/routes_fixture.h"

#include <set>

using namespace api_test;

namespace {

// SetUp runs the base setup first, so the server exists, then adds a Tech folder holding the feed
// news and an uncategorized feed blog.
struct ItemsTest : RoutesTest {
  model::FeedId news, blog;
  model::FolderId folder;

  void SetUp() override {
    RoutesTest::SetUp();
    folder = must(db.create_folder("Tech")).id;
    news = add_feed("News", folder).id;
    blog = add_feed("Blog").id;
  }

  // Pulls the article slugs of one list page, in the order the page gives them.
  std::vector<std::string> slugs(const std::string& body) {
    std::vector<std::string> out;
    const auto page = nlohmann::json::parse(body);
    for (const auto& i : page["items"]) out.push_back(i["slug"]);
    return out;
  }
};

// The untitled g2 gets the slug article and comes first because it shares g1's second. The custom
// title Daily gives feed_slug daily, the default store time of 5000 s shows as fetched_at, and the
// field order of each item is fixed.
TEST_F(ItemsTest, ListShapeAndOrder) {
  core::NewItem full = article("g1", "Hello World", 1714552200);
  full.url = address("https://example.com/a?b#c");
  full.author = "Jo";
  full.summary = "Short";
  store(news, document({article("g2", std::nullopt, 1714552200), full}));
  store(blog, document({article("g3", "Old", 100)}));
  must(db.set_custom_title(news, "Daily"));

  auto r = call("GET", "/api/items");
  ASSERT_EQ(r.status, 200);
  auto page = nlohmann::ordered_json::parse(r.body);
  ASSERT_EQ(page["items"].size(), 3u);
  // Same second: in the order of the document.
  EXPECT_EQ(page["items"][0]["slug"], "article");
  EXPECT_EQ(page["items"][1].dump(),
            R"({"slug":"hello-world","feed_slug":"daily","feed_title":"Daily","url":"https://example.com/a?b#c",)"
            R"("title":"Hello World","author":"Jo","summary":"Short","published_at":"2024-05-01T08:30:00Z",)"
            R"("fetched_at":"1970-01-01T01:23:20Z","read_at":null,"starred_at":null})");
  EXPECT_EQ(page["items"][2]["slug"], "old");
  EXPECT_TRUE(r.body.ends_with(R"(],"next_cursor":null})"));
  EXPECT_TRUE(r.body.starts_with(R"({"items":[)"));
}

// i/3 spreads 47 articles over seconds 1000 to 1015, three per second. With g10 hidden, 46 remain:
// nine full pages of five and a last page of one, ten pages in all. Every cursor must decode, and
// its seconds must never rise from page to page.
TEST_F(ItemsTest, PagingWalksEveryArticleOnce) {
  // Three articles per second, so pages break inside one publication second.
  std::vector<core::NewItem> docs;
  for (int i = 0; i < 47; ++i) docs.push_back(article("g" + std::to_string(i), "A " + std::to_string(i), 1000 + i / 3));
  store(news, document(docs));
  store(blog, document({article("other", "Other", 1005)}));
  exec("UPDATE items SET hidden_at = 1 WHERE guid = 'g10'");

  std::set<std::string> seen;
  std::string path = "/api/items?feed=news&limit=5";
  int pages = 0;
  std::int64_t last_time = INT64_MAX;
  for (;;) {
    auto r = call("GET", path);
    ASSERT_EQ(r.status, 200) << r.body;
    auto page = nlohmann::json::parse(r.body);
    ++pages;
    for (const auto& item : page["items"]) {
      EXPECT_TRUE(seen.insert(item["slug"]).second) << item["slug"];
      EXPECT_EQ(item["feed_slug"], "news");
    }
    if (page["next_cursor"].is_null()) {
      EXPECT_LE(page["items"].size(), 5u);
      break;
    }
    EXPECT_EQ(page["items"].size(), 5u);
    std::string cursor = page["next_cursor"];
    auto at = api::items::decode_cursor(cursor);
    ASSERT_TRUE(at);
    EXPECT_LE(at->published_at.secs, last_time);
    last_time = at->published_at.secs;
    path = "/api/items?feed=news&limit=5&cursor=" + cursor;
  }
  EXPECT_EQ(seen.size(), 46u);  // all but the hidden one
  EXPECT_EQ(pages, 10);
}

// With 210 articles, the default page is 50, a limit of 0 is raised to 1, and 500 or 210 are
// capped at 200.
TEST_F(ItemsTest, PageSizeRules) {
  std::vector<core::NewItem> docs;
  for (int i = 0; i < 210; ++i) docs.push_back(article("g" + std::to_string(i), "T", 1000 + i));
  store(news, document(docs));
  auto count = [&](const std::string& query) {
    auto r = call("GET", "/api/items" + query);
    EXPECT_EQ(r.status, 200) << query << ": " << r.body;
    return nlohmann::json::parse(r.body)["items"].size();
  };
  EXPECT_EQ(count(""), 50u);
  EXPECT_EQ(count("?limit=0"), 1u);
  EXPECT_EQ(count("?limit=500"), 200u);
  EXPECT_EQ(count("?limit=210"), 200u);
  // Exactly a page left: no cursor; one more: a cursor.
  auto r = call("GET", "/api/items?limit=10&cursor=1009_1000000");
  auto page = nlohmann::json::parse(r.body);
  EXPECT_EQ(page["items"].size(), 10u);
  EXPECT_TRUE(page["next_cursor"].is_null());
  r = call("GET", "/api/items?limit=10&cursor=1010_1000000");
  page = nlohmann::json::parse(r.body);
  EXPECT_EQ(page["items"].size(), 10u);
  EXPECT_FALSE(page["next_cursor"].is_null());
}

// The Tech folder gives n2 then n1, newest first. Blog's only article is hidden, so its list is
// empty. Starred and unread each leave only n1, because n2 is read and b1 is hidden. An unknown
// parameter is ignored, and starred=false chooses no selector.
TEST_F(ItemsTest, SelectorsAndQueryRefusals) {
  store(news, document({article("n1", "N1", 100), article("n2", "N2", 200)}));
  store(blog, document({article("b1", "B1", 300)}));
  exec("UPDATE items SET starred_at = 5 WHERE guid IN ('n1', 'b1')");
  exec("UPDATE items SET read_at = 5 WHERE guid = 'n2'");
  exec("UPDATE items SET hidden_at = 5 WHERE guid = 'b1'");  // hidden: missing even when starred

  EXPECT_EQ(slugs(call("GET", "/api/items?folder=tech").body), (std::vector<std::string>{"n2", "n1"}));
  EXPECT_EQ(slugs(call("GET", "/api/items?feed=blog").body), std::vector<std::string>{});
  EXPECT_EQ(slugs(call("GET", "/api/items?starred=true").body), (std::vector<std::string>{"n1"}));
  EXPECT_EQ(slugs(call("GET", "/api/items?unread=true").body), (std::vector<std::string>{"n1"}));
  EXPECT_EQ(slugs(call("GET", "/api/items?feed=news&starred=false&other=1").body),
            (std::vector<std::string>{"n2", "n1"}));

  struct Case {
    const char* query;
    long status;
    const char* body;
  };
  // A folder is looked up before the cursor is checked, so an unknown folder with a bad cursor is
  // 404. A cursor is two signed integers joined by one underscore; %2B decodes to a plus sign and
  // is accepted. 8210266876799 seconds is the largest accepted value shown, and one more is
  // refused.
  const Case cases[] = {
      {"feed=news&starred=true", 400, R"({"error":"choose one of feed, folder or starred"})"},
      {"feed=x&folder=y", 400, R"({"error":"choose one of feed, folder or starred"})"},
      {"feed=nothing", 404, R"({"error":"not found"})"},
      {"feed=", 404, R"({"error":"not found"})"},
      {"folder=nothing&cursor=bad", 404, R"({"error":"not found"})"},
      {"cursor=", 400, R"({"error":"invalid cursor: "})"},
      {"cursor=12", 400, R"({"error":"invalid cursor: 12"})"},
      {"cursor=_1", 400, R"({"error":"invalid cursor: _1"})"},
      {"cursor=1_", 400, R"({"error":"invalid cursor: 1_"})"},
      {"cursor=1_2_3", 400, R"({"error":"invalid cursor: 1_2_3"})"},
      {"cursor=-_3", 400, R"({"error":"invalid cursor: -_3"})"},
      {"cursor=99999999999999999999_1", 400, R"({"error":"invalid cursor: 99999999999999999999_1"})"},
      {"cursor=8210266876800_1", 400, R"({"error":"invalid cursor: 8210266876800_1"})"},
      {"cursor=8210266876799_1", 200, nullptr},
      {"cursor=-5_3", 200, nullptr},
      {"cursor=%2B5_%2B3", 200, nullptr},
      {"limit=-1", 400, "Failed to deserialize query string: limit: invalid digit found in string"},
      {"limit=", 400, nullptr},
      {"limit=abc", 400, nullptr},
      {"unread=", 400, nullptr},
      {"starred=yes", 400, "Failed to deserialize query string: starred: provided string was not `true` or `false`"},
  };
  for (const auto& c : cases) {
    auto r = call("GET", std::string("/api/items?") + c.query);
    EXPECT_EQ(r.status, c.status) << c.query << ": " << r.body;
    if (c.body) {
      EXPECT_EQ(r.body, c.body) << c.query;
    }
  }
}

// Opening answers the list fields plus content_html, even for a hidden article, and sets no read
// time. An unknown slug, or an article asked for under another feed, gets 404.
TEST_F(ItemsTest, OpenAndUpdate) {
  core::NewItem a = article("g1", "First", 100);
  a.content_html = core::SanitizedHtml::from_stored("<p>Hi</p>");
  store(news, document({a}, "News"));
  exec("UPDATE items SET hidden_at = 7");

  auto r = call("GET", "/api/feeds/news/items/first");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            R"({"slug":"first","feed_slug":"news","feed_title":"News","url":null,"title":"First",)"
            R"("author":null,"summary":null,"published_at":"1970-01-01T00:01:40Z","fetched_at":"1970-01-01T01:23:20Z",)"
            R"("read_at":null,"starred_at":null,"content_html":"<p>Hi</p>"})");
  EXPECT_EQ(call("GET", "/api/feeds/news/items/nothing").status, 404);
  EXPECT_EQ(call("GET", "/api/feeds/blog/items/first").status, 404);
  EXPECT_EQ(scalar("SELECT read_at IS NULL FROM items"), 1);  // opening marks nothing

  // Setting read again keeps the earlier read time of 42, while starring sets starred_at to the
  // current time. A null or missing field leaves its mark alone, the array [false, false] clears
  // both marks, and a non-boolean gets 422.
  EXPECT_EQ(call("PATCH", "/api/feeds/news/items/first", R"({"read":true})").status, 204);
  exec("UPDATE items SET read_at = 42");
  EXPECT_EQ(call("PATCH", "/api/feeds/news/items/first", R"({"read":true,"starred":true})").status, 204);
  EXPECT_EQ(scalar("SELECT read_at FROM items"), 42);  // the first read time stays
  EXPECT_GT(scalar("SELECT starred_at FROM items"), 1000);
  EXPECT_EQ(call("PATCH", "/api/feeds/news/items/first", R"({"read":null})").status, 204);
  EXPECT_EQ(call("PATCH", "/api/feeds/news/items/first", "{}").status, 204);
  EXPECT_EQ(scalar("SELECT read_at FROM items"), 42);
  EXPECT_EQ(call("PATCH", "/api/feeds/news/items/first", R"([false, false])").status, 204);
  EXPECT_EQ(scalar("SELECT read_at IS NULL AND starred_at IS NULL FROM items"), 1);
  EXPECT_EQ(call("PATCH", "/api/feeds/news/items/nothing", "{}").status, 404);
  r = call("PATCH", "/api/feeds/news/items/first", R"({"read":1})");
  EXPECT_EQ(r.status, 422);
  EXPECT_TRUE(r.body.find("read: invalid type: integer `1`, expected a boolean") != std::string::npos) << r.body;
}

// n1 is fetched at 5000 s and n2 at 6000 s, although n2 was published earlier. The offset time
// 02:23:20.999+01:00 is 01:23:20.999Z, which covers n1's fetch but not n2's, so one article is
// marked. The same call again marks none, because n1 is already read.
TEST_F(ItemsTest, MarkReadUpToWhatTheReaderSaw) {
  store(news, document({article("n1", "N1", 100)}), 5000);
  store(news, document({article("n2", "N2", 50)}), 6000);  // arrived later, published earlier
  store(blog, document({article("b1", "B1", 300)}), 5000);
  exec("UPDATE items SET hidden_at = 1 WHERE guid = 'b1'");

  auto mark = [&](const std::string& body) { return call("POST", "/api/items/mark-read", body); };
  // 5000 s is 1970-01-01T01:23:20Z; a fraction and an offset are honoured.
  auto r = mark(R"({"feed":"news","seen_until":"1970-01-01T02:23:20.999+01:00"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"marked":1})");
  EXPECT_EQ(mark(R"({"feed":"news","seen_until":"1970-01-01T02:23:20.999+01:00"})").body, R"({"marked":0})");
  EXPECT_EQ(mark(R"({"seen_until":"1969-12-31T00:00:00Z"})").body, R"({"marked":0})");
  // Lowercase t and z are accepted; starred=false selects everything, and only n2 is still unread,
  // because b1 is hidden.
  EXPECT_EQ(mark(R"({"starred":false,"seen_until":"1970-01-01t05:00:00z"})").body, R"({"marked":1})");
  EXPECT_EQ(scalar("SELECT read_at IS NULL FROM items WHERE guid = 'b1'"), 1);  // hidden

  auto empty = must(db.create_folder("Empty"));
  (void)empty;
  // A space in place of T is accepted. An empty folder marks nothing, an unknown one gets 404, and
  // feed together with starred gets 400.
  EXPECT_EQ(mark(R"({"folder":"empty","seen_until":"2030-01-01 00:00:00Z"})").body, R"({"marked":0})");
  EXPECT_EQ(mark(R"({"folder":"nothing","seen_until":"2030-01-01T00:00:00Z"})").status, 404);
  EXPECT_EQ(mark(R"({"feed":"news","starred":true,"seen_until":"2030-01-01T00:00:00Z"})").status, 400);
  r = mark("{}");
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.body, "Failed to deserialize the JSON body into the target type: missing field `seen_until` at line 1 column 2");
  // A date alone, a time without an offset, February 30, hour 24, an offset without a colon and
  // plain text are each refused with 422.
  for (const char* bad : {"2030-01-01", "2030-01-01T00:00:00", "2030-02-30T00:00:00Z", "2030-01-01T24:00:00Z",
                          "2030-01-01T00:00:00+0100", "x"}) {
    r = mark(std::string(R"({"seen_until":")") + bad + "\"}");
    EXPECT_EQ(r.status, 422) << bad;
    EXPECT_NE(r.body.find("seen_until: invalid value"), std::string::npos) << r.body;
  }
}

TEST(DateTime, RfcTextsAccepted) {
  struct Case {
    const char* text;
    std::int64_t secs;
    std::uint32_t nanos;
  };
  // The -00:30 offset adds 1800 s, giving 1714554000. Twelve fraction digits are cut to nine,
  // giving 123456789 ns. One second before the epoch gives -1, and a leap day is accepted in 2024.
  const Case cases[] = {
      {"2024-05-01T08:30:00Z", 1714552200, 0},
      {"2024-05-01T10:30:00+02:00", 1714552200, 0},
      {"2024-05-01T08:30:00.5-00:30", 1714554000, 500000000},
      {"2024-05-01 08:30:00.123456789123z", 1714552200, 123456789},
      {"1969-12-31T23:59:59Z", -1, 0},
      {"2024-02-29T00:00:00Z", 1709164800, 0},
  };
  for (const auto& c : cases) {
    auto t = api::items::parse_date_time(c.text);
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(t->secs, c.secs) << c.text;
    EXPECT_EQ(t->nanos, c.nanos) << c.text;
  }
  // February 29 in 2023 and a dot with no fraction digits are both refused.
  EXPECT_FALSE(api::items::parse_date_time("2023-02-29T00:00:00Z"));
  EXPECT_FALSE(api::items::parse_date_time("2024-05-01T08:30:00.Z"));
}

}  // namespace
