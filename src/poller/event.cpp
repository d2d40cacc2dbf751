/*
 * Turns each poller event into one line of compact JSON. A visit over the event variant picks the
 * wire name for the alternative it holds and copies that event's members, in declaration order,
 * into an ordered object, so "type" always comes first. The batch health enum is written as a
 * string through to_string.
 */
#include "poller/event.h"

#include <nlohmann/json.hpp>

namespace poller {

// Only Online maps to "online"; every other value gives "offline".
const char* to_string(BatchHealth health) { return health == BatchHealth::Online ? "online" : "offline"; }

std::string to_json(const PollerEvent& event) {
  nlohmann::ordered_json j;
  std::visit(
      [&j](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, BatchStarted>) {
          j["type"] = "batch_started";
          j["feeds"] = e.feeds;
        } else if constexpr (std::is_same_v<E, FeedRefreshed>) {
          j["type"] = "feed_refreshed";
          j["feed"] = e.feed;
          j["new_items"] = e.new_items;
        } else if constexpr (std::is_same_v<E, FeedFailed>) {
          j["type"] = "feed_failed";
          j["feed"] = e.feed;
          j["error"] = e.error;
        } else if constexpr (std::is_same_v<E, BatchFinished>) {
          j["type"] = "batch_finished";
          j["health"] = to_string(e.health);
        } else if constexpr (std::is_same_v<E, FeedFiltered>) {
          j["type"] = "feed_filtered";
          j["feed"] = e.feed;
          j["hidden"] = e.hidden;
          j["shown"] = e.shown;
        } else {
          // Only Resync reaches this branch: it is the variant's last alternative and has no
          // members, so the object holds just its type.
          j["type"] = "resync";
        }
      },
      event);
  // Feed texts can hold any bytes; replace what is not UTF-8 rather than fail.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace poller
