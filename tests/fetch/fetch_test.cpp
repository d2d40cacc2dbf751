/*
 * Drives fetch::Fetcher against a scripted HTTP server to check redirect limits and moved
 * detection, relative Location resolution, conditional headers, status handling, the body limit
 * across framings and encodings, validators, retry hints, time-outs, cancellation and concurrency.
 * Each test registers replies on `site` with on(), runs a fetch to completion through
 * support::run, then inspects the returned Result and the requests the server recorded. The
 * helpers page() and failure() throw on an unexpected outcome, so a test stops at the call instead
 * of dereferencing a wrong result later. Paths are unique within a test because one server serves
 * every case and its request log keeps growing.
 */
#include "fetch.h"

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "support/run.h"
#include "support/scripted_server.h"

namespace {

namespace asio = boost::asio;
using fetch::FetchError;
using fetch::Page;
using support::Reply;
using Framing = support::Reply::Framing;
using namespace std::chrono_literals;

// Parses a test address, throwing instead of returning an empty optional so a malformed literal
// fails the test at once.
url::Url U(const std::string& s) {
  auto u = url::Url::parse(s);
  if (!u) throw std::runtime_error("bad test address " + s);
  return *u;
}

// Reads a fixture file in binary mode from the fetch folder under LARKSPINDLE_TESTDATA; a missing
// file gives an empty string rather than an error, which is why DecodesGzipDeflateAndBrotli
// asserts its reference text is non-empty.
std::string testdata(const std::string& name) {
  std::ifstream in(std::string(LARKSPINDLE_TESTDATA) + "/fetch/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Shorthand for the HTTP-status error variant, so cases compare against http(404) without spelling
// out the nested braces.
FetchError http(std::uint16_t status) { return {FetchError::Http{status}}; }

// Fixture holding a four-thread pool, the fetcher built on that pool's executor, a scripted server
// and one fixed `now` passed to every fetch.
class FetchTest : public ::testing::Test {
 protected:
  // The timeout is the per-request limit given to the Fetcher: twenty seconds here, half a second
  // in ShortTimeoutTest.
  explicit FetchTest(core::Duration timeout = core::Duration::seconds(20))
      : fetcher(pool, transfer::Transfers(pool.get_executor()), timeout) {}

  // Runs one get to completion on the calling thread and returns the raw Result, whose success
  // holds either a Page or a NotModified.
  core::Result<fetch::Response, FetchError> get(const std::string& address, model::Validators v = {}) {
    return support::run(fetcher.get(U(address), std::move(v), now));
  }
  // The page of a successful get, failing the test otherwise.
  Page page(const std::string& address, model::Validators v = {}) {
    auto r = get(address, std::move(v));
    if (!r) throw std::runtime_error("fetch failed: " + r.error().text());
    // A 304 arrives as a successful Result holding NotModified, so it has to be rejected
    // separately from errors.
    if (!std::holds_alternative<Page>(*r)) throw std::runtime_error("not modified");
    return std::get<Page>(std::move(*r));
  }
  // The error of a get that is expected to fail; a success throws so the test stops there.
  FetchError failure(const std::string& address) {
    auto r = get(address);
    if (r) throw std::runtime_error("fetch of " + address + " succeeded");
    return r.error();
  }

  // Serves /<name>0 … /<name>N-1, each redirecting with its status to the next, and
  // /<name>N with 200. Returns the first address.
  std::string chain(const std::string& name, const std::vector<unsigned>& statuses) {
    // Example: statuses {301, 302} registers /x0 redirecting with 301 to /x1, /x1 redirecting with
    // 302 to /x2, and /x2 answering 200.
    for (std::size_t i = 0; i < statuses.size(); ++i)
      site.on("/" + name + std::to_string(i), Reply::redirect(statuses[i], "/" + name + std::to_string(i + 1)));
    // The final index equals the number of redirects, so an empty list makes /<name>0 itself the
    // 200 page.
    site.on("/" + name + std::to_string(statuses.size()), Reply::ok("done"));
    return site.url("/" + name + "0");
  }

  // Declared before fetcher, so the pool is built before the fetcher takes its executor and is
  // destroyed after it.
  asio::thread_pool pool{4};
  fetch::Fetcher fetcher;
  support::ScriptedServer site;
  // Taken once per fixture, so time-dependent results such as Retry-After dates are all measured
  // against the same instant.
  core::Instant now = core::Instant::now();
};

// Ten followed redirects are allowed; the eleventh is refused before its target is ever requested.
TEST_F(FetchTest, FollowsTenRedirectsButNotEleven) {
  auto ten = chain("ten", std::vector<unsigned>(10, 302));
  EXPECT_EQ(page(ten).url, U(site.url("/ten10")));
  // Ten redirecting requests plus the final 200.
  EXPECT_EQ(site.requests().size(), 11u);

  auto eleven = chain("eleven", std::vector<unsigned>(11, 302));
  EXPECT_EQ(failure(eleven), FetchError{FetchError::TooManyRedirects{}});
  // The eleven-redirect chain adds eleven requests, /eleven0 to /eleven10, to the earlier eleven;
  // its 200 page /eleven11 is never asked for.
  EXPECT_EQ(site.requests().size(), 22u);
  EXPECT_TRUE(site.requests("/eleven11").empty());

  // A self-redirect counts like any other hop: the first request plus ten followed redirects give
  // eleven requests to /loop before the limit error.
  site.on("/loop", Reply::redirect(301, "/loop"));
  EXPECT_EQ(failure(site.url("/loop")), FetchError{FetchError::TooManyRedirects{}});
  EXPECT_EQ(site.requests("/loop").size(), 11u);
}

// moved_to is set to the final URL only when the chain has at least one hop and every hop was 301
// or 308; one 302, 303 or 307 anywhere leaves it empty, and a direct 200 has none.
TEST_F(FetchTest, MovedOnlyWhenEveryRedirectWasPermanent) {
  struct Case {
    std::vector<unsigned> statuses;
    bool moved;
  };
  const Case cases[] = {{{}, false},          {{301}, true},       {{308}, true},       {{301, 308}, true},
                        {{301, 302}, false},  {{302, 301}, false}, {{301, 303}, false}, {{307}, false},
                        {{308, 301, 308}, true}};
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own prefix, so its paths do not collide with earlier cases on the same
    // server.
    auto name = "m" + std::to_string(n++) + "-";
    Page p = page(chain(name, c.statuses));
    auto last = U(site.url("/" + name + std::to_string(c.statuses.size())));
    EXPECT_EQ(p.url, last) << name;
    if (c.moved) {
      ASSERT_TRUE(p.moved_to) << name;
      EXPECT_EQ(*p.moved_to, last) << name;
    } else {
      EXPECT_FALSE(p.moved_to) << name;
    }
  }
}

// A relative Location is resolved against the URL of the answer that carried it, not the address
// first requested, even after the chain moved to another server.
TEST_F(FetchTest, RelativeLocationResolvesAgainstTheAnswerThatGaveIt) {
  support::ScriptedServer other;
  site.on("/start", Reply::redirect(302, other.url("/dir/page")));
  other.on("/dir/page", Reply::redirect(301, "/top"));
  // "sub/feed?x=1" is relative to /top, whose directory is the root, so it resolves to
  // /sub/feed?x=1 on `other`, and the final URL keeps the query.
  other.on("/top", Reply::redirect(301, "sub/feed?x=1"));
  other.on("/sub/feed", Reply::ok("found"));

  Page p = page(site.url("/start"));
  EXPECT_EQ(p.url, U(other.url("/sub/feed?x=1")));
  EXPECT_EQ(p.body, "found");
  EXPECT_FALSE(p.moved_to);  // the first hop was 302
  // Only the first request goes to `site`; the other three follow the chain on `other`.
  EXPECT_EQ(site.requests().size(), 1u);
  EXPECT_EQ(other.requests().size(), 3u);
}

// A redirect whose Location is missing, not a URL, holds a byte outside visible ASCII, or names a
// scheme other than http or https ends the fetch with an Http error carrying that redirect's own
// status.
TEST_F(FetchTest, UnusableLocationFailsWithThatRedirectsStatus) {
  struct Case {
    unsigned status;
    std::optional<std::string> location;
  };
  const Case cases[] = {
      {302, "/caf\xC3\xA9"},          // a byte above 126
      {301, "/a\x01"},                // a control byte
      {307, std::nullopt},            // no Location at all
      {308, "http://[::1/"},          // not a URL
      {301, "file:///etc/passwd"},    // only http and https are followed
      {302, "ftp://127.0.0.1/feed"},
      {303, "data:text/plain,hi"},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto path = "/u" + std::to_string(n++);
    // with_status gives a reply with no Location; one is added only when the case supplies it.
    Reply r = Reply::with_status(c.status);
    if (c.location) r.headers.emplace_back("Location", *c.location);
    // Reached through a permanent hop, so the failing answer is not the first one.
    site.on(path, Reply::redirect(301, path + "-next"));
    site.on(path + "-next", r);
    // The expected status is the second hop's, so the leading 301 never shows up in the error.
    EXPECT_EQ(failure(site.url(path)), http(static_cast<std::uint16_t>(c.status))) << path;
  }
  // Two requests per case, the permanent hop and the failing answer; the unusable Location is
  // never requested.
  EXPECT_EQ(site.requests().size(), 2 * std::size(cases));
}

// The caller's validators go out on every hop of a redirect chain, together with the fixed
// User-Agent, an Accept-Encoding naming the three decoders and the GET method; the 304 at the end
// gives NotModified.
TEST_F(FetchTest, ConditionalHeadersGoWithEveryRequestOfTheChain) {
  site.on("/c0", Reply::redirect(301, "/c1"));
  site.on("/c1", Reply::redirect(307, "/c2"));
  site.on("/c2", Reply::with_status(304));
  // Validators are built as {etag, last_modified}.
  model::Validators v{"\"abc\"", "Wed, 21 Oct 2015 07:28:00 GMT"};

  auto r = get(site.url("/c0"), v);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(std::holds_alternative<fetch::NotModified>(*r));
  ASSERT_EQ(site.requests().size(), 3u);
  for (const auto& req : site.requests()) {
    ASSERT_TRUE(req.header("if-none-match")) << req.target;
    EXPECT_EQ(*req.header("if-none-match"), "\"abc\"");
    ASSERT_TRUE(req.header("if-modified-since")) << req.target;
    EXPECT_EQ(*req.header("if-modified-since"), *v.last_modified);
    ASSERT_TRUE(req.header("user-agent"));
    EXPECT_EQ(*req.header("user-agent"), fetch::USER_AGENT);
    ASSERT_TRUE(req.header("accept-encoding"));
    EXPECT_EQ(*req.header("accept-encoding"), "gzip, deflate, br");
    EXPECT_EQ(req.method, "GET");
  }

  // Only the validators that are present are sent.
  site.on("/plain", Reply::ok("x"));
  (void)page(site.url("/plain"), {std::nullopt, "Thu, 01 Jan 1970 00:00:00 GMT"});
  // at(0) throws if /plain was never requested, failing the test instead of reading past the end.
  auto req = site.requests("/plain").at(0);
  EXPECT_FALSE(req.header("if-none-match"));
  EXPECT_TRUE(req.header("if-modified-since"));
}

// get and fetch report a 304 as NotModified, but fetch_page, which takes no validators, reports it
// as an Http error with the status in its text.
TEST_F(FetchTest, NotModifiedIsAnErrorOnlyForAPageFetch) {
  site.on("/same", Reply::with_status(304));
  auto got = get(site.url("/same"), {"\"1\"", std::nullopt});
  ASSERT_TRUE(got);
  EXPECT_TRUE(std::holds_alternative<fetch::NotModified>(*got));

  auto fetched = support::run(fetcher.fetch(U(site.url("/same")), {"\"1\"", std::nullopt}, now));
  ASSERT_TRUE(fetched);
  EXPECT_TRUE(std::holds_alternative<fetch::Fetched::NotModified>(fetched->value));

  auto pg = support::run(fetcher.fetch_page(U(site.url("/same")), now));
  ASSERT_FALSE(pg);
  EXPECT_EQ(pg.error(), http(304));
  EXPECT_EQ(pg.error().text(), "server responded with 304");
}

// A 204 gives a Page with an empty body, while fetch, which parses the body as a feed, fails with
// a Parse error.
TEST_F(FetchTest, NoContentIsAnEmptyPageAndNotAFeed) {
  site.on("/empty", Reply::with_status(204));
  EXPECT_EQ(page(site.url("/empty")).body, "");

  auto fetched = support::run(fetcher.fetch(U(site.url("/empty")), {}, now));
  ASSERT_FALSE(fetched);
  ASSERT_TRUE(std::holds_alternative<FetchError::Parse>(fetched.error().value));
  EXPECT_TRUE(fetched.error().text().starts_with("invalid feed: ")) << fetched.error().text();
}

// Statuses outside the handled ones, including the 3xx codes 300 and 305, become Http errors whose
// text names the status; the reply body is present but not part of the result.
TEST_F(FetchTest, OtherStatusesAreHttpErrors) {
  for (unsigned status : {400u, 401u, 404u, 410u, 500u, 502u, 300u, 305u}) {
    auto path = "/s" + std::to_string(status);
    // The handler builds the reply on each request; status is captured by value because the
    // handler is still called after this loop iteration.
    site.on(path, [status](const support::Request&) {
      Reply r = Reply::ok("a body that is not read");
      r.status = status;
      return r;
    });
    auto e = failure(site.url(path));
    EXPECT_EQ(e, http(static_cast<std::uint16_t>(status)));
    EXPECT_EQ(e.text(), "server responded with " + std::to_string(status));
  }
}

// Exactly BODY_LIMIT bytes pass and one more fails with TooLarge, whether the length is declared,
// the body is chunked or it ends with the connection close.
TEST_F(FetchTest, BodyLimitCountsEveryFraming) {
  const std::string at(fetch::BODY_LIMIT, 'a');
  const std::string over(fetch::BODY_LIMIT + 1, 'a');
  for (Framing framing : {Framing::Length, Framing::Chunked, Framing::Close}) {
    auto name = "/f" + std::to_string(static_cast<int>(framing));
    Reply r = Reply::ok(at);
    r.framing = framing;
    // Pieces of 1 << 20 bytes keep the multi-megabyte body from going out in tiny writes.
    r.piece_size = 1 << 20;
    site.on(name + "-at", r);
    // The same reply is reused with one extra byte, so size is the only difference between -at and
    // -over.
    r.body = over;
    site.on(name + "-over", r);

    EXPECT_EQ(page(site.url(name + "-at")).body.size(), fetch::BODY_LIMIT) << name;
    auto e = failure(site.url(name + "-over"));
    EXPECT_EQ(e, FetchError{FetchError::TooLarge{}}) << name;
    EXPECT_EQ(e.text(), "response is larger than 10 MB");
  }
}

// A declared Content-Length above the limit is rejected from the headers alone, before any body
// byte is awaited.
TEST_F(FetchTest, DeclaredLengthOverTheLimitFailsBeforeTheBody) {
  // The body would take a minute to arrive; reading any of it would end in a time-out.
  Reply r = Reply::ok("abc").header("Content-Length", std::to_string(fetch::BODY_LIMIT + 1));
  r.piece_size = 1;
  r.between_pieces = 60s;
  site.on("/big", r);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(failure(site.url("/big")), FetchError{FetchError::TooLarge{}});
  // Ten seconds is well below the twenty-second fixture timeout, so waiting for even one body
  // piece would fail this check.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

// The limit applies after decompression: two compressed files of similar size decode to exactly
// BODY_LIMIT zero bytes and to more than that.
TEST_F(FetchTest, LimitCountsDecodedBytes) {
  // About 10 kB on the wire either way; only the decoded size tells them apart.
  site.on("/zeros", Reply::ok(testdata("zeros-limit.gz"), "text/plain").header("Content-Encoding", "gzip"));
  site.on("/zeros-over", Reply::ok(testdata("zeros-over-limit.gz"), "text/plain").header("Content-Encoding", "gzip"));
  Page p = page(site.url("/zeros"));
  // The accepted body is compared byte for byte, so a truncated or partly decoded result also
  // fails.
  EXPECT_EQ(p.body, std::string(fetch::BODY_LIMIT, '\0'));
  EXPECT_EQ(failure(site.url("/zeros-over")), FetchError{FetchError::TooLarge{}});
}

// One reference text served gzip, deflate and br compressed must come back identical; the file
// name is chosen from the encoding name.
TEST_F(FetchTest, DecodesGzipDeflateAndBrotli) {
  const std::string hello = testdata("hello.txt");
  ASSERT_FALSE(hello.empty());
  for (std::string encoding : {"gzip", "deflate", "br"}) {
    std::string file = encoding == "gzip" ? "hello.gz" : encoding == "br" ? "hello.br" : "hello.deflate";
    site.on("/" + encoding, Reply::ok(testdata(file)).header("Content-Encoding", encoding));
    EXPECT_EQ(page(site.url("/" + encoding)).body, hello) << encoding;
  }
}

// An ETag or Last-Modified is kept only when its value is readable; an unreadable ETag is dropped
// while the Last-Modified beside it is kept, and absent headers give empty validators.
TEST_F(FetchTest, ValidatorsAreKeptOnlyWhenReadable) {
  site.on("/v", Reply::ok("x").header("ETag", "\"v1\"").header("Last-Modified", "Tue, 15 Nov 1994 12:45:26 GMT"));
  site.on("/bad-etag", Reply::ok("x").header("ETag", "\"v\xE9\"").header("Last-Modified", "Tue, 15 Nov 1994 12:45:26 GMT"));
  site.on("/none", Reply::ok("x"));

  EXPECT_EQ(page(site.url("/v")).validators, (model::Validators{"\"v1\"", "Tue, 15 Nov 1994 12:45:26 GMT"}));
  EXPECT_EQ(page(site.url("/bad-etag")).validators, (model::Validators{std::nullopt, "Tue, 15 Nov 1994 12:45:26 GMT"}));
  EXPECT_EQ(page(site.url("/none")).validators, model::Validators{});
}

// 503 and 429 become RetryLater rather than Http errors; the delay is the parsed Retry-After, none
// without the header, and zero for a date already past at `now`.
TEST_F(FetchTest, BusyServersAskToRetryLater) {
  site.on("/busy", Reply::with_status(503));
  site.on("/slow-down", Reply::with_status(429).header("Retry-After", "120"));
  site.on("/later", Reply::with_status(503).header("Retry-After", "Fri, 31 Dec 1999 23:59:59 GMT"));

  EXPECT_EQ(failure(site.url("/busy")), FetchError{FetchError::RetryLater{std::nullopt}});
  EXPECT_EQ(failure(site.url("/slow-down")), FetchError{FetchError::RetryLater{core::Duration::seconds(120)}});
  EXPECT_EQ(failure(site.url("/later")), FetchError{FetchError::RetryLater{core::Duration{}}});
  EXPECT_EQ(failure(site.url("/busy")).text(), "server asked to retry later");
}

class ShortTimeoutTest : public FetchTest {
 protected:
  // Half a second, given as seconds and nanoseconds.
  ShortTimeoutTest() : FetchTest(core::Duration{0, 500'000'000}) {}
};

// The timeout covers the whole request: waiting for headers and stalling mid-body, in both
// length-delimited and chunked bodies, all end with Timeout.
TEST_F(ShortTimeoutTest, TimeOutsBeforeAndDuringTheBody) {
  Reply stalls = Reply::ok("first half|second half");
  // Eleven-byte pieces send "first half|" at once, so the headers arrive and the five-second stall
  // falls inside the body.
  stalls.piece_size = 11;
  stalls.between_pieces = 5s;
  site.on("/stalls", stalls);
  Reply silent = Reply::ok("late");
  silent.before_headers = 5s;
  site.on("/silent", silent);
  // A copy of the stalling reply, so framing is the only difference.
  Reply chunked = stalls;
  chunked.framing = Framing::Chunked;
  site.on("/stalls-chunked", chunked);

  for (const char* path : {"/stalls", "/silent", "/stalls-chunked"}) {
    auto e = failure(site.url(path));
    EXPECT_EQ(e, FetchError{FetchError::Timeout{}}) << path << ": " << e.text();
    EXPECT_EQ(e.text(), "request timed out");
  }
}

// Cancelling the coroutine that awaits a get stops a transfer that would otherwise take twenty
// seconds, and the get ends with a Network error saying the request was cancelled.
TEST_F(FetchTest, ACancelledFetchEndsItsTransferPromptly) {
  Reply trickle = Reply::ok(std::string(200, 'x'));
  trickle.piece_size = 1;
  trickle.between_pieces = 100ms;  // 20 s in all
  site.on("/trickle", trickle);

  // As a poll batch dropped at shutdown cancels the fetches it awaits.
  auto cancelled = [&]() -> asio::awaitable<core::Result<fetch::Response, FetchError>> {
    auto ex = co_await asio::this_coro::executor;
    asio::cancellation_signal signal;
    // After 300 ms the timer emits a terminal cancellation on the signal whose slot is bound to
    // the spawned get.
    asio::steady_timer timer(ex, 300ms);
    timer.async_wait([&](boost::system::error_code) { signal.emit(asio::cancellation_type::terminal); });
    // co_spawn needs a result it can make empty.
    auto get = [&]() -> asio::awaitable<std::optional<core::Result<fetch::Response, FetchError>>> {
      co_return co_await fetcher.get(U(site.url("/trickle")), {}, now);
    };
    // Binding the slot to the completion token lets the emitted signal reach the spawned coroutine
    // and the fetch it awaits.
    auto got = co_await asio::co_spawn(ex, get(), asio::bind_cancellation_slot(signal.slot(), asio::use_awaitable));
    co_return std::move(*got);
  };
  auto started = std::chrono::steady_clock::now();
  auto r = support::run(cancelled());
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), FetchError{FetchError::Network{"request cancelled"}});
  // Three seconds is far below the twenty the trickle would take, so the transfer must have
  // stopped early.
  EXPECT_LT(took, 3s);
}

// A connection to an address nothing answers on, and a scheme other than http or https, both
// become Network errors with a detail after the prefix.
TEST_F(FetchTest, ClientFailuresAreNetworkErrors) {
  std::string closed;
  {
    support::ScriptedServer gone;
    closed = gone.url("/feed");
  }
  auto refused = failure(closed);
  ASSERT_TRUE(std::holds_alternative<FetchError::Network>(refused.value)) << refused.text();
  EXPECT_TRUE(refused.text().starts_with("network error: ")) << refused.text();
  EXPECT_GT(refused.text().size(), std::string("network error: ").size());

  // Only http and https are spoken, from the first request on.
  auto other = failure("ftp://" + site.host() + "/feed");
  EXPECT_TRUE(std::holds_alternative<FetchError::Network>(other.value)) << other.text();
  EXPECT_TRUE(site.requests().empty());
}

// Four fetches on a single-threaded io_context overlap rather than queue: each waits 600 ms for
// headers, and the server's meter sees all four at once.
TEST_F(FetchTest, ManyFetchesRunAtOnceOnOneLoopThread) {
  Reply slow = Reply::ok("ok");
  slow.before_headers = 600ms;
  site.on("/slow", slow);

  // io.run() returns only after all four detached coroutines have finished.
  asio::io_context io;  // one thread
  int done = 0;
  for (int i = 0; i < 4; ++i)
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      model::Validators none;
      auto r = co_await fetcher.get(U(site.url("/slow")), std::move(none), now);
      if (r) ++done;
    }, asio::detached);
  io.run();
  EXPECT_EQ(done, 4);
  // A peak of four shows the requests were outstanding together, not one after another.
  EXPECT_EQ(site.meter().peak(), 4u);
}

// fetch follows the permanent redirect, parses the feed, reports moved_to and the validators, and
// resolves item links against the final URL rather than the channel link or the first address.
TEST_F(FetchTest, FetchParsesTheFeedAgainstItsFinalAddress) {
  const std::string rss =
      "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>Moved site</title>"
      "<link>https://example.org/</link>"
      "<item><title>One</title><link>posts/one</link><guid>1</guid></item>"
      "</channel></rss>";
  site.on("/old.xml", Reply::redirect(301, "/blog/feed.xml"));
  site.on("/blog/feed.xml", Reply::ok(rss, "application/rss+xml").header("ETag", "\"r1\""));

  auto r = support::run(fetcher.fetch(U(site.url("/old.xml")), {}, now));
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(std::holds_alternative<fetch::Fetched::Feed>(r->value));
  const auto& feed = std::get<fetch::Fetched::Feed>(r->value);
  EXPECT_EQ(feed.feed.title, "Moved site");
  ASSERT_TRUE(feed.moved_to);
  EXPECT_EQ(*feed.moved_to, U(site.url("/blog/feed.xml")));
  EXPECT_EQ(feed.validators.etag, "\"r1\"");
  ASSERT_EQ(feed.feed.items.size(), 1u);
  ASSERT_TRUE(feed.feed.items[0].url);
  EXPECT_EQ(*feed.feed.items[0].url, U(site.url("/blog/posts/one")));

  // An HTML page is fetched successfully but fails feed parsing with a Parse error.
  site.on("/page", Reply::ok("<!doctype html><title>a page</title>", "text/html"));
  auto page = support::run(fetcher.fetch(U(site.url("/page")), {}, now));
  ASSERT_FALSE(page);
  ASSERT_TRUE(std::holds_alternative<FetchError::Parse>(page.error().value));
  EXPECT_TRUE(page.error().text().starts_with("invalid feed: ")) << page.error().text();
}

// Fixed text for each error variant: Network adds a prefix to its detail, Parse shows its detail
// as is, and RetryLater's delay does not appear in the text.
TEST(FetchErrorText, EveryVariant) {
  const std::pair<FetchError, std::string> cases[] = {
      {{FetchError::Timeout{}}, "request timed out"},
      {{FetchError::Network{"Couldn't connect to server: refused"}}, "network error: Couldn't connect to server: refused"},
      {{FetchError::RetryLater{core::Duration::seconds(5)}}, "server asked to retry later"},
      {{FetchError::Http{404}}, "server responded with 404"},
      {{FetchError::TooManyRedirects{}}, "too many redirects"},
      {{FetchError::TooLarge{}}, "response is larger than 10 MB"},
      {{FetchError::Parse{"invalid feed: no root"}}, "invalid feed: no root"},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(e.text(), text);
}

// A client error of the Timeout kind maps to the Timeout variant; one of the Client kind maps to
// Network with the client's message after the prefix.
TEST(FetchErrorText, FromClientErrors) {
  using K = transfer::Error::Kind;
  EXPECT_EQ(fetch::from_client_error({K::Timeout, "Timeout was reached"}), FetchError{FetchError::Timeout{}});
  EXPECT_EQ(fetch::from_client_error({K::Client, "SSL connect error: bad"}).text(), "network error: SSL connect error: bad");
}

}  // namespace
