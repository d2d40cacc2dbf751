// The hybrid logical clock's stamps.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "sync/clock.h"

using larkspindle::sync::Clock;
using larkspindle::sync::MAX_AHEAD_MS;
using larkspindle::sync::Stamp;

namespace {
constexpr std::int64_t kNow = 1'700'000'000'000;  // the wall clock, in Unix milliseconds
}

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

}

// A full counter carries into the milliseconds: the next stamp is never an earlier one.
TEST(Clock, TickAtTheEdges) {
  struct Case {
    std::string stored;
    std::int64_t ms;
    std::string stamp;
  };
  const Case cases[] = {
      {"000000000000005-4294967295-x", 5, "000000000000006-000000-d"},
      {"000000000000005-4294967295-x", 4, "000000000000006-000000-d"},
      {"000000000000005-4294967294-x", 5, "000000000000005-4294967295-d"},
      {"9223372036854775806-4294967295-x", 0, "9223372036854775807-000000-d"},
      // Nowhere left to go: the last stamp again, never a wrap to zero.
      {"9223372036854775807-4294967295-x", 9223372036854775807, "9223372036854775807-4294967295-d"},
      {"000000000000005-000001-x", -3, "000000000000005-000002-d"},
  };
  for (const auto& c : cases) {
    auto clock = Clock::resume("d", c.stored);
    const auto before = Stamp::read(clock.stamp());
    const auto after = clock.tick(c.ms);
    EXPECT_EQ(after, c.stamp) << c.stored << " " << c.ms;
    EXPECT_GE(Stamp::read(after), before) << c.stored;
  }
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
    EXPECT_TRUE(clock.observe(c.stamp, kNow)) << c.stamp;
    EXPECT_EQ(clock.millis(), c.millis) << c.stamp;
    EXPECT_EQ(clock.counter(), c.counter) << c.stamp;
  }
  // An unreadable stored stamp leaves a resumed clock at zero.
  EXPECT_EQ(Clock::resume("d", "garbage").millis(), 0);
}

// A clock minutes off is taken, so that a slow device still stamps its later changes later;
// one far ahead must not drag this one there: the stamp is not taken, and the caller is told.
TEST(Clock, AStampFarAheadOfTheWallClockIsNotTaken) {
  struct Case {
    std::int64_t ahead_ms;
    bool taken;
  };
  const Case cases[] = {{0, true}, {600'000, true}, {MAX_AHEAD_MS, true}, {MAX_AHEAD_MS + 1, false}};
  for (const auto& c : cases) {
    auto clock = Clock::resume("d", "000000000000010-000005-d");
    const std::string stamp = std::to_string(kNow + c.ahead_ms) + "-000003-other";
    EXPECT_EQ(clock.observe(stamp, kNow), c.taken) << c.ahead_ms;
    EXPECT_EQ(clock.millis(), c.taken ? kNow + c.ahead_ms : 10) << c.ahead_ms;
  }
  // The largest stamp there is, and a wall clock at either end of its range.
  auto clock = Clock::resume("d", std::nullopt);
  EXPECT_FALSE(clock.observe("9223372036854775807-4294967295-x", kNow));
  EXPECT_FALSE(clock.observe("9223372036854775807-0-x", INT64_MIN));
  EXPECT_TRUE(clock.observe("9223372036854775807-0-x", INT64_MAX));
  EXPECT_EQ(clock.millis(), INT64_MAX);
  EXPECT_EQ(clock.tick(0), "9223372036854775807-000001-d");
}

// Whole stamps order changes: milliseconds, then counter, then device, whatever the widths.
TEST(Clock, StampsOrderByAllThreeParts) {
  const char* ascending[] = {
      "",  // unreadable: all parts zero
      "000000000000001-000000-a",
      "1-2-a",
      "000000000000001-000002-b",
      "000000000000001-000010-a",  // 10 after 2, though "000010" < "2" as text
      "999999999999999-000000-a",
      "1000000000000000-000000-a",  // a 16th digit
      "9223372036854775807-4294967295-z",
  };
  for (std::size_t i = 1; i < std::size(ascending); ++i)
    EXPECT_LT(Stamp::read(ascending[i - 1]), Stamp::read(ascending[i])) << ascending[i];
  EXPECT_EQ(Stamp::read("000000000000001-000002-a"), Stamp::read("1-2-a"));
  EXPECT_EQ(Stamp::read("99999999999999999999-5-a").millis, 0);
  EXPECT_EQ(Stamp::read("7-99999999999-a").counter, 0u);
}

TEST(Clock, WallMillisOfARemoteStamp) {
  struct Case {
    std::string hlc;
    std::int64_t ms;
  };
  const Case cases[] = {{"000000000000123-000007-d", 123}, {"42", 42},  {"+7-1", 7}, {"-1-2", 0},
                        {"", 0},     {"12a-0", 0}, {"99999999999999999999-0", 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(Stamp::read(c.hlc).millis, c.ms) << c.hlc;
  }
}

TEST(Clock, HowFarBehindIsSaid) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {61'000, "1 minute"}, {581'000, "10 minutes"}, {119 * 60'000, "119 minutes"}, {150 * 60'000, "3 hours"}};
  for (const auto& [ms, by] : cases)
    EXPECT_EQ(larkspindle::sync::clock_behind_text(ms), std::string("This device's clock is ") + by + " behind");
}
