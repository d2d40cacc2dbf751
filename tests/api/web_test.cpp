// The built-in file table (generated from a fixture folder at build time) and the fallback
// route that serves it; and the API error's answers.
#include "api/error.h"
#include "api/router.h"
#include "api/support.h"
#include "api/web.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <fstream>
#include <iterator>

namespace fixture {
// The table is generated at build time from the fixture folder, and every test here reads it
// through kFixture.
std::span<const web::Asset> table();
}

namespace asio = boost::asio;
using namespace api_test;

namespace {

const web::Assets kFixture{fixture::table()};

// Reads a fixture file from the source tree as raw bytes; a file that cannot be opened yields an
// empty string.
std::string file(const std::string& path) {
  std::ifstream in(std::string(LARKSPINDLE_SOURCE_DIR) + "/tests/testdata/web-site/" + path,
                   std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Order is by bytes, not letters: "assets/Zed-x1.js" comes before "assets/index-abc123.js" because
// 'Z' (0x5A) sorts below 'i' (0x69). Each entry must match its file's bytes and 32-byte SHA-256
// digest. An extension with no known type, such as .txt, gets application/octet-stream.
TEST(Assets, TableIsSortedByBytesWithDigestsAndTimes) {
  std::vector<std::string> paths;
  for (const auto& a : kFixture.entries()) paths.emplace_back(a.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"assets/Zed-x1.js", "assets/index-abc123.js",
                                             "assets/index-def456.css", "favicon.svg",
                                             "index.html", "robots.txt"}));
  for (const auto& a : kFixture.entries()) {
    SCOPED_TRACE(std::string(a.path));
    const std::string bytes = file(std::string(a.path));
    EXPECT_EQ(a.bytes(), bytes);
    unsigned char md[32];
    unsigned len = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
    EXPECT_TRUE(std::equal(md, md + 32, a.digest.begin()));
    ASSERT_TRUE(a.modified);
    EXPECT_GT(*a.modified, 0);
  }
  EXPECT_EQ(kFixture.get("favicon.svg")->mime, "image/svg+xml");
  EXPECT_EQ(kFixture.get("assets/index-def456.css")->mime, "text/css");
  EXPECT_EQ(kFixture.get("assets/Zed-x1.js")->mime, "text/javascript");
  EXPECT_EQ(kFixture.get("robots.txt")->mime, "application/octet-stream");
  EXPECT_EQ(kFixture.get("robots.txt")->size, 0u);
}

// Only backslashes are turned into slashes. A leading slash, a prefix, a longer name, other letter
// case, a folder name or an empty path all find nothing.
TEST(Assets, LookupIsExactExceptForBackslashes) {
  EXPECT_TRUE(kFixture.get("assets\\index-abc123.js"));
  EXPECT_FALSE(kFixture.get("/favicon.svg"));
  EXPECT_FALSE(kFixture.get("favicon.sv"));
  EXPECT_FALSE(kFixture.get("favicon.svgx"));
  EXPECT_FALSE(kFixture.get("FAVICON.SVG"));
  EXPECT_FALSE(kFixture.get("assets"));
  EXPECT_FALSE(kFixture.get(""));
}

// Each test gets its own server on a fresh port. Its router passes the full request target, query
// included, to web::serve.
struct FileRouteTest : ::testing::Test {
  TestServer srv{std::make_shared<api::Router>([](api::Call call) -> asio::awaitable<server::Response> {
    co_return web::serve(kFixture, call.request.target);
  })};

  Reply get(const std::string& path, const std::string& method = "GET") {
    return fetch(srv.port(), {.method = method, .path = path});
  }
};

TEST_F(FileRouteTest, AnswersFilesIndexOrNotFound) {
  const std::string index = file("index.html");
  const std::string main_js = file("assets/index-abc123.js");
  const std::string forever = "public, max-age=31536000, immutable";
  struct Case {
    std::string path;
    long status;
    std::string type, cache, body;
  };
  // "/api" and anything under "/api/", even after extra slashes, answers the JSON 404, while
  // "/apix" does not match. Any other path that misses the table, including a trailing slash or an
  // undecoded "%2D", falls back to index.html with a charset and no-cache. Asking for
  // "/index.html" itself gives plain "text/html". The query is dropped before lookup. Only files
  // under assets/ get the year-long immutable rule (31536000 seconds is 365 days).
  for (const Case& c : {
           Case{"/", 200, "text/html; charset=utf-8", "no-cache", index},
           Case{"///", 200, "text/html; charset=utf-8", "no-cache", index},
           Case{"/feeds/some-feed", 200, "text/html; charset=utf-8", "no-cache", index},
           Case{"/settings?tab=ai", 200, "text/html; charset=utf-8", "no-cache", index},
           Case{"/assets/index-abc123.js?v=2", 200, "text/javascript", forever, main_js},
           Case{"//assets/index-abc123.js", 200, "text/javascript", forever, main_js},
           Case{"/favicon.svg", 200, "image/svg+xml", "no-cache", file("favicon.svg")},
           Case{"/index.html", 200, "text/html", "no-cache", index},
           Case{"/assets/missing.js", 200, "text/html; charset=utf-8", "no-cache", index},
           Case{"/favicon.svg/", 200, "text/html; charset=utf-8", "no-cache", index},
           Case{"/assets/index%2Dabc123.js", 200, "text/html; charset=utf-8", "no-cache", index},
           Case{"/apix", 200, "text/html; charset=utf-8", "no-cache", index},
           Case{"/api", 404, "application/json", "", R"({"error":"not found"})"},
           Case{"//api/feeds", 404, "application/json", "", R"({"error":"not found"})"},
           Case{"/api/anything?x", 404, "application/json", "", R"({"error":"not found"})"},
       }) {
    SCOPED_TRACE(c.path);
    auto r = get(c.path);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("content-type"), c.type);
    EXPECT_EQ(r.header("cache-control").value_or(""), c.cache);
    EXPECT_EQ(r.body, c.body);
    EXPECT_FALSE(r.header("etag"));
    EXPECT_FALSE(r.header("last-modified"));
    EXPECT_FALSE(r.header("content-encoding"));
  }
}

TEST_F(FileRouteTest, BackslashFindsTheFileButTheCacheRuleReadsThePathAsWritten) {
  // The raw socket lets the backslash reach the server exactly as written.
  RawClient c(srv.port());
  c.send("GET /assets\\index-abc123.js HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(srv.port()) +
         "\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(c.read_to_close(2s));
  EXPECT_NE(c.received().find("content-type: text/javascript\r\n"), std::string::npos);
  EXPECT_NE(c.received().find("cache-control: no-cache\r\n"), std::string::npos);
  // With Connection: close, the file's bytes are the last thing before the close, so the body can
  // be checked with ends_with.
  EXPECT_TRUE(c.received().ends_with(file("assets/index-abc123.js")));
}

// The method is ignored for files. HEAD still reports the full Content-Length with an empty body,
// and /api paths answer 404 whatever the method.
TEST_F(FileRouteTest, EveryMethodGetsTheSameAnswer) {
  const std::string icon = file("favicon.svg");
  for (const std::string method : {"POST", "DELETE", "PUT"}) {
    auto r = get("/favicon.svg", method);
    EXPECT_EQ(r.status, 200) << method;
    EXPECT_EQ(r.body, icon);
  }
  auto head = get("/favicon.svg", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header("content-length"), std::to_string(icon.size()));
  EXPECT_EQ(get("/api/x", "DELETE").status, 404);
}

// With an empty table, every non-API path gets the same placeholder page with no cache-control,
// while /api paths still answer 404.
TEST(FileRoute, WithoutBuiltPageServesThePlaceholder) {
  const web::Assets empty{std::span<const web::Asset>{}};
  for (const std::string path : {"/", "/feeds/x", "/index.html", "/assets/app.js"}) {
    auto r = web::serve(empty, path);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.headers.get("content-type"), "text/html; charset=utf-8");
    EXPECT_FALSE(r.headers.get("cache-control"));
    EXPECT_EQ(r.bytes(),
              "<!doctype html><title>larkspindle</title><p>The web app hasn't been built yet. Run "
              "<code>npm --prefix web ci && npm --prefix web run build</code>, then reload.</p>");
  }
  EXPECT_EQ(web::serve(empty, "/api/x").status, 404u);
}

// Each factory fixes its status. not_found and internal carry fixed texts, and the others carry
// the message given. The body always has exactly one member, "error".
TEST(ApiError, EachKindAnswersItsStatusAndOneMember) {
  struct Case {
    api::ApiError error;
    unsigned status;
    std::string text;
  };
  for (const Case& c : {Case{api::ApiError::bad_request("not a web address: x"), 400, "not a web address: x"},
                        Case{api::ApiError::not_found(), 404, "not found"},
                        Case{api::ApiError::conflict("already exists"), 409, "already exists"},
                        Case{api::ApiError::unprocessable("no feed found at this address"), 422,
                             "no feed found at this address"},
                        Case{api::ApiError::bad_gateway("request timed out"), 502, "request timed out"},
                        Case{api::ApiError::internal(), 500, "internal error"}}) {
    auto r = c.error.to_response();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(c.error.text(), c.text);
    EXPECT_EQ(r.headers.get("content-type"), "application/json");
    EXPECT_EQ(r.bytes(), R"({"error":")" + c.text + R"("})");
  }
}

TEST(ApiError, MessagesAreEscapedAsJson) {
  auto r = api::ApiError::bad_gateway("server said \"no\"\nand left \\ \x01").to_response();
  EXPECT_EQ(r.bytes(), R"({"error":"server said \"no\"\nand left \\ \u0001"})");
  EXPECT_EQ(nlohmann::json::parse(r.bytes())["error"], "server said \"no\"\nand left \\ \x01");
  // Bytes that are not UTF-8 cannot break the answer.
  auto bad = api::ApiError::conflict("caf\xE9").to_response();
  // A byte that is not valid UTF-8 comes back as the replacement character U+FFFD, so the answer
  // still parses as JSON.
  EXPECT_EQ(nlohmann::json::parse(bad.bytes())["error"], "caf\xEF\xBF\xBD");
}

}  // namespace
