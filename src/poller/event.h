#pragma once
// What the poller announces to the event stream and to the command line's refresh.
#include <cstdint>
#include <string>
#include <variant>

namespace poller {

enum class BatchHealth { Online, Offline };

struct BatchStarted {
  std::uint64_t feeds;
};
struct FeedRefreshed {
  std::string feed;  // slug
  std::uint64_t new_items;
};
struct FeedFailed {
  std::string feed;
  std::string error;
};
struct BatchFinished {
  BatchHealth health;
};
struct FeedFiltered {
  std::string feed;
  std::uint64_t hidden;
  std::uint64_t shown;
};
struct Resync {};

using PollerEvent = std::variant<BatchStarted, FeedRefreshed, FeedFailed, BatchFinished, FeedFiltered, Resync>;

// Compact JSON, "type" first, then the variant's members in order.
std::string to_json(const PollerEvent& event);
const char* to_string(BatchHealth health);

}  // namespace poller
