// What keeps the server's memory bounded whatever a client does: time limits for requests
// that never finish arriving and for idle connections, a limit on open connections, and the
// store work of a stream that its client reset dropped before it runs.
#include "api/support.h"
#include "blocking.h"
#include "server/admission.h"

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
