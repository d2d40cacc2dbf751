// Server start and shutdown with the real poller: the bound address, both protocols on the
// real routes, the poller's events reaching open streams, and shutdown with work in progress.
#include "server/server.h"
#include "api/support.h"
#include "store/library.h"
#include "store/store_fixture.h"
#include "support/scripted_server.h"
#include "sync.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <future>
#include <thread>

namespace asio = boost::asio;
using namespace api_test;
using store_test::must;

namespace {

// The feed holds two items, which is why each refresh or subscription below reports two new items.
const char* kRss = R"(<?xml version="1.0"?>
<rss version="2.0"><channel><title>Site News</title>
<item><guid>1</guid><title>First</title></item><item><guid>2</guid><title>Second</title></item>
</channel></rss>)";

// srv is optional so that begin_shutdown can move it out and TearDown can tell whether the server
// still needs stopping.
struct StartTest : ::testing::Test {
  store_test::TempDir dir;
  db::Db db = must(db::Db::open(dir.file("library.db")));
  // As the program has them: the pool outlives the runtime.
  asio::thread_pool pool{4};
  server::Runtime runtime{4};
  std::optional<server::Server> srv;
  unsigned short port = 0;

  // Binding port 0 on loopback lets the system choose a free port; the real port is read back from
  // the server's address.
  void start() {
    asio::ip::tcp::acceptor listener(runtime.context(), {asio::ip::make_address("127.0.0.1"), 0});
    auto s = server::start(pool, db, std::move(listener));
    ASSERT_TRUE(s) << s.error().message();
    srv.emplace(std::move(*s));
    port = srv->addr.port();
  }
  // The server is moved into its shutdown task and the optional is emptied, so TearDown will not
  // shut it down a second time. The task then runs on the runtime, and the caller waits on the
  // returned future.
  std::future<core::Result<void, server::ServerError>> begin_shutdown() {
    auto task = std::move(*srv).shutdown();
    srv.reset();
    return asio::co_spawn(runtime.context(), std::move(task), asio::use_future);
  }
  // If a test left the server running, it is shut down here, with a 10 s limit. The runtime is
  // then stopped before the pool is joined.
  void TearDown() override {
    if (srv) {
      EXPECT_EQ(begin_shutdown().wait_for(10s), std::future_status::ready);
    }
    runtime.stop();
    pool.join();
  }
  std::string stream_request() const {
    return "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  }
};

TEST_F(StartTest, PortZeroAndBothProtocolsOnTheRealRoutes) {
  start();
  EXPECT_NE(port, 0);
  EXPECT_TRUE(srv->addr.address().is_loopback());
  for (bool h2 : {false, true}) {
    SCOPED_TRACE(h2 ? "HTTP/2" : "HTTP/1.1");
    // Folder "One" is created over HTTP/1.1 and folder "Two" over HTTP/2, so each protocol makes a
    // real write through the store.
    auto r = fetch(port, {.method = "POST", .path = "/api/folders",
                          .headers = {"Content-Type: application/json"},
                          .body = h2 ? R"({"name":"Two"})" : R"({"name":"One"})", .http2 = h2});
    EXPECT_EQ(r.version, h2 ? CURL_HTTP_VERSION_2_0 : CURL_HTTP_VERSION_1_1);
    EXPECT_EQ(r.status, 201);
    r = fetch(port, {.path = "/api/sidebar", .http2 = h2});
    EXPECT_EQ(r.status, 200);
    // In both rounds the folder list starts with "one", and nothing is unread or starred yet.
    EXPECT_TRUE(r.body.starts_with(R"({"total_unread":0,"total_starred":0,"folders":[{"slug":"one")")) << r.body;
    r = fetch(port, {.path = "/api/items?limit=x", .http2 = h2});
    EXPECT_EQ(r.status, 400);
    r = fetch(port, {.path = "/api/items", .http2 = h2});
    EXPECT_EQ(r.body, R"({"items":[],"next_cursor":null})");
    r = fetch(port, {.path = "/api/nothing", .http2 = h2});
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, R"({"error":"not found"})");
    r = fetch(port, {.method = "PUT", .path = "/api/sidebar", .http2 = h2});
    EXPECT_EQ(r.status, 405);
    EXPECT_EQ(r.header("allow"), "GET,HEAD");
    r = fetch(port, {.path = "/api/sync", .http2 = h2});
    // A library that has never synced reports every sync field as null and nothing pending.
    EXPECT_EQ(r.body, R"({"email":null,"pending":0,"access":null,"access_error":null,)"
                      R"("last_synced_at":null,"last_failure":null,"clock_warning":null,"ended_email":null})");
    EXPECT_EQ(fetch(port, {.path = "/", .http2 = h2}).status, 200);
  }
  auto done = begin_shutdown();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(done.get());
}

// No page of another site may frame the reader, whatever answers: the page, the API, its
// errors and the HTTP layer's own refusals.
TEST_F(StartTest, EveryAnswerForbidsFraming) {
  start();
  // The policy must forbid framing and keep scripts and base URLs to this site or none, while
  // images may load from any http or https host. It must not allow unsafe-eval.
  const std::string csp(server::kContentSecurityPolicy);
  for (const char* part : {"frame-ancestors 'none'", "script-src 'self';", "base-uri 'none'",
                           "img-src 'self' http: https:"}) {
    EXPECT_NE(csp.find(part), std::string::npos) << part;
  }
  EXPECT_EQ(csp.find("unsafe-eval"), std::string::npos);
  // Every answer, whatever its status, must carry X-Frame-Options DENY and the same policy header.
  const auto check = [&](const Reply& r, long status) {
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.header("x-frame-options"), "DENY");
    EXPECT_EQ(r.header("content-security-policy"), csp);
  };
  for (bool h2 : {false, true}) {
    SCOPED_TRACE(h2 ? "HTTP/2" : "HTTP/1.1");
    check(fetch(port, {.path = "/", .http2 = h2}), 200);
    check(fetch(port, {.path = "/api/sidebar", .http2 = h2}), 200);
    check(fetch(port, {.path = "/api/nothing", .http2 = h2}), 404);
    check(fetch(port, {.method = "PUT", .path = "/api/sidebar", .http2 = h2}), 405);
    // A write whose Origin is another site is refused with 403, and that refusal carries the
    // headers too.
    check(fetch(port, {.method = "POST", .path = "/api/folders", .headers = {"Origin: http://evil.example"},
                       .http2 = h2}), 403);
  }
  RawClient raw(port);
  // "Bad header" has no colon, so the HTTP layer refuses it itself before any route runs.
  raw.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nBad header\r\n\r\n");
  ASSERT_TRUE(raw.read_to_close(3s));
  EXPECT_TRUE(raw.received().starts_with("HTTP/1.1 400")) << raw.received();
  std::string head = raw.received();
  // Lowercasing the head lets the test find the header whatever case the raw reply uses.
  std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
  EXPECT_NE(head.find("x-frame-options: deny\r\n"), std::string::npos) << head;
}

TEST_F(StartTest, RefreshEventsReachEveryOpenStream) {
  support::ScriptedServer site;
  site.on("/feed.xml", support::Reply::ok(kRss, "application/rss+xml"));
  must(db.insert_feed(model::NewFeed{std::nullopt, store_test::address(site.url("/feed.xml")), "Site News",
                                     std::nullopt},
                      core::Instant{99999999999, 0}));
  start();
  RawClient a(port), b(port);
  a.send(stream_request());
  b.send(stream_request());
  // The headers come after the stream has subscribed.
  ASSERT_TRUE(a.read_until("\r\n\r\n", 3s));
  ASSERT_TRUE(b.read_until("\r\n\r\n", 3s));
  // No fetch has happened before the refresh is asked for.
  EXPECT_TRUE(site.requests().empty());

  // A refresh with an empty body schedules every feed; the library holds one.
  auto r = fetch(port, {.method = "POST", .path = "/api/refresh",
                        .headers = {"Content-Type: application/json"}, .body = "{}"});
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(r.body, R"({"scheduled":1})");
  const std::string started = "data: {\"type\":\"batch_started\",\"feeds\":1}\n\n";
  const std::string refreshed = "data: {\"type\":\"feed_refreshed\",\"feed\":\"site-news\",\"new_items\":2}\n\n";
  const std::string finished = "data: {\"type\":\"batch_finished\",\"health\":\"online\"}\n\n";
  // Each stream must see the batch start, then the feed's refresh with its two new items, then the
  // batch end, in that order.
  for (RawClient* c : {&a, &b}) {
    ASSERT_TRUE(c->read_until(finished, 10s)) << c->received();
    const auto& got = c->received();
    EXPECT_LT(got.find(started), got.find(refreshed));
    EXPECT_LT(got.find(refreshed), got.find(finished));
  }
  // Both streams were fed by one refresh: the site was fetched only once.
  EXPECT_EQ(site.requests("/feed.xml").size(), 1u);
}

// Shutdown must end an open event stream instead of waiting for it, and the client then sees its
// connection close.
TEST_F(StartTest, ShutdownEndsOpenStreams) {
  start();
  RawClient c(port);
  c.send(stream_request());
  ASSERT_TRUE(c.read_until("\r\n\r\n", 3s));
  auto done = begin_shutdown();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(done.get());
  EXPECT_TRUE(c.read_to_close(3s));
  // Nothing is accepted any more.
  EXPECT_NE(fetch(port, {.path = "/api/sidebar"}).error, "");
}

TEST_F(StartTest, ShutdownWaitsForTheAnswerInProgress) {
  support::ScriptedServer site;
  auto slow = support::Reply::ok(kRss, "application/rss+xml");
  // The site holds its headers back for 1500 ms, so the fetch is still running when shutdown
  // begins.
  slow.before_headers = 1500ms;
  site.on("/slow.xml", slow);
  start();
  auto answer = std::async(std::launch::async, [&] {
    return fetch(port, {.method = "POST", .path = "/api/feeds", .headers = {"Content-Type: application/json"},
                        .body = R"({"url":")" + site.url("/slow.xml") + R"("})"});
  });
  // This polls for up to 3 s (300 × 10 ms) until the site has received the server's fetch, so the
  // request has been taken on.
  for (int i = 0; i < 300 && site.requests().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(site.requests().empty());
  auto done = begin_shutdown();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(done.get());
  // The connection was drained, not cut: the request the server had taken on was carried
  // through, its fetch included, and the feed is stored.
  ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
  auto r = answer.get();
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.status, 201);
  // The add finished with the fetched title, its slug "site-news", and the feed's two items.
  EXPECT_TRUE(r.body.starts_with(R"({"slug":"site-news","title":"Site News","new_items":2)")) << r.body;
}

// Transfers hold no thread of the pool that store calls need: with far more subscriptions
// waiting on a silent host than the pool has threads, the sidebar still answers.
TEST_F(StartTest, ASilentHostHoldsUpNothingElse) {
  // Each of the 200 waiting requests holds several sockets in this one process: the client's, the
  // server's side and the fetch to the silent host. The soft open-file limit is therefore raised
  // to the hard one.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  auto silent = std::make_unique<support::ScriptedServer>();
  auto never = support::Reply::ok(kRss, "application/rss+xml");
  // The headers are held back for 60 s, far longer than the test runs, so every fetch stays in
  // flight.
  never.before_headers = 60s;
  silent->on("/feed.xml", never);
  start();

  constexpr std::size_t kWaiting = 200;
  std::vector<std::unique_ptr<RawClient>> waiting;
  const std::string body = R"({"url":")" + silent->url("/feed.xml") + R"("})";
  for (std::size_t i = 0; i < kWaiting; ++i) {
    waiting.push_back(std::make_unique<RawClient>(port));
    // A raw request with a Content-Length leaves each connection waiting for its answer without a
    // client thread per request.
    waiting.back()->send("POST /api/feeds HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\n\r\n" + body);
  }
  // This waits for up to 10 s (1000 × 10 ms) until all 200 fetches have reached the silent host at
  // once.
  for (int i = 0; i < 1000 && silent->requests().size() < kWaiting; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(silent->requests().size(), kWaiting);

  for (int i = 0; i < 5; ++i) {
    auto asked = std::chrono::steady_clock::now();
    auto r = fetch(port, {.path = "/api/sidebar"});
    EXPECT_EQ(r.status, 200);
    // With 200 transfers in flight against 4 pool threads, a sidebar answer within 1 s shows that
    // no transfer holds a pool thread.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);  // the pool has 4 threads
  }
  silent.reset();  // the fetches fail now, so that shutdown need not wait out their time-out
  // Once the host is gone each fetch fails, and every waiting request gets an answer head.
  for (auto& c : waiting) EXPECT_TRUE(c->read_until("\r\n\r\n", 5s));
}

// An unset variable gives the default URL. Any text that is valid UTF-8, even empty or not a URL,
// is returned as it stands, while a 0xFF byte makes it fall back to the default.
TEST(SyncApi, FromTheEnvironment) {
  ::unsetenv("LARKSPINDLE_SYNC_API");
  EXPECT_EQ(server::sync_api_from_env(), larkspindle::sync::DEFAULT_API_URL);
  for (const char* text : {"", " not a url ", "http://127.0.0.1:9/"}) {
    ::setenv("LARKSPINDLE_SYNC_API", text, 1);
    EXPECT_EQ(server::sync_api_from_env(), text);
  }
  ::setenv("LARKSPINDLE_SYNC_API", "https://sync.example/\xff", 1);
  EXPECT_EQ(server::sync_api_from_env(), larkspindle::sync::DEFAULT_API_URL);
  ::unsetenv("LARKSPINDLE_SYNC_API");
}

}  // namespace
