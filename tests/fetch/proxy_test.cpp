// The fetcher behind a tunnelling proxy, as in many offices: the answers read are the
// origin's own (status, validators, Location, Retry-After), not the proxy's "Connection
// established"; a proxy that refuses the tunnel or answers garbage is a network error.
#include "fetch.h"

#include <chrono>

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "support/run.h"
#include "support/scripted_server.h"
#include "support/tunnel.h"

namespace {

namespace asio = boost::asio;
using fetch::FetchError;
using support::Reply;
using namespace std::chrono_literals;

// Parses a test address, throwing so a malformed literal fails the test immediately.
url::Url U(const std::string& s) {
  auto u = url::Url::parse(s);
  if (!u) throw std::runtime_error("bad test address " + s);
  return *u;
}

// Places a TLS origin in front of the scripted server and a CONNECT proxy in the process
// environment; members are built in declaration order, so site exists before origin reads its port
// and proxy before env reads its URL.
class ProxyTest : public ::testing::Test {
 protected:
  asio::thread_pool pool{2};
  support::ScriptedServer site;
  // The handlers registered on `site` answer the requests sent to origin.url, which is why tests
  // register on site but fetch through origin.
  support::TlsOrigin origin{site.port()};
  support::ConnectProxy proxy;
  // Kept for the fixture's life, so every fetch in a test sees the proxy setting.
  support::ProxyEnvironment env{proxy.url()};
  // The origin's CA file lets the fetcher verify the TLS origin; requests time out after five
  // seconds.
  fetch::Fetcher fetcher{pool, transfer::Transfers(pool.get_executor()), core::Duration::seconds(5),
                         origin.ca_file()};
  core::Instant now = core::Instant::now();

  core::Result<fetch::Response, FetchError> get(const std::string& path, model::Validators v = {}) {
    return support::run(fetcher.get(U(origin.url(path)), std::move(v), now));
  }
};

// Each kind of answer reaches the caller as the origin sent it: a 404, a 429 with Retry-After, a
// 200 with validators, a conditional 304 and a permanent redirect.
TEST_F(ProxyTest, TheOriginsAnswerIsRead) {
  site.on("/gone", Reply::with_status(404));
  site.on("/busy", Reply::with_status(429).header("Retry-After", "120"));
  site.on("/feed", Reply::ok("<rss/>").header("ETag", "\"v1\"").header("Last-Modified", "Mon, 01 Jan 2024 00:00:00 GMT"));
  site.on("/same", Reply::with_status(304));
  site.on("/old", Reply::redirect(301, "/feed"));

  auto gone = get("/gone");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "server responded with 404");

  auto busy = get("/busy");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), FetchError{FetchError::RetryLater{core::Duration::seconds(120)}});

  auto fresh = get("/feed");
  ASSERT_TRUE(fresh) << fresh.error().text();
  const auto& page = std::get<fetch::Page>(*fresh);
  EXPECT_EQ(page.validators.etag, std::optional<std::string>("\"v1\""));
  EXPECT_EQ(page.validators.last_modified, std::optional<std::string>("Mon, 01 Jan 2024 00:00:00 GMT"));
  EXPECT_EQ(page.body, "<rss/>");

  // Passes the validators just read through the tunnel, so the conditional request is built from
  // the origin's headers.
  auto same = get("/same", page.validators);
  ASSERT_TRUE(same) << same.error().text();
  EXPECT_TRUE(std::holds_alternative<fetch::NotModified>(*same));
  ASSERT_EQ(site.requests("/same").size(), 1u);
  EXPECT_EQ(*site.requests("/same")[0].header("if-none-match"), "\"v1\"");

  auto moved = get("/old");
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_EQ(std::get<fetch::Page>(*moved).moved_to, std::optional<url::Url>(U(origin.url("/feed"))));

  // Checked as at least one rather than one per request.
  EXPECT_GE(proxy.tunnels(), 1u);  // through the proxy, not around it
  // Six requests: one each for /gone, /busy, /feed and /same, and two for /old followed to /feed.
  EXPECT_EQ(site.requests().size(), 6u);
}

// A proxy that refuses the CONNECT or answers garbage ends the fetch within two seconds as a
// Network error, and the origin never sees a request.
TEST(BadProxy, RefusedOrGarbledTunnelsAreNetworkErrors) {
  using Mode = support::ConnectProxy::Mode;
  asio::thread_pool pool{2};
  support::ScriptedServer site;
  site.on("/feed", Reply::ok("<rss/>"));
  support::TlsOrigin origin(site.port());
  // An 800 ms timeout keeps a hung tunnel under the two-second bound checked below.
  fetch::Fetcher fetcher{pool, transfer::Transfers(pool.get_executor()), core::Duration{0, 800'000'000},
                         origin.ca_file()};
  for (Mode mode : {Mode::Refuse, Mode::Garbage}) {
    SCOPED_TRACE(static_cast<int>(mode));
    support::ConnectProxy proxy(mode);
    // A fresh proxy and environment for each mode, both gone at the end of the iteration.
    support::ProxyEnvironment env(proxy.url());
    auto started = std::chrono::steady_clock::now();
    auto r = support::run(fetcher.get(U(origin.url("/feed")), {}, core::Instant::now()));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    ASSERT_FALSE(r);
    ASSERT_TRUE(std::holds_alternative<FetchError::Network>(r.error().value)) << r.error().text();
    EXPECT_TRUE(r.error().text().starts_with("network error: ")) << r.error().text();
    if (mode == Mode::Refuse) {
      // The refusal's status appears in the error detail.
      EXPECT_NE(r.error().text().find("403"), std::string::npos) << r.error().text();
    }
    // Exactly one tunnel attempt per mode, so the failure is not retried.
    EXPECT_EQ(proxy.tunnels(), 1u);
    EXPECT_TRUE(site.requests().empty());
  }
}

}  // namespace
