#include "api/events.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace api::events {
namespace {

class EventBody final : public server::BodyStream {
 public:
  EventBody(std::unique_ptr<Listener> listener, std::chrono::steady_clock::duration keep_alive)
      : listener_(std::move(listener)),
        keep_alive_(keep_alive),
        due_(std::chrono::steady_clock::now() + keep_alive) {}

  asio::awaitable<std::optional<std::string>> next() override {
    if (ended_) co_return std::nullopt;
    const auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, due_);
    auto r = co_await (listener_->receive() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    // The quiet spell restarts with every block sent, whichever kind.
    due_ = std::chrono::steady_clock::now() + keep_alive_;
    // The operator flattens the listener's variant into the result, beside the timer's tuple.
    if (std::holds_alternative<std::tuple<boost::system::error_code>>(r)) {
      co_return std::string(":\n\n");
    }
    if (auto* event = std::get_if<nlohmann::ordered_json>(&r)) co_return message(*event);
    if (std::holds_alternative<Lagged>(r)) {
      co_return message(nlohmann::ordered_json{{"type", "resync"}});
    }
    ended_ = true;
    co_return std::nullopt;
  }

 private:
  std::unique_ptr<Listener> listener_;
  std::chrono::steady_clock::duration keep_alive_;
  std::chrono::steady_clock::time_point due_;
  bool ended_ = false;
};

// A listener of the poller's channel; an item it has not taken stays in the channel, so a
// cancelled wait loses nothing.
class PollerListener final : public Listener {
 public:
  explicit PollerListener(poller::EventReceiver rx) : rx_(std::move(rx)) {}

  asio::awaitable<Received> receive() override {
    auto m = co_await rx_.recv();
    if (auto* event = std::get_if<poller::PollerEvent>(&m))
      co_return Received(nlohmann::ordered_json::parse(poller::to_json(*event)));
    if (std::holds_alternative<signals::Lagged>(m)) co_return Received(Lagged{});
    co_return Received(Closed{});
  }

 private:
  poller::EventReceiver rx_;
};

}  // namespace

server::Response stream(const poller::PollerHandle& poller,
                        std::chrono::steady_clock::duration keep_alive) {
  return stream(std::make_unique<PollerListener>(poller.subscribe()), keep_alive);
}

std::string message(const nlohmann::ordered_json& event) {
  // The writer escapes line breaks inside strings, so the data always fits on one line.
  return "data: " + event.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) +
         "\n\n";
}

server::Response stream(std::unique_ptr<Listener> listener,
                        std::chrono::steady_clock::duration keep_alive) {
  server::Response r;
  r.headers.add("content-type", "text/event-stream");
  r.headers.add("cache-control", "no-cache");
  r.body = std::unique_ptr<server::BodyStream>(
      std::make_unique<EventBody>(std::move(listener), keep_alive));
  return r;
}

}  // namespace api::events
