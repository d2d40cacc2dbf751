// The transfer layer on its own: many transfers on one loop thread, every way a transfer ends
// early (its own time-out, a cancelled await, the shutdown token for background work), and
// answers that never finish their headers.
#include "transfer.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "support/run.h"
#include "support/scripted_server.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using larkspindle::shutdown::ShutdownToken;
using transfer::Error;
using Kind = transfer::Error::Kind;

// Splits milliseconds into whole seconds and the rest in nanoseconds: 700 gives {0, 700000000} and
// 1500 gives {1, 500000000}.
core::Duration ms(std::uint32_t n) { return {n / 1000, (n % 1000) * 1'000'000}; }

// co_spawn needs a result it can make empty.
asio::awaitable<std::optional<transfer::Result>> optional(asio::awaitable<transfer::Result> a) {
  // Awaits the transfer and moves its result into the optional; callers dereference the future's
  // value.
  co_return co_await std::move(a);
}

// Each test has a one-thread pool, a shutdown token handed to the transfers, and a scripted local
// site that records what it receives.
class TransferTest : public ::testing::Test {
 protected:
  asio::thread_pool loop{1};  // one thread runs every transfer
  ShutdownToken stop;
  transfer::Transfers transfers{loop.get_executor(), stop};
  support::ScriptedServer site;

  // A request to a path on the site with the given time-out; every other field keeps Request's
  // default.
  transfer::Request get(const std::string& path, core::Duration timeout = core::Duration::seconds(5)) const {
    transfer::Request r;
    r.url = site.url(path);
    r.timeout = timeout;
    return r;
  }
  // Blocks on one transfer through support::run and gives back its result.
  transfer::Result perform(transfer::Request r) { return support::run(transfers.perform(std::move(r))); }
};

TEST_F(TransferTest, ManyTransfersInFlightOnOneThread) {
  auto slow = support::Reply::ok("late");
  // Every reply holds back its headers for 300 ms, so the 200 transfers can only overlap if none
  // waits for another.
  slow.before_headers = 300ms;
  site.on("/slow", slow);
  constexpr int kTransfers = 200;
  auto all = [&]() -> asio::awaitable<int> {
    std::vector<std::future<std::optional<transfer::Result>>> pending;
    for (int i = 0; i < kTransfers; ++i)
      pending.push_back(asio::co_spawn(loop, optional(transfers.perform(get("/slow"))), asio::use_future));
    int ok = 0;
    for (auto& p : pending) {
      auto r = *p.get();
      ok += r && r->status == 200 && r->body == "late";
    }
    co_return ok;
  };
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(support::run(all()), kTransfers);
  // The site's meter peaks at 200, so all the transfers were in flight together.
  EXPECT_EQ(site.meter().peak(), static_cast<std::size_t>(kTransfers));
  // One after another, 200 waits of 300 ms would take 60 s.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);  // not one after the other
}

TEST_F(TransferTest, RequestsAsSent) {
  site.on("/put", support::Reply::with_status(204));
  auto r = get("/put");
  r.method = transfer::Method::Put;
  r.body = R"({"a":1})";
  r.headers = {{"content-type", "application/json"}};
  r.user_agent = "tester/1";
  auto answer = perform(r);
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(answer->status, 204u);
  auto seen = site.requests("/put");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].body, R"({"a":1})");
  EXPECT_EQ(*seen[0].header("user-agent"), "tester/1");
  // The body goes out without an Expect header.
  EXPECT_EQ(seen[0].header("expect"), nullptr);

  // A line break in a value would smuggle in a header: nothing is sent.
  r.headers = {{"x-note", "a\r\nx-evil: 1"}};
  // The refusal is a Client error, and the site still counts one request: the bad header never
  // reached it.
  auto refused = perform(r);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::Client);
  EXPECT_EQ(refused.error().text, "a request header holds a control character");
  EXPECT_EQ(site.requests("/put").size(), 1u);
}

// A 500 comes back as a result, not an error; its body is read only when read_every_body is set.
TEST_F(TransferTest, ErrorBodiesOnlyWhenAsked) {
  auto failing = support::Reply::with_status(500);
  failing.body = "down";
  site.on("/down", failing);
  auto plain = perform(get("/down"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 500u);
  EXPECT_EQ(plain->body, "");
  auto asked = get("/down");
  asked.read_every_body = true;
  auto read = perform(asked);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->body, "down");
}

// A request that names no limit still has one; a declared length beyond any memory fails
// like any other body over it, before anything is held.
TEST_F(TransferTest, EveryTransferHasABodyLimit) {
  // Uses the limit of a default Request. /huge declares 2^64 - 1 bytes, /over sends one byte past
  // the limit, and /at sends exactly the limit.
  const std::size_t limit = transfer::Request{}.body_limit;
  site.on("/huge", support::Reply::ok("{}").header("Content-Length", "18446744073709551615"));
  site.on("/over", support::Reply::ok(std::string(limit + 1, 'x')));
  site.on("/at", support::Reply::ok(std::string(limit, 'x')));
  for (const char* path : {"/huge", "/over"}) {
    auto r = perform(get(path));
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().kind, Kind::TooLarge) << path;
  }
  auto at = perform(get("/at"));
  ASSERT_TRUE(at) << at.error().text;
  // A body of exactly the limit comes back whole, so the bound includes the limit itself.
  EXPECT_EQ(at->body.size(), limit);
}

// How long `f` took, in the test's clock.
template <class F>
std::chrono::steady_clock::duration timed(F&& f) {
  auto started = std::chrono::steady_clock::now();
  f();
  return std::chrono::steady_clock::now() - started;
}

TEST_F(TransferTest, ACancelledAwaitEndsTheTransferAtOnce) {
  using namespace asio::experimental::awaitable_operators;
  auto slow = support::Reply::ok("late");
  // Headers come after 5 s, the transfer's time-out is 20 s and the timer fires at 100 ms, so only
  // the timer can finish first; || then cancels the transfer.
  slow.before_headers = 5s;
  site.on("/slow", slow);
  auto race = [&]() -> asio::awaitable<std::size_t> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 100ms);
    auto first = co_await (transfers.perform(get("/slow", core::Duration::seconds(20))) ||
                           timer.async_wait(asio::use_awaitable));
    // Index 1 is the timer's side of the variant || gives back.
    co_return first.index();
  };
  std::size_t winner = 0;
  // Ending in under 1 s, far short of the 5 s reply, shows that the cancelled transfer did not
  // keep waiting.
  EXPECT_LT(timed([&] { winner = support::run(race()); }), 1s);
  EXPECT_EQ(winner, 1u);
}

TEST_F(TransferTest, ShutdownEndsBackgroundTransfersOnly) {
  auto slow = support::Reply::ok("late");
  slow.before_headers = 1500ms;
  site.on("/slow", slow);
  auto background = get("/slow", core::Duration::seconds(20));
  // Only this request is marked background; the second one keeps the default.
  background.background = true;
  auto in_background = asio::co_spawn(loop, optional(transfers.perform(background)), asio::use_future);
  auto taken_on = asio::co_spawn(loop, optional(transfers.perform(get("/slow"))), asio::use_future);
  // Waits up to 2 s, until both requests have reached the site, so the cancel falls on transfers
  // in flight.
  for (int i = 0; i < 200 && site.requests().size() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(site.requests().size(), 2u);

  transfer::Result ended = core::unexpected(Error{Kind::Client, ""});
  // The background transfer must end within 500 ms of the cancel, well before its 1.5 s reply.
  EXPECT_LT(timed([&] {
              stop.cancel();
              ended = *in_background.get();
            }),
            500ms);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().kind, Kind::Aborted);
  EXPECT_EQ(ended.error().text, "request cancelled");

  // The request the process has taken on still gets its answer.
  auto answered = *taken_on.get();
  ASSERT_TRUE(answered) << answered.error().text;
  EXPECT_EQ(answered->body, "late");

  // Once shut down, background requests send nothing.
  auto late = perform(background);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, Kind::Aborted);
  EXPECT_EQ(site.requests().size(), 2u);
}

// A server that answers a status line and then header fields forever, every `pause`.
class EndlessHeaders {
 public:
  // Binds port 0 on loopback so the system picks a free port, reads it back with getsockname, and
  // only then starts the serving thread.
  explicit EndlessHeaders(std::chrono::milliseconds pause) : pause_(pause) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("cannot listen");
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // Sets done_ and shuts down the listening socket so that an accept still waiting returns; it
  // joins the thread before closing the descriptor.
  ~EndlessHeaders() {
    done_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  // Serves a single connection: the status line, then one filler header every pause, never the
  // blank line that ends headers, until done_ is set or a send fails.
  void serve() {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    std::string line = "HTTP/1.1 200 OK\r\n";
    while (!done_ && ::send(c, line.data(), line.size(), MSG_NOSIGNAL) > 0) {
      // Each filler line is 10 + 100 + 2 = 112 bytes.
      line = "X-Filler: " + std::string(100, 'x') + "\r\n";
      std::this_thread::sleep_for(pause_);
    }
    ::close(c);
  }
  std::chrono::milliseconds pause_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

TEST_F(TransferTest, HeadersForeverEndWithinTheTimeOut) {
  struct Case {
    std::chrono::milliseconds pause;
    Kind kind;
    std::string text;
  };
  // At 10 ms a line, the 700 ms time-out lets in about 70 lines, some 7.8 KB; with no pause, the
  // header size cap ends the transfer before the time-out.
  const Case cases[] = {
      {10ms, Kind::Timeout, "Timeout was reached"},                      // a trickle: the time-out
      {0ms, Kind::Client, "the answer's header block is too large"},  // a flood: the size cap first
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pause.count());
    EndlessHeaders server(c.pause);
    transfer::Request r;
    r.url = server.url();
    r.timeout = ms(700);
    transfer::Result got = transfer::Response{};
    // In both cases the transfer ends within 2 s, under three times the 700 ms time-out.
    EXPECT_LT(timed([&] { got = perform(r); }), 2s);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, c.kind);
    EXPECT_EQ(got.error().text, c.text);
  }
}

}  // namespace
