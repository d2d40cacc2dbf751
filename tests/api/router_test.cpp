// The router over real sockets with the API's route table and test handlers: which handler a
// request reaches, with which parameters, and what the router itself answers.
#include "api/router.h"
#include "api/support.h"
#include "api/web.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <span>

namespace fixture {
// The assets behind the fallback handler; the tests below expect paths outside the API, like /apix
// or /settings, to come back as text/html from them.
std::span<const web::Asset> table();
}

namespace asio = boost::asio;
using namespace api_test;

namespace {

// Built once at namespace scope, so the fallback lambda in table_router can use it without a
// capture, and every server in the suite shares it.
const web::Assets kFixture{fixture::table()};

// One registration: a method, a pattern whose {name} segments become parameters, and the name its
// test handler echoes back.
struct RouteRow {
  const char* method;
  const char* pattern;
  const char* handler;
};

// The API's route table in registration order.
constexpr RouteRow kRoutes[] = {
    {"GET", "/api/events", "events::stream"},
    {"GET", "/api/sidebar", "folders::sidebar"},
    {"POST", "/api/folders", "folders::create"},
    {"PATCH", "/api/folders/{slug}", "folders::rename"},
    {"DELETE", "/api/folders/{slug}", "folders::delete"},
    {"PUT", "/api/folders/{slug}/position", "folders::move_to"},
    {"POST", "/api/feeds", "feeds::subscribe"},
    {"DELETE", "/api/feeds/{slug}", "feeds::unsubscribe"},
    {"PUT", "/api/feeds/{slug}/position", "feeds::move_to"},
    {"PUT", "/api/feeds/{slug}/title", "feeds::rename"},
    {"GET", "/api/feeds/{slug}/filters", "filters::show"},
    {"PUT", "/api/feeds/{slug}/filters", "filters::save"},
    {"GET", "/api/feeds/{feed}/items/{item}", "items::open"},
    {"PATCH", "/api/feeds/{feed}/items/{item}", "items::update"},
    {"POST", "/api/refresh", "feeds::refresh"},
    {"GET", "/api/items", "items::list"},
    {"POST", "/api/items/mark-read", "items::mark_read"},
    {"GET", "/api/opml", "opml::export"},
    {"POST", "/api/opml", "opml::import_file"},
    {"GET", "/api/settings", "settings::show"},
    {"PUT", "/api/settings/api-key", "settings::save_api_key"},
    {"DELETE", "/api/settings/api-key", "settings::remove_api_key"},
    {"PUT", "/api/settings/ai", "settings::set_ai"},
    {"GET", "/api/sync", "sync::show"},
    {"DELETE", "/api/sync", "sync::sign_out"},
    {"PUT", "/api/sync/orrinbay-key", "sync::set_orrinbay_key"},
    {"DELETE", "/api/sync/orrinbay-key", "sync::remove_orrinbay_key"},
    {"POST", "/api/sync/orrinbay-key/from-this-device", "sync::send_saved_orrinbay_key"},
    {"POST", "/api/sync/login", "sync::start_login"},
    {"POST", "/api/sync/login/finish", "sync::finish_login"},
};

// Each test handler answers its name and the parameters it was given.
server::Response describe(const std::string& name, const api::Call& call) {
  // The query is copied into a std::string for the JSON. Each parameter key is added only when the
  // route filled it, so a route without parameters yields no such keys, and the test's value(p,
  // "") then reads "".
  nlohmann::json out = {{"handler", name}, {"query", std::string(call.query())}};
  for (const char* p : {"slug", "feed", "item"}) {
    if (!call.params[p].empty()) out[p] = std::string(call.params[p]);
  }
  server::Response r;
  // The x-handler header survives a HEAD answer that drops the body. Its absence in the tests
  // below shows the router answered without any handler running.
  r.headers.add("content-type", "application/json");
  r.headers.add("x-handler", name);
  r.body = out.dump();
  return r;
}

std::shared_ptr<api::Router> table_router() {
  // The fallback serves a fixture asset for the request's target when no route matches. That is
  // why the unmatched paths outside /api answer 200 with HTML.
  auto router = std::make_shared<api::Router>([](api::Call call) -> asio::awaitable<server::Response> {
    co_return web::serve(kFixture, call.request.target);
  });
  for (const auto& row : kRoutes) {
    // Each lambda keeps its own copy of its row's name, so every handler answers with the name it
    // was registered under.
    std::string name = row.handler;
    router->add(row.method, row.pattern, [name](api::Call call) -> asio::awaitable<server::Response> {
      co_return describe(name, call);
    });
  }
  return router;
}

// Each TEST_F starts its own server on its own port, with a fresh router built from kRoutes.
struct RouterTest : ::testing::Test {
  TestServer srv{table_router()};
};

TEST_F(RouterTest, EveryRouteReachesItsHandlerWithItsParameters) {
  struct Case {
    std::string method, path, handler;
    nlohmann::json params;
  };
  // One case per row of kRoutes, in the same order, plus one with an escaped slash. Parameters
  // arrive percent-decoded: a%20b becomes "a b" and caf%C3%A9 becomes café. A query such as ?x=1
  // does not stop a match.
  const Case cases[] = {
      {"GET", "/api/events", "events::stream", {}},
      {"GET", "/api/sidebar?x=1", "folders::sidebar", {}},
      {"POST", "/api/folders", "folders::create", {}},
      {"PATCH", "/api/folders/reading", "folders::rename", {{"slug", "reading"}}},
      {"DELETE", "/api/folders/reading", "folders::delete", {{"slug", "reading"}}},
      {"PUT", "/api/folders/reading/position", "folders::move_to", {{"slug", "reading"}}},
      {"POST", "/api/feeds", "feeds::subscribe", {}},
      {"DELETE", "/api/feeds/a%20b", "feeds::unsubscribe", {{"slug", "a b"}}},
      {"PUT", "/api/feeds/news/position", "feeds::move_to", {{"slug", "news"}}},
      {"PUT", "/api/feeds/news/title", "feeds::rename", {{"slug", "news"}}},
      {"GET", "/api/feeds/news/filters", "filters::show", {{"slug", "news"}}},
      {"PUT", "/api/feeds/news/filters", "filters::save", {{"slug", "news"}}},
      // Matching comes before decoding: an escaped slash stays inside one segment.
      {"GET", "/api/feeds/x%2Fy/filters", "filters::show", {{"slug", "x/y"}}},
      {"GET", "/api/feeds/caf%C3%A9/items/first", "items::open", {{"feed", "café"}, {"item", "first"}}},
      {"PATCH", "/api/feeds/n/items/i", "items::update", {{"feed", "n"}, {"item", "i"}}},
      {"POST", "/api/refresh", "feeds::refresh", {}},
      {"GET", "/api/items?unread=true", "items::list", {}},
      {"POST", "/api/items/mark-read", "items::mark_read", {}},
      {"GET", "/api/opml", "opml::export", {}},
      {"POST", "/api/opml", "opml::import_file", {}},
      {"GET", "/api/settings", "settings::show", {}},
      {"PUT", "/api/settings/api-key", "settings::save_api_key", {}},
      {"DELETE", "/api/settings/api-key", "settings::remove_api_key", {}},
      {"PUT", "/api/settings/ai", "settings::set_ai", {}},
      {"GET", "/api/sync", "sync::show", {}},
      {"DELETE", "/api/sync", "sync::sign_out", {}},
      {"PUT", "/api/sync/orrinbay-key", "sync::set_orrinbay_key", {}},
      {"DELETE", "/api/sync/orrinbay-key", "sync::remove_orrinbay_key", {}},
      {"POST", "/api/sync/orrinbay-key/from-this-device", "sync::send_saved_orrinbay_key", {}},
      {"POST", "/api/sync/login", "sync::start_login", {}},
      {"POST", "/api/sync/login/finish", "sync::finish_login", {}},
  };
  // Every case runs over HTTP/1.1 and then HTTP/2, so both protocols must route alike.
  for (bool h2 : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.method + " " + c.path + (h2 ? " over HTTP/2" : ""));
      auto r = fetch(srv.port(), {.method = c.method, .path = c.path, .http2 = h2});
      // ASSERT rather than EXPECT: a non-200 body is not necessarily JSON, and
      // nlohmann::json::parse would throw on it.
      ASSERT_EQ(r.status, 200) << r.body;
      auto got = nlohmann::json::parse(r.body);
      EXPECT_EQ(got["handler"], c.handler);
      for (const char* p : {"slug", "feed", "item"}) {
        // A case written with {} holds a JSON null, not an object, and value() throws on a
        // non-object. The is_object check turns such cases into an expected "" for every key.
        const std::string want = c.params.is_object() ? c.params.value(p, "") : "";
        EXPECT_EQ(got.value(p, ""), want);
      }
    }
  }
}

TEST_F(RouterTest, KnownPathWithAnotherMethodAnswers405WithAllow) {
  struct Case {
    std::string method, path, allow;
  };
  // Allow lists the methods registered for that exact pattern, in registration order, with HEAD
  // right after GET. For example, /api/feeds/{slug}/filters has GET then PUT, giving
  // "GET,HEAD,PUT". HEAD on /api/refresh is refused because only POST is registered there.
  for (const Case& c : {Case{"PUT", "/api/feeds/news", "DELETE"},
                        Case{"POST", "/api/feeds/news/filters", "GET,HEAD,PUT"},
                        Case{"GET", "/api/folders/reading", "PATCH,DELETE"},
                        Case{"POST", "/api/sidebar", "GET,HEAD"},
                        Case{"DELETE", "/api/items", "GET,HEAD"},
                        Case{"HEAD", "/api/refresh", "POST"}}) {
    for (bool h2 : {false, true}) {
      SCOPED_TRACE(c.method + " " + c.path);
      auto r = fetch(srv.port(), {.method = c.method, .path = c.path, .http2 = h2});
      EXPECT_EQ(r.status, 405);
      EXPECT_EQ(r.header("allow"), c.allow);
      // A 405 carries no body, and over both protocols it says so with content-length 0.
      EXPECT_EQ(r.body, "");
      EXPECT_EQ(r.header("content-length"), "0");
    }
  }
}

// No HEAD route is registered: the GET handler runs, as x-handler shows. The answer keeps the
// length of the body it would have sent, though none is sent.
TEST_F(RouterTest, HeadIsAnsweredByTheGetHandlerWithoutBody) {
  auto get = fetch(srv.port(), {.path = "/api/sidebar"});
  auto head = fetch(srv.port(), {.method = "HEAD", .path = "/api/sidebar"});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header("x-handler"), "folders::sidebar");
  EXPECT_EQ(head.header("content-type"), get.header("content-type"));
  EXPECT_EQ(head.header("content-length"), std::to_string(get.body.size()));
}

TEST_F(RouterTest, UnmatchedPathsFallThroughWhateverTheMethod) {
  struct Case {
    std::string method, path;
    long status;
    std::string content_type;
  };
  // Under /api, including /api itself, an unmatched path gets the router's own JSON 404 whatever
  // the method. Paths outside that prefix, such as /apix or /API/sidebar, go to the fallback's
  // HTML even for POST. An empty trailing segment does not fill a {name} parameter.
  for (const Case& c : {
           Case{"GET", "/api/feeds/", 404, "application/json"},  // a trailing slash is another path
           Case{"GET", "/api", 404, "application/json"},
           Case{"DELETE", "/api/nothing/here", 404, "application/json"},
           Case{"GET", "/api/feeds/a/items/", 404, "application/json"},
           Case{"GET", "/apix", 200, "text/html; charset=utf-8"},
           Case{"GET", "/API/sidebar", 200, "text/html; charset=utf-8"},  // case-sensitive
           Case{"POST", "/settings", 200, "text/html; charset=utf-8"},
       }) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto r = fetch(srv.port(), {.method = c.method, .path = c.path});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("content-type"), c.content_type);
    if (c.status == 404) {
      EXPECT_EQ(r.body, R"({"error":"not found"})");
    }
    // Whether the answer is a 404 or from the fallback, no route handler ran.
    EXPECT_FALSE(r.header("x-handler"));
  }
}

TEST_F(RouterTest, ParameterThatIsNotUtf8IsRefusedBeforeTheHandler) {
  struct Case {
    std::string path, text;
  };
  // Each escape decodes to bytes that are not valid UTF-8: a lone FF, a C3 lead byte followed by
  // '(', and ED A0 80, the encoding of a surrogate. The 400 names the parameter that failed.
  for (const Case& c : {Case{"/api/feeds/%FF/filters", "Invalid URL: Invalid UTF-8 in `slug`"},
                        Case{"/api/feeds/ok/items/%C3%28", "Invalid URL: Invalid UTF-8 in `item`"},
                        Case{"/api/feeds/%ED%A0%80/items/x", "Invalid URL: Invalid UTF-8 in `feed`"}}) {
    SCOPED_TRACE(c.path);
    auto r = fetch(srv.port(), {.path = c.path});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.body, c.text);
    EXPECT_FALSE(r.header("x-handler"));
  }
}

// The query excludes the '?', so "/?" gives an empty query. Absolute-form targets lose their
// scheme and authority, leaving an empty path when none follows the host. The "*" target passes
// through as the path.
TEST(Target, SplitsPathAndQuery) {
  struct Case {
    std::string target, path, query;
  };
  for (const Case& c : {Case{"/a/b?x=1&y", "/a/b", "x=1&y"}, Case{"/a", "/a", ""},
                        Case{"/?", "/", ""}, Case{"http://host:1/p?q", "/p", "q"},
                        Case{"http://host", "", ""}, Case{"*", "*", ""}}) {
    auto t = api::split_target(c.target);
    EXPECT_EQ(t.path, c.path) << c.target;
    EXPECT_EQ(t.query, c.query) << c.target;
  }
}

}  // namespace
