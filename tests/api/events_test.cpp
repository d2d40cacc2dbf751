// The event stream: messages to every open stream, keep-alive comments after quiet spells,
// one resync for a listener that fell behind, and the end of the body when the channel closes.
#include "api/events.h"
#include "api/router.h"
#include "api/support.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

namespace asio = boost::asio;
using namespace api_test;
using api::events::Received;

namespace {

using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, Received)>;

class ChannelListener final : public api::events::Listener {
 public:
  explicit ChannelListener(std::shared_ptr<Channel> ch) : ch_(std::move(ch)) {}
  asio::awaitable<Received> receive() override {
    auto [ec, item] = co_await ch_->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return api::events::Closed{};
    co_return item;
  }

 private:
  std::shared_ptr<Channel> ch_;
};

// Stands in for the poller's channel: every subscriber gets what is sent after it subscribed.
class Hub {
 public:
  explicit Hub(asio::io_context& io) : io_(io) {}

  std::unique_ptr<api::events::Listener> subscribe() {
    std::lock_guard lock(mutex_);
    auto ch = std::make_shared<Channel>(io_.get_executor(), 512);
    if (closed_) ch->try_send(boost::system::error_code{}, api::events::Closed{});
    channels_.push_back(ch);
    return std::make_unique<ChannelListener>(ch);
  }
  std::size_t listeners() {
    std::lock_guard lock(mutex_);
    return channels_.size();
  }
  // Listeners still held by a stream.
  std::size_t held() {
    std::lock_guard lock(mutex_);
    return std::size_t(std::count_if(channels_.begin(), channels_.end(),
                                     [](const auto& ch) { return ch.use_count() > 1; }));
  }
  void send(const Received& item) {
    std::lock_guard lock(mutex_);
    for (auto& ch : channels_) ch->try_send(boost::system::error_code{}, item);
  }
  // The poller stopped: each listener sees the end after the events already sent to it.
  void close() {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    for (auto& ch : channels_) ch->try_send(boost::system::error_code{}, api::events::Closed{});
  }

 private:
  asio::io_context& io_;
  std::mutex mutex_;
  bool closed_ = false;
  std::vector<std::shared_ptr<Channel>> channels_;
};

constexpr auto kQuiet = 400ms;

struct EventsTest : ::testing::Test {
  std::unique_ptr<Hub> hub;
  std::shared_ptr<api::Router> router = std::make_shared<api::Router>(
      [](api::Call) -> asio::awaitable<server::Response> { co_return server::plain_text(404, ""); });
  std::unique_ptr<TestServer> srv;

  void SetUp() override {
    router->add("GET", "/api/events", [this](api::Call) -> asio::awaitable<server::Response> {
      co_return api::events::stream(hub->subscribe(), kQuiet);
    });
    srv = std::make_unique<TestServer>(router);
    hub = std::make_unique<Hub>(srv->runtime().context());
  }
  void TearDown() override {
    // The channels belong to the server's context: drop them before it goes.
    srv->begin_shutdown();
    hub->close();
    EXPECT_TRUE(srv->finished(5s));
    hub.reset();
    srv.reset();
  }

  std::string request() const {
    return "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(srv->port()) + "\r\n\r\n";
  }
  // Waits until `n` streams are subscribed.
  void wait_for_listeners(std::size_t n) {
    for (int i = 0; i < 400 && hub->listeners() < n; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(hub->listeners(), n);
  }
};

nlohmann::ordered_json refreshed(const std::string& feed) {
  return {{"type", "feed_refreshed"}, {"feed", feed}, {"new_items", 2}};
}

TEST_F(EventsTest, HeadersAndNothingElseOnConnect) {
  RawClient c(srv->port());
  c.send(request());
  ASSERT_TRUE(c.read_until("\r\n\r\n", 2s));
  const auto& head = c.received();
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_NE(head.find("content-type: text/event-stream\r\n"), std::string::npos);
  EXPECT_NE(head.find("cache-control: no-cache\r\n"), std::string::npos);
  c.clear();
  EXPECT_FALSE(c.read_until(":", kQuiet / 2));
  EXPECT_EQ(c.received(), "");
}

TEST_F(EventsTest, AnEventReachesEveryOpenStreamAsOneDataLine) {
  RawClient a(srv->port()), b(srv->port());
  a.send(request());
  b.send(request());
  ASSERT_TRUE(a.read_until("\r\n\r\n", 2s));
  ASSERT_TRUE(b.read_until("\r\n\r\n", 2s));
  wait_for_listeners(2);
  hub->send(refreshed("news"));
  const std::string block = "data: {\"type\":\"feed_refreshed\",\"feed\":\"news\",\"new_items\":2}\n\n";
  for (RawClient* c : {&a, &b}) {
    ASSERT_TRUE(c->read_until(block, 2s)) << c->received();
    // One chunk carries exactly the block.
    EXPECT_NE(c->received().find("\r\n" + block + "\r\n"), std::string::npos);
  }
  // Line breaks inside strings stay escaped: the data is still one line.
  hub->send(nlohmann::ordered_json{{"type", "feed_failed"}, {"feed", "x"}, {"error", "a\nb"}});
  ASSERT_TRUE(a.read_until("data: {\"type\":\"feed_failed\",\"feed\":\"x\",\"error\":\"a\\nb\"}\n\n", 2s));
}

TEST_F(EventsTest, EventsBeforeTheStreamOpenedAreNotSent) {
  hub->send(refreshed("early"));
  RawClient c(srv->port());
  c.send(request());
  ASSERT_TRUE(c.read_until("\r\n\r\n", 2s));
  wait_for_listeners(1);
  hub->send(refreshed("late"));
  ASSERT_TRUE(c.read_until("\"late\"", 2s));
  EXPECT_EQ(c.received().find("early"), std::string::npos);
}

TEST_F(EventsTest, KeepAliveAfterEachQuietSpell) {
  RawClient c(srv->port());
  c.send(request());
  ASSERT_TRUE(c.read_until("\r\n\r\n", 2s));
  c.clear();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(c.read_until(":\n\n", 5s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, kQuiet / 2);
  EXPECT_NE(c.received().find("3\r\n:\n\n\r\n"), std::string::npos);
  c.clear();
  ASSERT_TRUE(c.read_until(":\n\n", 5s));  // and again
  // A message restarts the quiet spell.
  c.clear();
  std::this_thread::sleep_for(kQuiet / 2);
  const auto sent = std::chrono::steady_clock::now();
  hub->send(refreshed("a"));
  ASSERT_TRUE(c.read_until("\"a\"", 2s));
  ASSERT_TRUE(c.read_until(":\n\n", 5s));
  EXPECT_GE(std::chrono::steady_clock::now() - sent, kQuiet - 50ms);
}

TEST_F(EventsTest, ListenerThatFellBehindGetsOneResyncThenTheEventsStillHeld) {
  RawClient c(srv->port());
  c.send(request());
  ASSERT_TRUE(c.read_until("\r\n\r\n", 2s));
  wait_for_listeners(1);
  hub->send(api::events::Lagged{});
  hub->send(refreshed("kept1"));
  hub->send(refreshed("kept2"));
  ASSERT_TRUE(c.read_until("\"kept2\"", 2s));
  const auto& got = c.received();
  const auto resync = got.find("data: {\"type\":\"resync\"}\n\n");
  ASSERT_NE(resync, std::string::npos);
  EXPECT_EQ(got.find("resync", resync + 24), std::string::npos);
  EXPECT_LT(resync, got.find("kept1"));
  EXPECT_LT(got.find("kept1"), got.find("kept2"));
}

TEST_F(EventsTest, StreamEndsWhenTheChannelCloses) {
  for (bool h2 : {false, true}) {
    SCOPED_TRACE(h2 ? "HTTP/2" : "HTTP/1.1");
    if (h2) {
      std::thread closer([&] {
        wait_for_listeners(1);
        hub->send(refreshed("x"));
        hub->close();
      });
      auto ex = h2_exchange(srv->port(), {{.path = "/api/events"}});
      closer.join();
      ASSERT_EQ(ex.replies.size(), 1u);
      EXPECT_TRUE(ex.replies[0].closed);
      EXPECT_EQ(ex.replies[0].header("content-type"), "text/event-stream");
      EXPECT_EQ(ex.replies[0].body,
                "data: {\"type\":\"feed_refreshed\",\"feed\":\"x\",\"new_items\":2}\n\n");
    } else {
      RawClient c(srv->port());
      c.send(request());
      ASSERT_TRUE(c.read_until("\r\n\r\n", 2s));
      wait_for_listeners(1);
      hub->close();
      ASSERT_TRUE(c.read_until("0\r\n\r\n", 2s));
      // A stream asked for after the channel closed ends at once.
      RawClient late(srv->port());
      late.send(request());
      ASSERT_TRUE(late.read_until("0\r\n\r\n", 2s)) << late.received();
      hub = std::make_unique<Hub>(srv->runtime().context());
    }
  }
}

TEST_F(EventsTest, ShutdownWithOpenStreamsFinishes) {
  RawClient h1(srv->port());
  h1.send(request());
  ASSERT_TRUE(h1.read_until("\r\n\r\n", 2s));
  Exchange ex;
  std::thread h2([&] {
    ex = h2_exchange(srv->port(), {{.path = "/api/events"}}, 5s, [&] {
      wait_for_listeners(2);
      srv->begin_shutdown();
      EXPECT_FALSE(srv->finished(100ms));  // the streams are still open
      hub->close();                        // as the poller does when the token is cancelled
    });
  });
  h2.join();
  EXPECT_TRUE(h1.read_to_close(2s));
  EXPECT_TRUE(h1.received().ends_with("0\r\n\r\n"));
  EXPECT_TRUE(ex.goaway);
  EXPECT_TRUE(ex.replies.at(0).closed);
  EXPECT_TRUE(ex.connection_closed);
  EXPECT_TRUE(srv->finished(2s));
}

TEST_F(EventsTest, ClientThatLeavesDropsItsListener) {
  {
    RawClient c(srv->port());
    c.send(request());
    ASSERT_TRUE(c.read_until("\r\n\r\n", 2s));
  }
  // The next keep-alive writes find the peer gone: the connection ends and drops its listener,
  // and the server shuts down without the channel closing.
  for (int i = 0; i < 100 && hub->held() > 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(hub->held(), 0u);
  EXPECT_EQ(hub->listeners(), 1u);
  srv->begin_shutdown();
  EXPECT_TRUE(srv->finished(2s));
}

}  // namespace
