// The hybrid logical clock's stamps.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "db/sync.h"
#include "sync/clock.h"

using larkspindle::sync::Clock;

TEST(Clock, StampFormat) {
  EXPECT_EQ(Clock::resume("d", std::nullopt).stamp(), "000000000000000-000000-d");
  auto c = Clock::resume("5f2c0a9e81d4b637", "000000000000123-000007-aaaa");
  EXPECT_EQ(c.stamp(), "000000000000123-000007-5f2c0a9e81d4b637");
  // Wider numbers are written whole.
  auto wide = Clock::resume("d", "1234567890123456-1234567-x");
  EXPECT_EQ(wide.stamp(), "1234567890123456-1234567-d");
}

TEST(Clock, Tick) {
  auto c = Clock::resume("d", "000000000000123-000007-aaaa");
  EXPECT_EQ(c.tick(100), "000000000000123-000008-d");  // behind the clock: the counter moves
  EXPECT_EQ(c.tick(124), "000000000000124-000000-d");
  c.tick(124);
  EXPECT_EQ(c.counter(), 1u);
  c.tick(124);
  EXPECT_EQ(c.counter(), 2u);

  auto top = Clock::resume("d", "000000000000005-4294967295-d");
  top.tick(5);
  EXPECT_EQ(top.millis(), 5);
  EXPECT_EQ(top.counter(), 0u);  // wraps
}

TEST(Clock, Observe) {
  struct Case {
    std::string stamp;
    std::int64_t millis;
    std::uint32_t counter;
  };
  // From a clock at 10 ms, counter 5.
  const Case cases[] = {
      {"no hyphen", 10, 5},
      {"5-", 10, 5},  // empty counter
      {"-3-d", 10, 5},
      {"x1-3-d", 10, 5},
      {"20-4294967296-d", 10, 5},  // counter out of range
      {"99999999999999999999-1-d", 10, 5},
      {"20- 1-d", 10, 5},
      {"10-5-d", 10, 5},   // equal: nothing
      {"10-9-d", 10, 9},   // equal ms, later counter
      {"9-99-d", 10, 5},   // earlier ms, higher counter: nothing
      {"12-3", 12, 3},     // no device part
      {"+12-+3-d", 12, 3},
      {"000000000000020-000000-dev", 20, 0},
  };
  for (const auto& c : cases) {
    auto clock = Clock::resume("d", "10-5-d");
    clock.observe(c.stamp);
    EXPECT_EQ(clock.millis(), c.millis) << c.stamp;
    EXPECT_EQ(clock.counter(), c.counter) << c.stamp;
  }
  // An unreadable stored stamp leaves a resumed clock at zero.
  EXPECT_EQ(Clock::resume("d", "garbage").millis(), 0);
}

TEST(Clock, WallMillisOfARemoteStamp) {
  struct Case {
    std::string hlc;
    std::int64_t ms;
  };
  const Case cases[] = {{"000000000000123-000007-d", 123}, {"42", 42},  {"+7-1", 7}, {"-1-2", 0},
                        {"", 0},     {"12a-0", 0}, {"99999999999999999999-0", 0}};
  for (const auto& c : cases) {
    db::sync::RemoteChange change{"item", "k", "read_at", nullptr, c.hlc};
    EXPECT_EQ(change.wall_ms(), c.ms) << c.hlc;
  }
}
