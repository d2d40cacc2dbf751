/*
 * Checks that to_json renders each event variant as compact JSON: `type` comes first, keys are
 * snake_case, quotes inside strings are escaped and batch health is a lowercase word.
 */
#include "poller/event.h"

#include <gtest/gtest.h>

namespace {

using namespace poller;

TEST(PollerEvent, JsonShapes) {
  const std::pair<PollerEvent, const char*> cases[] = {
      {BatchStarted{3}, R"({"type":"batch_started","feeds":3})"},
      {FeedRefreshed{"a-feed", 2}, R"({"type":"feed_refreshed","feed":"a-feed","new_items":2})"},
      {FeedFailed{"b", "HTTP 404 \"x\""}, R"({"type":"feed_failed","feed":"b","error":"HTTP 404 \"x\""})"},
      {BatchFinished{BatchHealth::Offline}, R"({"type":"batch_finished","health":"offline"})"},
      {FeedFiltered{"c", 1, 4}, R"({"type":"feed_filtered","feed":"c","hidden":1,"shown":4})"},
      {Resync{}, R"({"type":"resync"})"},
  };
  // The expected JSON is compared as an exact string, so key order and spacing count.
  for (const auto& [event, json] : cases) EXPECT_EQ(to_json(event), json);
}

}  // namespace
