#pragma once
// Server-sent events: every event a listener receives goes out as one "data: " line of
// compact JSON and a blank line; after a quiet spell a keep-alive comment (":\n\n") is sent;
// a listener that fell behind gets one `resync` message; the body ends when the listener's
// channel closes (the poller has stopped).
#include "poller/handle.h"
#include "server/http.h"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <variant>

namespace api::events {

inline constexpr std::chrono::steady_clock::duration kKeepAlive = std::chrono::seconds(15);

// What a listener of a broadcast channel yields next.
struct Lagged {};  // events it had not read were dropped
struct Closed {};  // the channel has closed and every event sent before has been received
using Received = std::variant<nlohmann::ordered_json, Lagged, Closed>;

// A source of JSON events that can lag, such as a listener of the poller's channel.
class Listener {
 public:
  virtual ~Listener() = default;
  // Waits for the next item. Runs on the connection's strand and must be cancellable
  // (per-operation cancellation) without losing an item.
  virtual boost::asio::awaitable<Received> receive() = 0;
};

// The answer of the event stream: 200, `text/event-stream`, `no-cache`, and a body that lasts
// as long as the listener's channel.
server::Response stream(std::unique_ptr<Listener> listener,
                        std::chrono::steady_clock::duration keep_alive = kKeepAlive);

// GET /api/events: the stream of the poller's events, subscribed at this moment.
server::Response stream(const poller::PollerHandle& poller,
                        std::chrono::steady_clock::duration keep_alive = kKeepAlive);

// One message block.
std::string message(const nlohmann::ordered_json& event);

}  // namespace api::events
