// Subscribing against scripted sites: a feed typed directly, redirects, pages that announce
// their feeds, the usual paths, the failures, and the AI agent's folder choice.
#include "add_feed.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/run.h"
#include "support/scripted_server.h"
#include "tuko/tuko_fixture.h"

namespace {

using add_feed::AddFeedError;
using add_feed::Added;
using add_feed::FolderChoice;
using store_test::address;
using store_test::must;
using support::FakeTuko;
using support::Reply;
using namespace std::chrono_literals;

// An RSS document with two articles; `link` is the site address, none when empty.
std::string rss(const std::string& title, const std::string& link = "") {
  // The channel holds two articles, g1 and g2, which is why tests expect `new_items` of 2 and two
  // rows in `items`.
  std::string doc = "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>" + title + "</title>";
  if (!link.empty()) doc += "<link>" + link + "</link>";
  doc +=
      "<item><title>First</title><guid>g1</guid><pubDate>Tue, 14 Nov 2023 10:00:00 GMT</pubDate></item>"
      "<item><title>Second</title><guid>g2</guid><pubDate>Tue, 14 Nov 2023 11:00:00 GMT</pubDate></item>"
      "</channel></rss>";
  return doc;
}

Reply feed_reply(const std::string& title, const std::string& link = "") {
  return Reply::ok(rss(title, link), "application/rss+xml");
}

// Wraps `head` in a minimal HTML page served as HTML, so the address is read as a page rather than
// as a feed.
Reply html(const std::string& head) {
  return Reply::ok("<!doctype html><html><head>" + head + "</head><body><p>Hello</p></body></html>",
                   "text/html; charset=utf-8");
}

// Builds an alternate link. `href` may be relative and is resolved against the page's address, for
// example "posts.rss" on /blog/ becomes /blog/posts.rss.
std::string announce(const std::string& href, const std::string& type = "application/rss+xml") {
  return "<link rel=\"alternate\" type=\"" + type + "\" href=\"" + href + "\">";
}

// `AiLibrary` supplies `pool`, `db`, `dir`, the fake agent and `saved_client`. `add` runs
// `add_feed` to completion with this fixture's fetcher and fixed `now`, and files the feed nowhere
// unless told otherwise.
class AddFeed : public tuko_test::AiLibrary {
 protected:
  core::Result<Added, AddFeedError> add(const std::string& typed, FolderChoice choice = {FolderChoice::Unfiled{}}) {
    return support::run(add_feed::add_feed(pool, fetcher, db, address(typed), std::move(choice), now));
  }
  // `added` and `failure` throw on the opposite outcome, so the test fails with the error text or
  // the slug in view.
  Added added(const std::string& typed, FolderChoice choice = {FolderChoice::Unfiled{}}) {
    auto r = add(typed, std::move(choice));
    if (!r) throw std::runtime_error("add failed: " + r.error().text());
    return std::move(*r);
  }
  std::string failure(const std::string& typed, FolderChoice choice = {FolderChoice::Unfiled{}}) {
    auto r = add(typed, std::move(choice));
    if (r) throw std::runtime_error("add succeeded: " + r->slug);
    return r.error().text();
  }
  // The paths the site was asked for, in order.
  std::vector<std::string> asked() {
    std::vector<std::string> out;
    for (const auto& r : site.requests()) out.push_back(r.target);
    return out;
  }
  // `column` is pasted into the SQL text, and only fixed column names are passed in. NULL reads as
  // "(null)", and the value comes from the first feed row, so this is used where one feed exists.
  std::string stored(const std::string& column) {
    auto r = db.with_conn([&](db::Connection& c) -> core::Result<std::string, db::DbError> {
      auto st = c.prepare("SELECT COALESCE(" + column + ", '(null)') FROM feeds");
      if (!st) return core::unexpected(st.error());
      if (auto s = st->expect_row(); !s) return core::unexpected(s.error());
      return st->column_text(0);
    });
    return must(std::move(r));
  }
  std::int64_t count(const std::string& table) { return store_test::scalar(db, "SELECT COUNT(*) FROM " + table); }

  // A 2-second fetch time-out. Slow replies below wait 3 s before their headers to go past it.
  fetch::Fetcher fetcher{pool, transfer::Transfers(pool.get_executor()), core::Duration::seconds(2)};
  support::ScriptedServer site;
  // `now` carries half a second. Stored times drop it, so `fetched_at` is 1700000000 and the next
  // fetch is at 1700001800.
  core::Instant now{1'700'000'000, 500'000'000};
};

// ---------------------------------------------------------------------------------------
// The address is a feed

TEST_F(AddFeed, AFeedTypedDirectlyIsStoredWithItsArticlesAndValidators) {
  // The ETag and Last-Modified the server sends are stored as the feed's validators for later
  // fetches.
  site.on("/feed.xml", feed_reply("My Blog").header("ETag", "\"v1\"").header("Last-Modified",
                                                                              "Tue, 14 Nov 2023 12:00:00 GMT"));
  Added a = added(site.url("/feed.xml"));
  EXPECT_EQ(a.slug, "my-blog");
  EXPECT_EQ(a.title, "My Blog");
  EXPECT_EQ(a.new_items, 2u);
  EXPECT_EQ(a.ai_folder, std::nullopt);
  // `Added` converts to JSON with its fields in this order, and a missing folder shows as null.
  nlohmann::ordered_json j = a;
  EXPECT_EQ(j.dump(), R"({"slug":"my-blog","title":"My Blog","new_items":2,"ai_folder":null})");

  EXPECT_EQ(asked(), std::vector<std::string>{"/feed.xml"});
  EXPECT_EQ(stored("url"), site.url("/feed.xml"));
  EXPECT_EQ(stored("site_url"), "(null)");  // typed directly: no page to stand in
  EXPECT_EQ(stored("etag"), "\"v1\"");
  EXPECT_EQ(stored("last_modified"), "Tue, 14 Nov 2023 12:00:00 GMT");
  EXPECT_EQ(stored("folder_id"), "(null)");
  // The first scheduled fetch is exactly 1800 s after the time passed in.
  EXPECT_EQ(stored("next_fetch_at"), std::to_string(1'700'000'000 + 1800));
  EXPECT_EQ(count("items"), 2);
  EXPECT_EQ(store_test::scalar(db, "SELECT COUNT(*) FROM items WHERE fetched_at = 1700000000"), 2);
}

// Both redirects are followed, and a typed address is stored under where it ended. The site
// address comes from the feed's own link.
TEST_F(AddFeed, ATypedAddressThatRedirectsIsStoredUnderTheFinalAddress) {
  site.on("/old", Reply::redirect(302, "/moved"));
  site.on("/moved", Reply::redirect(301, "/feed.xml"));
  site.on("/feed.xml", feed_reply("Blog", "https://blog.example/"));
  added(site.url("/old"));
  EXPECT_EQ(stored("url"), site.url("/feed.xml"));
  EXPECT_EQ(stored("site_url"), "https://blog.example/");
}

// ---------------------------------------------------------------------------------------
// The address is a page

TEST_F(AddFeed, APageIsSubscribedThroughTheFeedItAnnounces) {
  // The page is asked for first; it is not a feed, so the feed it announces is fetched next.
  site.on("/blog/", html(announce("posts.rss")));
  site.on("/blog/posts.rss", feed_reply("Posts"));
  Added a = added(site.url("/blog/"));
  EXPECT_EQ(a.title, "Posts");
  EXPECT_EQ(asked(), (std::vector<std::string>{"/blog/", "/blog/posts.rss"}));
  EXPECT_EQ(stored("url"), site.url("/blog/posts.rss"));
  // The feed names no site: the page stands in, at its final address.
  EXPECT_EQ(stored("site_url"), site.url("/blog/"));
  EXPECT_EQ(stored("etag"), "(null)");
}

// The feed's own site address wins over the page it was found through.
TEST_F(AddFeed, AFeedWithItsOwnSiteAddressKeepsIt) {
  site.on("/start", Reply::redirect(302, "/home"));
  site.on("/home", html(announce("/atom", "application/atom+xml")));
  site.on("/atom", feed_reply("Atomic", "https://elsewhere.example/"));
  added(site.url("/start"));
  EXPECT_EQ(stored("site_url"), "https://elsewhere.example/");
}

// Unlike a typed address (see the redirect test above), an announced feed keeps the address the
// page lists, even though fetching it was redirected.
TEST_F(AddFeed, AnAnnouncedFeedIsStoredUnderItsListedAddressThoughItRedirects) {
  site.on("/", html(announce("/moving")));
  site.on("/moving", Reply::redirect(301, "/final.xml"));
  site.on("/final.xml", feed_reply("Mover"));
  added(site.url("/"));
  EXPECT_EQ(stored("url"), site.url("/moving"));
  EXPECT_EQ(stored("site_url"), site.url("/"));
}

// The file link is passed over without a request, so the search goes on to the usual path /feed.
TEST_F(AddFeed, AnAnnouncedLocalFileIsNeverRead) {
  // A feed on disk that a hostile page points at: only web addresses are fetched.
  const std::string file = dir.file("local.xml");
  {
    std::ofstream out(file);
    out << rss("Local secrets");
  }
  site.on("/", html(announce("file://" + file)));
  site.on("/feed", feed_reply("Web"));
  Added a = added(site.url("/"));
  EXPECT_EQ(a.title, "Web");
  EXPECT_EQ(stored("url"), site.url("/feed"));
}

// The second announcement is not dropped as a duplicate: after the first answer of 503, the same
// address is asked again and succeeds.
TEST_F(AddFeed, TheSameFeedAnnouncedTwiceIsTriedTwice) {
  std::atomic<int> calls{0};
  site.on("/", html(announce("/flaky.xml") + announce("/flaky.xml")));
  site.on("/flaky.xml", [&](const support::Request&) {
    return ++calls == 1 ? Reply::with_status(503) : feed_reply("Flaky");
  });
  added(site.url("/"));
  EXPECT_EQ(asked(), (std::vector<std::string>{"/", "/flaky.xml", "/flaky.xml"}));
}

// The usual paths are tried at the site root, not under /a/b/. An HTML page, a 404, a time-out and
// an unasked-for 304 are each skipped. The search stops at the first feed, so /index.xml is never
// asked.
TEST_F(AddFeed, UsualPathsAreTriedAtTheSiteRootSkippingEveryFailure) {
  site.on("/a/b/page.html", html("<title>No feed announced</title>"));
  site.on("/feed", html(""));                       // a page, not a feed
  site.on("/rss", Reply::with_status(404));
  Reply slow = feed_reply("Too slow");
  slow.before_headers = 3s;                          // past the 2-second time-out
  site.on("/feed.xml", slow);
  site.on("/rss.xml", Reply::with_status(304));      // not modified, though nothing was asked
  site.on("/atom.xml", feed_reply("Found", "https://site.example/"));
  site.on("/index.xml", feed_reply("Never asked"));
  Added a = added(site.url("/a/b/page.html"));
  EXPECT_EQ(a.title, "Found");
  EXPECT_EQ(asked(), (std::vector<std::string>{"/a/b/page.html", "/feed", "/rss", "/feed.xml", "/rss.xml",
                                               "/atom.xml"}));
  EXPECT_EQ(stored("url"), site.url("/atom.xml"));
}

// Announced addresses are tried first, in page order, then the usual paths, skipping any already
// asked. After the last one fails the result is `NoFeedFound`, and nothing is stored.
TEST_F(AddFeed, APageWithoutAFeedTriesEachAddressOnceAndFindsNone) {
  // "/feed" is announced and is a usual path: it is asked for once.
  site.on("/", html(announce("/feed") + announce("/broken.xml")));
  site.on("/broken.xml", Reply::ok("this is not a feed", "application/rss+xml"));
  EXPECT_EQ(failure(site.url("/")), "no feed found at this address");
  EXPECT_EQ(asked(), (std::vector<std::string>{"/", "/feed", "/broken.xml", "/rss", "/feed.xml", "/rss.xml",
                                               "/atom.xml", "/index.xml", "/feed.json"}));
  EXPECT_EQ(count("feeds"), 0);
}

// ---------------------------------------------------------------------------------------
// Failures

TEST_F(AddFeed, FailuresOfTheTypedAddressShowTheFetchError) {
  // A typed address that is itself a feed address or fails outright reports the fetch error. A 304
  // counts as a failure, and a 429 gets its own text.
  site.on("/missing", Reply::with_status(404));
  site.on("/unchanged", Reply::with_status(304));
  site.on("/busy", Reply::with_status(429));
  Reply slow = feed_reply("Slow");
  slow.before_headers = 3s;
  site.on("/slow", slow);
  EXPECT_EQ(failure(site.url("/missing")), "server responded with 404");
  EXPECT_EQ(failure(site.url("/unchanged")), "server responded with 304");
  EXPECT_EQ(failure(site.url("/busy")), "server asked to retry later");
  EXPECT_EQ(failure(site.url("/slow")), "request timed out");

  // This server is gone by the time of the request, so its port normally has nothing listening and
  // the connection fails with a network error.
  std::string port;
  {
    support::ScriptedServer gone;
    port = std::to_string(gone.port());
  }
  std::string refused = failure("http://127.0.0.1:" + port + "/feed");
  EXPECT_TRUE(refused.starts_with("network error: ")) << refused;
  EXPECT_EQ(count("feeds"), 0);
}

// Each candidate may take the fetcher's whole time-out; the bound ends the search all the
// same, with the error of the candidate it cut short.
TEST_F(AddFeed, APageAnnouncingManySlowFeedsEndsWithinTheBound) {
  // The extra argument bounds the whole search at 2.5 s. The first candidate times out at 2 s, and
  // the bound then cuts the second short, so the call takes between 2.4 s and 4 s and ends with
  // the time-out text.
  Reply slow = feed_reply("Slow");
  slow.before_headers = 3s;  // past the 2-second time-out
  std::string links;
  for (int i = 0; i < 20; ++i) {
    links += announce("/slow" + std::to_string(i) + ".xml");
    site.on("/slow" + std::to_string(i) + ".xml", slow);
  }
  site.on("/", html(links));
  const auto started = std::chrono::steady_clock::now();
  auto r = support::run(add_feed::add_feed(pool, fetcher, db, address(site.url("/")), {FolderChoice::Unfiled{}}, now,
                                           core::Duration{2, 500'000'000}));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "request timed out");
  EXPECT_GE(took, 2400ms);
  EXPECT_LT(took, 4s);
  // The first candidate timed out on its own and the search went on; the second was cut, or
  // on a slow machine the bound came before it was asked for. None of the rest was asked.
  const auto paths = asked();
  ASSERT_GE(paths.size(), 2u);
  EXPECT_LE(paths.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(paths.begin(), paths.begin() + 2),
            (std::vector<std::string>{"/", "/slow0.xml"}));
  EXPECT_EQ(count("feeds"), 0);
}

// The second add fails with `AlreadySubscribed`, and the counts are unchanged: one feed and its
// two articles.
TEST_F(AddFeed, SubscribingTwiceIsRefusedAndStoresNothing) {
  site.on("/feed.xml", feed_reply("Once"));
  added(site.url("/feed.xml"));
  auto again = add(site.url("/feed.xml"));
  ASSERT_FALSE(again);
  EXPECT_TRUE(std::holds_alternative<AddFeedError::AlreadySubscribed>(again.error().value));
  EXPECT_EQ(again.error().text(), "already subscribed to this feed");
  EXPECT_EQ(count("feeds"), 1);
  EXPECT_EQ(count("items"), 2);
}

// A folder id that does not exist ends in a `Db` error with the not-found text. Neither the feed
// nor its articles remain.
TEST_F(AddFeed, AFolderThatIsGoneIsALibraryError) {
  site.on("/feed.xml", feed_reply("Orphan"));
  auto r = add(site.url("/feed.xml"), {FolderChoice::Given{model::FolderId{999}}});
  ASSERT_FALSE(r);
  ASSERT_TRUE(std::holds_alternative<AddFeedError::Db>(r.error().value));
  EXPECT_EQ(r.error().text(), "not found");
  EXPECT_EQ(count("feeds"), 0);
  EXPECT_EQ(count("items"), 0);
}

// `from` turns `already_exists` into `AlreadySubscribed`. Every other `DbError`, not-found
// included, becomes `Db` and shows the error's own message.
TEST(AddFeedError, TextsAndConversion) {
  EXPECT_EQ(AddFeedError{AddFeedError::Fetch{fetch::FetchError{fetch::FetchError::Http{502}}}}.text(),
            "server responded with 502");
  EXPECT_EQ(AddFeedError{AddFeedError::NoFeedFound{}}.text(), "no feed found at this address");
  EXPECT_TRUE(std::holds_alternative<AddFeedError::AlreadySubscribed>(
      AddFeedError::from(db::DbError::already_exists()).value));
  auto other = AddFeedError::from(db::DbError(db::SqlError::database(1, "disk trouble")));
  ASSERT_TRUE(std::holds_alternative<AddFeedError::Db>(other.value));
  EXPECT_EQ(other.text(), db::DbError(db::SqlError::database(1, "disk trouble")).message());
  EXPECT_EQ(AddFeedError::from(db::DbError::not_found()).text(), "not found");
}

// ---------------------------------------------------------------------------------------
// The folder

TEST_F(AddFeed, AGivenFolderIsUsedAndNothingIsAsked) {
  // A given folder is used as it is, and the agent gets no question.
  auto tech = must(db.create_folder("Tech"));
  site.on("/feed.xml", feed_reply("Given"));
  Added a = added(site.url("/feed.xml"), {FolderChoice::Given{tech.id}});
  EXPECT_EQ(a.ai_folder, std::nullopt);
  EXPECT_EQ(stored("folder_id"), std::to_string(tech.id.value));
  EXPECT_TRUE(fake.asks().empty());
}

// With no folders to choose from, the agent gets no question and the feed stays unfiled.
TEST_F(AddFeed, WithoutFoldersTheAgentIsNotAsked) {
  site.on("/feed.xml", feed_reply("Lonely"));
  Added a = added(site.url("/feed.xml"), {FolderChoice::Ask{saved_client()}});
  EXPECT_EQ(a.ai_folder, std::nullopt);
  EXPECT_EQ(stored("folder_id"), "(null)");
  EXPECT_TRUE(fake.asks().empty());
}

// An answer counts only when its confidence is at least 0.5 and it exactly matches an existing
// folder slug. "Tech" with a different case, "~none" and the unknown "sports" all leave the feed
// unfiled, and so does 0.49.
TEST_F(AddFeed, TheAgentsChoiceCountsFromHalfConfidenceAndOnlyForAFolderSlug) {
  auto news = must(db.create_folder("News"));
  auto tech = must(db.create_folder("Tech"));
  // Putting a feed in Tech first lets the question list it under that folder's sites.
  add_feed("Already there", tech.id);
  struct Case {
    std::string choice;
    double confidence;
    std::optional<model::Folder> folder;
  };
  const std::vector<Case> cases = {
      {"tech", 0.5, tech},   {"news", 0.97, news},     {"tech", 0.49, std::nullopt},
      {"Tech", 0.9, std::nullopt}, {"~none", 0.99, std::nullopt}, {"sports", 0.8, std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // The lambda captures `c` by reference. That is fine because `c` lives through this iteration,
    // which is when the add asks its question.
    fake.on_ask([&](const nlohmann::json&) { return FakeTuko::reply(FakeTuko::folder_answer(c.choice, c.confidence)); });
    std::string path = "/feed-" + std::to_string(i) + ".xml";
    site.on(path, feed_reply("Feed " + std::to_string(i)));
    Added a = added(site.url(path), {FolderChoice::Ask{saved_client()}});
    EXPECT_EQ(a.ai_folder, c.folder ? std::optional(c.folder->slug) : std::nullopt) << c.choice << " " << c.confidence;
    auto folder = store_test::scalar(db, "SELECT COALESCE(folder_id, 0) FROM feeds WHERE url = '" + site.url(path) + "'");
    EXPECT_EQ(folder, c.folder ? c.folder->id.value : 0) << c.choice << " " << c.confidence;
  }
  // Each question named every folder, empty ones included, and the new site.
  ASSERT_EQ(fake.questions().size(), cases.size());
  const nlohmann::json q = fake.questions()[0];
  const nlohmann::json& criteria = q.at("questions").at("folder").at("criteria");
  EXPECT_TRUE(criteria.contains("news") && criteria.contains("tech") && criteria.contains("~none"));
  // Each folder's criteria list the titles of the feeds already in it.
  EXPECT_EQ(criteria.at("tech").at("sites_already_in_it"), nlohmann::json::array({"Already there"}));
  EXPECT_EQ(q.at("state").at("site").at("title"), "Feed 0");
  EXPECT_EQ(q.at("state").at("site").at("address"), site.url("/feed-0.xml"));
}

// A 500, an answer without a folder choice, and a refused key each leave the feed stored with both
// articles, unfiled, and with no `ai_folder`. The agent's failure does not fail the subscription.
TEST_F(AddFeed, AFailedQuestionLeavesTheFeedOutsideAnyFolder) {
  must(db.create_folder("News"));
  const std::vector<std::pair<const char*, Reply>> cases = {
      {"server error", Reply::with_status(500)},
      {"unreadable", Reply::ok("{\"answers\":{}}", "application/json")},
      {"refused key", Reply::with_status(401)},
  };
  int i = 0;
  for (const auto& [name, reply] : cases) {
    // `reply` is copied into the lambda, so the handler keeps its own `Reply` instead of a
    // reference into the loop variable.
    fake.on_ask([r = reply](const nlohmann::json&) { return r; });
    std::string path = "/feed-" + std::to_string(i++) + ".xml";
    site.on(path, feed_reply(name));
    Added a = added(site.url(path), {FolderChoice::Ask{saved_client()}});
    EXPECT_EQ(a.ai_folder, std::nullopt) << name;
    EXPECT_EQ(a.new_items, 2u) << name;
  }
  EXPECT_EQ(store_test::scalar(db, "SELECT COUNT(*) FROM feeds WHERE folder_id IS NULL"), 3);
  EXPECT_TRUE(key_refused());  // the agent client marks a refused key
}

}  // namespace
