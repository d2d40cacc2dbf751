// Other web pages are kept out: an unknown Host while on loopback, and a cross-origin request
// that is not GET or HEAD, are refused before any handler runs.
#include "server/guard.h"
#include "api/support.h"

#include <gtest/gtest.h>

#include <atomic>

namespace asio = boost::asio;
using namespace api_test;

namespace {

struct GuardTest : ::testing::Test {
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  TestServer srv{std::make_shared<FnHandler>([c = calls](server::Request r) -> asio::awaitable<server::Response> {
    ++*c;
    co_return server::plain_text(200, r.target.starts_with("/x?") || r.target == "/" ? "handled " + r.target
                                                                                   : "handled");
  })};
  std::string port = std::to_string(srv.port());
};

TEST_F(GuardTest, HostMustNameThisServerWhileOnLoopback) {
  struct Case {
    std::string host;
    bool allowed;
  };
  for (const Case& c : {Case{"127.0.0.1:" + port, true}, Case{"localhost:" + port, true},
                        Case{"LocalHost:" + port, true}, Case{"[::1]:" + port, true},
                        Case{"evil.example:" + port, false}, Case{"localhost", false},
                        Case{"127.0.0.1", false}, Case{"localhost:1" + port, false},
                        Case{"127.0.0.2:" + port, false}, Case{"localhost.:" + port, false},
                        Case{"", false}}) {
    for (bool h2 : {false, true}) {
      if (h2 && c.host.empty()) continue;  // nghttp2 itself resets a stream with an empty :authority
      SCOPED_TRACE(c.host + (h2 ? " over HTTP/2" : ""));
      const int before = *calls;
      Reply r;
      if (h2) {
        r = h2_exchange(srv.port(), {{.path = "/x", .headers = {"Host: " + c.host}}}).replies.at(0);
      } else {
        r = fetch(srv.port(), {.path = "/x", .headers = {"Host: " + c.host}});
      }
      if (c.allowed) {
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "handled");
        EXPECT_EQ(*calls, before + 1);
      } else {
        EXPECT_EQ(r.status, 403);
        EXPECT_EQ(r.body, "forbidden: unknown host");
        EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
        EXPECT_EQ(*calls, before);
      }
    }
  }
}

TEST_F(GuardTest, Http2HostFieldMustAgreeWithAuthority) {
  const std::string own = "127.0.0.1:" + port;
  auto same = h2_exchange(srv.port(), {{.path = "/x", .headers = {"Host: " + own}, .authority = own}});
  EXPECT_EQ(same.replies.at(0).status, 200);
  auto other = h2_exchange(srv.port(),
                           {{.path = "/x", .headers = {"Host: evil.example"}, .authority = own}});
  EXPECT_EQ(other.replies.at(0).status, 403);
  EXPECT_EQ(other.replies.at(0).body, "forbidden: unknown host");
}

TEST_F(GuardTest, RequestWithoutHostIsLetThrough) {
  RawClient c(srv.port());
  c.send("GET /x HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(c.read_to_close(2s));
  EXPECT_TRUE(c.received().starts_with("HTTP/1.0 200")) << c.received();
  EXPECT_TRUE(c.received().ends_with("handled"));
}

TEST_F(GuardTest, TwoHostHeadersAreRefused) {
  RawClient c(srv.port());
  c.send("GET /x HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nHost: evil.example\r\n\r\n");
  ASSERT_TRUE(c.read_until("forbidden: unknown host", 2s)) << c.received();
  EXPECT_EQ(*calls, 0);
}

// The authority of an absolute-form target replaces Host and meets the same check; a request
// that names no host, or folds a header line, is malformed.
TEST_F(GuardTest, AbsoluteTargetsMissingHostsAndFoldedLines) {
  const std::string own = "127.0.0.1:" + port;
  struct Case {
    std::string request;
    std::string status_line;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"GET http://evil.example/x HTTP/1.1\r\nHost: " + own + "\r\n\r\n", "HTTP/1.1 403", "forbidden: unknown host"},
      {"GET HTTP://user@evil.example:" + port + "/x HTTP/1.1\r\nHost: " + own + "\r\n\r\n", "HTTP/1.1 403",
       "forbidden: unknown host"},
      {"GET http://" + own + "/x?a=1 HTTP/1.1\r\nHost: evil.example\r\n\r\n", "HTTP/1.1 200", "handled /x?a=1"},
      {"GET http://" + own + " HTTP/1.1\r\n\r\n", "HTTP/1.1 200", "handled /"},
      {"POST http://" + own + "/x HTTP/1.1\r\nHost: " + own + "\r\nOrigin: http://evil.example\r\n\r\n",
       "HTTP/1.1 403", "forbidden: cross-origin request"},
      {"GET ftp://" + own + "/x HTTP/1.1\r\nHost: " + own + "\r\n\r\n", "HTTP/1.1 400", ""},
      {"GET /x HTTP/1.1\r\n\r\n", "HTTP/1.1 400", ""},
      {"GET /x HTTP/1.1\r\nHost: " + own + "\r\nX-Folded: a\r\n b\r\n\r\n", "HTTP/1.1 400", ""},
      {"GET /x HTTP/1.1\r\nHost: evil.example\r\n\t" + own + "\r\n\r\n", "HTTP/1.1 400", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const int before = *calls;
    RawClient client(srv.port());
    client.send(c.request);
    ASSERT_TRUE(client.read_until("\r\n\r\n", 2s)) << client.received();
    if (!c.body.empty()) {
      ASSERT_TRUE(client.read_until(c.body, 2s)) << client.received();
    }
    EXPECT_TRUE(client.received().starts_with(c.status_line)) << client.received();
    EXPECT_EQ(*calls, before + (c.status_line.ends_with("200") ? 1 : 0));
  }
}

TEST_F(GuardTest, CrossOriginChangesAreRefused) {
  const std::string own = "http://127.0.0.1:" + port;
  struct Case {
    std::string method, origin;
    bool allowed;
  };
  for (const Case& c : {Case{"POST", own, true}, Case{"PUT", "HTTP://127.0.0.1:" + port, true},
                        Case{"DELETE", "", true}, Case{"GET", "http://evil.example", true},
                        Case{"HEAD", "http://evil.example", true},
                        Case{"POST", "http://evil.example", false},
                        Case{"PATCH", "http://localhost:" + port, false},  // another origin than the Host's
                        Case{"POST", "https://127.0.0.1:" + port, false}, Case{"DELETE", "null", false},
                        Case{"OPTIONS", "http://evil.example", false}}) {
    for (bool h2 : {false, true}) {
      SCOPED_TRACE(c.method + " from " + c.origin + (h2 ? " over HTTP/2" : ""));
      const int before = *calls;
      std::vector<std::string> headers;
      if (!c.origin.empty()) headers.push_back("Origin: " + c.origin);
      const Ask ask{.method = c.method, .path = "/x", .headers = headers, .body = "{}"};
      Reply r = h2 ? h2_exchange(srv.port(), {ask}).replies.at(0) : fetch(srv.port(), ask);
      if (c.allowed) {
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(*calls, before + 1);
      } else {
        EXPECT_EQ(r.status, 403);
        EXPECT_EQ(r.body, "forbidden: cross-origin request");
        EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
        EXPECT_EQ(*calls, before);
      }
    }
  }
  // The page served as localhost may change things as localhost.
  auto local = fetch(srv.port(), {.method = "POST",
                                  .path = "/x",
                                  .headers = {"Host: localhost:" + port, "Origin: http://localhost:" + port},
                                  .body = "{}"});
  EXPECT_EQ(local.status, 200);
}

TEST_F(GuardTest, RefusedRequestWithUnreadBodyStillGetsItsAnswer) {
  RawClient c(srv.port());
  c.send("POST /x HTTP/1.1\r\nHost: 127.0.0.1:" + port +
         "\r\nOrigin: http://evil.example\r\nContent-Length: 100000\r\n\r\n" + std::string(50000, 'a'));
  ASSERT_TRUE(c.read_until("forbidden: cross-origin request", 2s)) << c.received();
  c.send(std::string(50000, 'a'));
  EXPECT_TRUE(c.read_to_close(3s));
  EXPECT_EQ(*calls, 0);
}

// Bound to every interface, any Host is served, but forgery is still refused.
TEST(GuardWildcard, OnlyTheOriginCheckApplies) {
  server::Guard guard({asio::ip::make_address("0.0.0.0"), 7777});
  server::Request get;
  get.method = "GET";
  get.target = "/";
  get.headers.add("host", "reader.lan:7777");
  EXPECT_FALSE(guard.check(get));
  server::Request post = get;
  post.method = "POST";
  post.headers.add("origin", "http://reader.lan:7777");
  EXPECT_FALSE(guard.check(post));
  server::Request forged;
  forged.method = "POST";
  forged.headers.add("host", "reader.lan:7777");
  forged.headers.add("origin", "http://evil.example");
  auto refused = guard.check(forged);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403u);
  EXPECT_EQ(refused->bytes(), "forbidden: cross-origin request");
}

TEST(GuardPorts, DefaultPortMayBeLeftOut) {
  server::Guard guard({asio::ip::make_address("127.0.0.1"), 80});
  for (const std::string host : {"localhost", "localhost:80", "127.0.0.1"}) {
    server::Request r;
    r.method = "POST";
    r.headers.add("host", host);
    r.headers.add("origin", "http://" + host);
    EXPECT_FALSE(guard.check(r)) << host;
  }
  server::Request v6;
  v6.method = "GET";
  v6.headers.add("host", "[::1]");
  EXPECT_FALSE(server::Guard({asio::ip::make_address("::1"), 80}).check(v6));
}

}  // namespace
