// What keeps the server's memory bounded whatever a client does: time limits for requests
// that never finish arriving and for idle connections, a limit on open connections, and the
// store work of a stream that its client reset dropped before it runs.
#include "api/support.h"
#include "blocking.h"
#include "server/admission.h"
#include "support/h2_frames.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace asio = boost::asio;
using namespace api_test;

namespace {

using Clock = std::chrono::steady_clock;

std::shared_ptr<FnHandler> slow_or_quick() {
  return std::make_shared<FnHandler>([](server::Request r) -> asio::awaitable<server::Response> {
    if (r.target == "/slow") {
      asio::steady_timer t(co_await asio::this_coro::executor, 500ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return server::plain_text(200, "answered " + r.target);
  });
}

std::string get(const std::string& path, unsigned short port) {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
}

std::chrono::milliseconds since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t);
}

TEST(Limits, WaitsThatNeverEndAreClosedInTime) {
  const server::Limits limits{.max_connections = 64, .header_timeout = 300ms, .idle_timeout = 800ms};
  TestServer srv{slow_or_quick(), "127.0.0.1", limits};
  struct Case {
    const char* name;
    std::string sent;
    std::chrono::milliseconds limit;
  };
  const std::vector<Case> cases = {
      {"half a header", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ", 300ms},
      {"half the preface", "PRI * HTTP/2.0\r\n", 300ms},
      {"a request line only", "GET / HTTP/1.1\r\n", 300ms},
      {"nothing", "", 800ms},
      {"an answered request, then nothing", get("/first", srv.port()), 800ms},
      {"the preface and settings, then nothing",
       std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\4\0\0\0\0\0", 9), 800ms},
  };
  std::vector<std::unique_ptr<RawClient>> clients;
  const auto start = Clock::now();
  for (const auto& c : cases) {
    clients.push_back(std::make_unique<RawClient>(srv.port()));
    clients.back()->send(c.sent);
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_TRUE(clients[i]->read_to_close(3s));
    const auto took = since(start);
    EXPECT_GE(took, cases[i].limit - 50ms);
    if (i == 4) {
      EXPECT_NE(clients[i]->received().find("answered /first"), std::string::npos);
    }
  }
  // The first three went at their header limit, well before the idle ones.
  EXPECT_EQ(fetch(srv.port(), {.path = "/after"}).body, "answered /after");
}

TEST(Limits, ConnectionsBeyondTheLimitWaitOrTakeAnIdleOnesPlace) {
  const server::Limits limits{.max_connections = 2};
  TestServer srv{slow_or_quick(), "127.0.0.1", limits};

  // Two connections busy with slow requests: a third one waits until one of them is done.
  RawClient a(srv.port()), b(srv.port());
  a.send(get("/slow", srv.port()));  // answered after 500 ms
  std::this_thread::sleep_for(200ms);
  b.send(get("/slow", srv.port()));  // after 700 ms
  std::this_thread::sleep_for(100ms);
  const auto start = Clock::now();
  auto third = fetch(srv.port(), {.path = "/third"});
  EXPECT_EQ(third.body, "answered /third") << third.error;
  EXPECT_GE(since(start), 150ms);
  // As soon as the first of them had answered, it was closed to make that room.
  ASSERT_TRUE(a.read_until("answered /slow", 2s));
  EXPECT_TRUE(a.read_to_close(2s));
  ASSERT_TRUE(b.read_until("answered /slow", 2s));

  // With both places held by idle connections, a new one is answered at once, in the place of
  // the older one.
  RawClient c(srv.port());
  std::this_thread::sleep_for(100ms);
  const auto again = Clock::now();
  EXPECT_EQ(fetch(srv.port(), {.path = "/fourth"}).body, "answered /fourth");
  EXPECT_LT(since(again), 300ms);
  EXPECT_TRUE(b.read_to_close(2s));
  c.send(get("/still", srv.port()));
  EXPECT_TRUE(c.read_until("answered /still", 2s)) << c.received();
}

// An answer that never ends, in pieces as large as the client's buffers allow.
std::shared_ptr<FnHandler> endless_or_quick() {
  struct Endless final : server::BodyStream {
    asio::awaitable<std::optional<std::string>> next() override { co_return std::string(64 * 1024, 'e'); }
  };
  // An event stream with no events.
  struct Quiet final : server::BodyStream {
    asio::awaitable<std::optional<std::string>> next() override {
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
      co_await t.async_wait(asio::use_awaitable);
      co_return std::nullopt;
    }
  };
  return std::make_shared<FnHandler>([](server::Request r) -> asio::awaitable<server::Response> {
    server::Response res;
    if (r.target == "/endless") {
      res.body = std::unique_ptr<server::BodyStream>(std::make_unique<Endless>());
    } else if (r.target == "/quiet") {
      res.body = std::unique_ptr<server::BodyStream>(std::make_unique<Quiet>());
    } else {
      res = server::plain_text(200, "answered " + r.target + " " + std::to_string(r.body.size()));
    }
    co_return res;
  });
}

std::string post(const std::string& path, unsigned short port, std::size_t length) {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

// A body that stops arriving and an answer that the client does not take end their
// connections in time; before that, either gives its place to a new client.
TEST(Limits, StuckBodiesAndUnreadAnswersEndTheirConnections) {
  const server::Limits limits{.max_connections = 3, .idle_timeout = 400ms, .write_timeout = 400ms};
  TestServer srv{endless_or_quick(), "127.0.0.1", limits};
  RawClient quiet(srv.port());
  quiet.send(get("/quiet", srv.port()));
  std::this_thread::sleep_for(50ms);
  RawClient body(srv.port());
  body.send(post("/body", srv.port(), 100) + "one byte of a hundred");
  std::this_thread::sleep_for(50ms);
  RawClient unread(srv.port());
  unread.send(get("/endless", srv.port()));
  std::this_thread::sleep_for(100ms);

  // Every place is held: each new client takes the oldest's at once.
  for (const std::string path : {"/fourth", "/fifth"}) {
    const auto start = Clock::now();
    RawClient c(srv.port());
    c.send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(srv.port()) +
           "\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(c.read_to_close(2s));
    EXPECT_NE(c.received().find("answered " + path + " 0"), std::string::npos) << c.received();
    EXPECT_LT(since(start), 300ms) << path;
  }

  EXPECT_TRUE(quiet.read_to_close(2s));
  EXPECT_TRUE(body.read_to_close(2s));
  EXPECT_EQ(body.received(), "");
  // The one that stayed has ended at its write time-out by now (its buffers fill first, then
  // the time-out runs; reading any sooner would let the answer go on).
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(unread.read_to_close(5s));
}

TEST(Limits, BodyThatStopsArrivingEndsAtTheIdleTimeout) {
  const server::Limits limits{.idle_timeout = 300ms};
  TestServer srv{endless_or_quick(), "127.0.0.1", limits};
  RawClient c(srv.port());
  const auto start = Clock::now();
  c.send(post("/body", srv.port(), 1000) + std::string(500, 'b'));
  EXPECT_TRUE(c.read_to_close(2s));
  EXPECT_GE(since(start), 250ms);
  EXPECT_EQ(c.received(), "");
  // A body that keeps coming, slowly but within its first seconds, is read to its end.
  RawClient slow(srv.port());
  slow.send(post("/slow-body", srv.port(), 5));
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(150ms);
    slow.send("s");
  }
  EXPECT_TRUE(slow.read_until("answered /slow-body 5", 2s)) << slow.received();
}

// The bodies of all connections share one budget: one that does not fit is refused with 503,
// and what a body held is free again when its request is done. Large bodies never take the
// part kept for small ones, however long they are held.
TEST(Limits, BodiesBeyondTheBudgetAreRefusedButSmallOnesStillFit) {
  const server::Limits limits{.body_grace = 60s, .body_budget = 256 * 1024};
  TestServer srv{endless_or_quick(), "127.0.0.1", limits};
  // Each would hold 128 KiB: the first fits, the second would reach into the small bodies' part.
  auto first = std::make_unique<RawClient>(srv.port());
  first->send(post("/big", srv.port(), 2 * 1024 * 1024) + std::string(100 * 1024, 'b'));
  std::this_thread::sleep_for(200ms);
  RawClient second(srv.port());
  second.send(post("/big", srv.port(), 2 * 1024 * 1024) + std::string(100 * 1024, 'b'));
  EXPECT_TRUE(second.read_until("server busy: too many request bodies at once", 2s)) << second.received();
  EXPECT_TRUE(second.received().starts_with("HTTP/1.1 503")) << second.received();
  const std::string small(20 * 1024, 's');
  for (bool h2 : {false, true}) {
    SCOPED_TRACE(h2 ? "HTTP/2" : "HTTP/1.1");
    auto taken = fetch(srv.port(), {.method = "POST", .path = "/small", .body = small, .http2 = h2});
    EXPECT_EQ(taken.body, "answered /small 20480") << taken.error;
  }
  first.reset();
  std::this_thread::sleep_for(200ms);
  for (bool h2 : {false, true}) {
    SCOPED_TRACE(h2 ? "HTTP/2" : "HTTP/1.1");
    auto taken = fetch(srv.port(), {.method = "POST", .path = "/large", .body = std::string(100 * 1024, 'l'), .http2 = h2});
    EXPECT_EQ(taken.body, "answered /large 102400") << taken.error;
  }
  // A body within its own limit but beyond the whole budget can never fit.
  auto whole = fetch(srv.port(), {.method = "POST", .path = "/whole", .body = std::string(300 * 1024, 'w')});
  EXPECT_EQ(whole.status, 503);
}

// A body that trickles in, each byte well within the idle time-out, gives way once it falls
// behind its pace by more than the grace; one that keeps the pace is read whole.
TEST(Limits, BodyThatFallsBehindItsPaceGivesWay) {
  const server::Limits limits{.idle_timeout = 10s, .body_rate = 1000, .body_grace = 500ms};
  TestServer srv{endless_or_quick(), "127.0.0.1", limits};
  RawClient trickle(srv.port()), steady(srv.port());
  trickle.send(post("/trickle", srv.port(), 1000));
  steady.send(post("/steady", srv.port(), 2000));
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(50ms);
    trickle.send("t");
    steady.send(std::string(200, 's'));
  }
  EXPECT_TRUE(steady.read_until("answered /steady 2000", 2s)) << steady.received();
  EXPECT_TRUE(trickle.read_to_close(3s));
  EXPECT_EQ(trickle.received(), "");
}

// A client that hangs up while its request is handled cancels the handler, as a reset
// HTTP/2 stream does.
TEST(Limits, ClientThatHangsUpCancelsItsHandler) {
  auto cancelled = std::make_shared<std::atomic<int>>(0);
  auto finished = std::make_shared<std::atomic<int>>(0);
  auto handler = std::make_shared<FnHandler>([=](server::Request r) -> asio::awaitable<server::Response> {
    struct Count {
      std::shared_ptr<std::atomic<int>> n;
      ~Count() { ++*n; }
    } count{cancelled};
    asio::steady_timer t(co_await asio::this_coro::executor, r.target == "/quick" ? 1ms : 5s);
    co_await t.async_wait(asio::use_awaitable);
    count.n = finished;
    co_return server::plain_text(200, "answered " + r.target);
  });
  TestServer srv{handler};
  for (const std::string hangup : {"close", "reset"}) {
    SCOPED_TRACE(hangup);
    const int before = *cancelled;
    {
      RawClient c(srv.port());
      c.send(get("/slow", srv.port()));
      std::this_thread::sleep_for(100ms);
      if (hangup == "reset") c.reset();
    }
    const auto until = Clock::now() + 2s;
    while (*cancelled == before && Clock::now() < until) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(*cancelled, before + 1);
  }
  EXPECT_EQ(*finished, 0);
  // Pipelined requests are not taken for a hang-up.
  RawClient c(srv.port());
  c.send(get("/quick", srv.port()) + get("/quick", srv.port()));
  EXPECT_TRUE(c.read_until("answered /quick", 2s));
  c.clear();
  EXPECT_TRUE(c.read_until("answered /quick", 2s)) << c.received();
  EXPECT_EQ(*finished, 2);
}

// A store call that waits in the pool's queue is dropped when its stream is reset, so that
// the requests behind it are not held up by work nobody waits for.
TEST(Limits, AResetStreamsStoreWorkIsDropped) {
  asio::thread_pool pool(1);
  std::promise<void> gate;
  auto opened = gate.get_future().share();
  asio::post(pool, [opened] { opened.wait(); });
  std::atomic<int> started{0}, ran{0};
  auto handler = std::make_shared<FnHandler>([&](server::Request) -> asio::awaitable<server::Response> {
    ++started;
    auto job = [&ran] { return ++ran; };
    auto n = co_await blocking::run_blocking(pool, std::move(job));
    co_return server::plain_text(200, std::to_string(n));
  });
  TestServer srv{handler};
  std::thread open_later([&] {
    std::this_thread::sleep_for(600ms);
    gate.set_value();
  });
  auto ex = h2_exchange(srv.port(), {{.path = "/a", .reset_after = 300ms}, {.path = "/b", .reset_after = 300ms}}, 3s);
  open_later.join();
  EXPECT_EQ(started, 2);
  ASSERT_EQ(ex.replies.size(), 2u);
  EXPECT_EQ(ex.replies[0].status, 0);
  // The pool has run everything before this.
  auto last = asio::post(pool, asio::use_future);
  last.wait();
  EXPECT_EQ(ran, 0);
  // A stream that is not reset still gets its answer.
  EXPECT_EQ(fetch(srv.port(), {.path = "/c", .http2 = true}).body, "1");
}

// Two places: one connection holds both and asks for three more; another asks for one. The
// first place given back goes to the other connection, then the first one's wait in order.
TEST(Limits, AFreePlaceGoesToTheConnectionThatRunsTheFewest) {
  asio::io_context io;
  server::Admission admission(2);
  const int flood = 0, quiet = 0;
  std::vector<std::string> order;
  std::vector<std::unique_ptr<asio::steady_timer>> holds;
  auto request = [&](const void* connection, std::string name) -> asio::awaitable<void> {
    auto entering = admission.enter(connection);
    auto place = co_await std::move(entering);
    order.push_back(name);
    holds.push_back(std::make_unique<asio::steady_timer>(io, std::chrono::hours(1)));
    auto& hold = *holds.back();
    co_await hold.async_wait(asio::as_tuple(asio::use_awaitable));
  };
  for (const char* name : {"f1", "f2", "f3", "f4", "f5"}) asio::co_spawn(io, request(&flood, name), asio::detached);
  io.poll();
  asio::co_spawn(io, request(&quiet, "q1"), asio::detached);
  io.poll();
  ASSERT_EQ(order, (std::vector<std::string>{"f1", "f2"}));
  holds[0]->cancel();  // f1 gives its place back
  io.poll();
  EXPECT_EQ(order.back(), "q1");
  holds[1]->cancel();
  holds[2]->cancel();
  io.poll();
  EXPECT_EQ(order, (std::vector<std::string>{"f1", "f2", "q1", "f3", "f4"}));
  for (auto& h : holds) h->cancel();
  io.poll();
  ASSERT_EQ(order.size(), 6u);
  holds.back()->cancel();
  io.run();
}

}  // namespace

// Over HTTP/2, a stream whose client takes nothing of its answer holds no more than that
// answer: its connection's other streams wait, a streamed answer is not asked for more, and
// the stream is reset after the write time-out.
TEST(Limits, H2AnswersTheClientDoesNotTakeAreResetInTime) {
  namespace f = h2_frames;
  auto big = std::make_shared<std::atomic<int>>(0);
  auto pieces = std::make_shared<std::atomic<int>>(0);
  struct Counted final : server::BodyStream {
    std::shared_ptr<std::atomic<int>> n;
    asio::awaitable<std::optional<std::string>> next() override {
      ++*n;
      co_return std::string(16 * 1024, 'e');
    }
  };
  auto handler = std::make_shared<FnHandler>([=](server::Request r) -> asio::awaitable<server::Response> {
    server::Response res;
    if (r.target == "/big") {
      ++*big;
      res = server::plain_text(200, std::string(100 * 1024, 'b'));
    } else {
      auto body = std::make_unique<Counted>();
      body->n = pieces;
      res.body = std::unique_ptr<server::BodyStream>(std::move(body));
    }
    co_return res;
  });
  const server::Limits limits{.write_timeout = 600ms};
  TestServer srv{handler, "127.0.0.1", limits};
  RawClient c(srv.port());
  const auto start = Clock::now();
  c.send(f::preface({{f::kInitialWindowSize, 0}}) + f::request(1, "GET", "/big", srv.port(), true));
  ASSERT_TRUE(c.read_until(std::string("\1\4\0\0\0\1", 6), 2s));  // the first answer's header: its body is held
  c.send(f::request(3, "GET", "/big", srv.port(), true) + f::request(5, "GET", "/stream", srv.port(), true));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(*big, 1);  // the second waits until the first is out of the way
  EXPECT_EQ(*pieces, 0);
  ASSERT_TRUE(c.read_until(f::rst_stream_frame(1, f::kCancel), 5s));
  EXPECT_GE(since(start), 550ms);
  ASSERT_TRUE(c.read_until(f::rst_stream_frame(3, f::kCancel), 5s));
  EXPECT_EQ(*big, 2);
  ASSERT_TRUE(c.read_until(f::rst_stream_frame(5, f::kCancel), 5s));
  // A piece past what a client may leave untaken is never made.
  EXPECT_LE(*pieces, 5);
  EXPECT_GE(*pieces, 1);
}

// A connection whose streams only wait for their client to take their answers gives its place
// to a new client.
TEST(Limits, H2ConnectionWithUntakenAnswersGivesWay) {
  namespace f = h2_frames;
  const server::Limits limits{.max_connections = 1, .write_timeout = 20s};
  TestServer srv{slow_or_quick(), "127.0.0.1", limits};
  RawClient held(srv.port());
  held.send(f::preface({{f::kInitialWindowSize, 0}}) + f::request(1, "GET", "/held", srv.port(), true));
  std::this_thread::sleep_for(200ms);
  const auto start = Clock::now();
  EXPECT_EQ(fetch(srv.port(), {.path = "/new"}).body, "answered /new");
  EXPECT_LT(since(start), 2s);
  EXPECT_TRUE(held.read_to_close(2s));
}

// A new connection whose first request has not arrived yet keeps its place: an older one
// whose answer waits for its client gives way to a newcomer first.
TEST(Limits, ANewConnectionKeepsItsPlaceUntilItsFirstRequestIsIn) {
  namespace f = h2_frames;
  const server::Limits limits{.max_connections = 2, .write_timeout = 20s};
  TestServer srv{slow_or_quick(), "127.0.0.1", limits};
  RawClient held(srv.port());
  held.send(f::preface({{f::kInitialWindowSize, 0}}) + f::request(1, "GET", "/held", srv.port(), true));
  std::this_thread::sleep_for(200ms);
  RawClient fresh(srv.port());
  std::this_thread::sleep_for(200ms);  // its connection has found nothing to read
  EXPECT_EQ(fetch(srv.port(), {.path = "/new"}).body, "answered /new");
  EXPECT_TRUE(held.read_to_close(2s));
  fresh.send(get("/fresh", srv.port()));
  EXPECT_TRUE(fresh.read_until("answered /fresh", 2s)) << fresh.received();
}

// A body that arrives slower than its pace, its connection kept busy with PINGs, is reset
// after its grace; one that keeps its pace is read to its end.
TEST(Limits, H2BodyThatFallsBehindItsPaceIsReset) {
  namespace f = h2_frames;
  const server::Limits limits{.body_rate = 8 * 1024, .body_grace = 400ms};
  TestServer srv{endless_or_quick(), "127.0.0.1", limits};
  RawClient c(srv.port());
  c.send(f::preface() + f::request(1, "POST", "/stuck", srv.port(), false) +
         f::frame(f::data, 0, 1, std::string(100, 's')) + f::request(3, "POST", "/paced", srv.port(), false));
  const auto start = Clock::now();
  bool reset = false;
  for (int i = 0; i < 12 && !reset; ++i) {
    c.send(f::frame(f::ping, 0, 0, "12345678") + f::frame(f::data, 0, 3, std::string(4 * 1024, 'p')));
    reset = c.read_until(f::rst_stream_frame(1, f::kCancel), 200ms);
  }
  EXPECT_TRUE(reset);
  EXPECT_GE(since(start), 350ms);
  c.send(f::frame(f::data, f::end_stream, 3, "end"));
  EXPECT_TRUE(c.read_until("answered /paced", 2s));
  EXPECT_EQ(c.received().find(f::rst_stream_frame(3, f::kCancel)), std::string::npos);
}

// Empty DATA frames cost their sender nothing: a flood of them ends the connection, while a
// few are harmless.
TEST(Limits, H2FloodOfEmptyDataFramesEndsTheConnection) {
  namespace f = h2_frames;
  TestServer srv{endless_or_quick()};
  std::string few = f::preface() + f::request(1, "POST", "/few", srv.port(), false);
  for (int i = 0; i < 10; ++i) few += f::frame(f::data, 0, 1);
  RawClient fine(srv.port());
  fine.send(few + f::frame(f::data, f::end_stream, 1, "x"));
  EXPECT_TRUE(fine.read_until("answered /few 1", 2s));

  std::string flood = f::preface() + f::request(1, "POST", "/flood", srv.port(), false);
  for (int i = 0; i < 10'000; ++i) flood += f::frame(f::data, 0, 1);
  RawClient c(srv.port());
  c.send(flood);
  EXPECT_TRUE(c.read_to_close(3s));
  EXPECT_EQ(f::goaway_code(c.received()), f::kEnhanceYourCalm);
}
