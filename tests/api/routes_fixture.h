#pragma once
// The API's routes over real sockets: a temporary library, the real router, and short ways to
// put feeds and articles into the library and to call a route.
#include "api/mod.h"
#include "poller/handle.h"
#include "api/support.h"
#include "store/library.h"
#include "store/store_fixture.h"
#include "support/fake_tuko.h"
#include "support/scripted_server.h"

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <memory>
#include <thread>
#include <optional>
#include <string>

namespace api_test {

using store_test::address;
using store_test::article;
using store_test::document;
using store_test::must;

// Every field of a JSON answer, in order, as compact text.
inline std::string compact(const std::string& body) {
  return nlohmann::ordered_json::parse(body).dump();
}

class RoutesTest : public ::testing::Test {
 public:
  store_test::TempDir dir;
  db::Db db = must(db::Db::open(dir.file("library.db")));
  boost::asio::thread_pool pool{4};
  larkspindle::shutdown::ShutdownToken fetch_token;
  fetch::Fetcher fetcher{pool, fetch_token, fetch::REQUEST_TIMEOUT};

  // The test stands in for the poller: it holds the sending side of the event channel and
  // sees the wake-ups.
  poller::EventChannel events{pool.get_executor(), poller::EVENT_CAPACITY};
  std::optional<poller::EventSender> sender = events.sender();
  std::shared_ptr<signals::Notify> wakeup = std::make_shared<signals::Notify>(pool.get_executor());
  poller::PollerHandle poller{db, wakeup, events.weak_sender(), signals::Watch<bool>(true),
                              pool.get_executor(), pool};
  support::FakeTuko tuko;
  url::Url ai_endpoint = *url::Url::parse(tuko.endpoint());

  api::AppState state() {
    return api::AppState{"https://sync.test", ai_endpoint, db, fetcher, poller,
                         std::make_shared<signals::Notify>(pool.get_executor()), &pool};
  }

  void SetUp() override { srv = std::make_unique<TestServer>(api::router(state())); }
  void TearDown() override {
    sender.reset();  // open event streams end with the channel
    fetch_token.cancel();
    // Store calls end on the pool after their caller has resumed: let them all end before the
    // server's event loop goes.
    pool.join();
    srv.reset();
  }

  // One request; a body is sent as JSON unless other headers are given.
  Reply call(const std::string& method, const std::string& path,
             std::optional<std::string> body = std::nullopt, std::vector<std::string> headers = {},
             bool http2 = false) {
    if (body && headers.empty()) headers.push_back("Content-Type: application/json");
    return fetch(srv->port(), {.method = method,
                               .path = path,
                               .headers = std::move(headers),
                               .body = std::move(body),
                               .http2 = http2});
  }

  // A feed at a fresh address.
  model::Feed add_feed(const std::string& title, std::optional<model::FolderId> folder = {}) {
    std::string url = "https://example.com/feed/" + std::to_string(++feeds_made_);
    return must(db.insert_feed(model::NewFeed{folder, address(url), title, std::nullopt},
                               core::Instant{1000, 0}));
  }
  // Stores articles as a fetch at `now` would.
  std::uint64_t store(model::FeedId feed, const core::ParsedFeed& doc, std::int64_t now = 5000) {
    model::FetchRecord record{model::FetchRecord::Fetched{{}, doc}};
    return must(db.record_fetch(feed, record, core::Instant{now, 0}, core::Instant{now + 600, 0}));
  }
  // AI on with a saved key, as the settings page leaves it.
  void ai_on(const std::string& key = "sk-test-key") {
    must(db.set_api_key(key));
    must(db.set_ai_enabled(true));
  }
  // A key file that the vault cannot use: saved keys no longer open.
  void break_key_file() {
    std::ofstream(db.path() + ".key", std::ios::binary | std::ios::trunc) << "short";
  }

  // The next event the listener gets within `within`; none when nothing came.
  static std::optional<poller::PollerEvent> next_event(poller::EventReceiver& rx,
                                                       std::chrono::milliseconds within = 3s) {
    const auto until = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < until) {
      if (auto m = rx.try_recv()) {
        if (auto* e = std::get_if<poller::PollerEvent>(&*m)) return *e;
        return std::nullopt;
      }
      std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
  }

  void exec(const std::string& sql) { store_test::exec(db, sql); }
  std::int64_t scalar(const std::string& sql) { return store_test::scalar(db, sql); }

  std::unique_ptr<TestServer> srv;

 private:
  int feeds_made_ = 0;
};

}  // namespace api_test
