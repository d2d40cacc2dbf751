// The one conversion between times and stored seconds.
#include <gtest/gtest.h>

#include <climits>

#include "db/db.h"

// `ts` keeps `secs` and drops `nanos`. Since `nanos` is never negative, {-1, 500'000'000} stands
// for -0.5 s, and the result -1 is the floor; rounding towards zero would give 0.
TEST(StoredTime, TsDropsTheFractionTowardsTheEarlierSecond) {
  struct Case {
    core::Instant t;
    std::int64_t secs;
  };
  const Case cases[] = {
      {{0, 0}, 0},
      {{0, 900'000'000}, 0},   // 1970-01-01T00:00:00.9Z
      {{0, 999'000'000}, 0},   // 1970-01-01T00:00:00.999Z
      {{-1, 1'000'000}, -1},   // 1969-12-31T23:59:59.001Z
      {{-1, 500'000'000}, -1}, // 1969-12-31T23:59:59.5Z
      {{1'700'000'000, 123}, 1'700'000'000},
  };
  for (const auto& c : cases) EXPECT_EQ(db::ts(c.t), c.secs) << c.t.secs << "." << c.t.nanos;
}

// `from_ts(s)` gives {s, 0} within a range that ends at the last second before year 262143. Every
// value outside that range, including both int64 extremes, gives the default `Instant` with no
// error.
TEST(StoredTime, FromTsAndItsRange) {
  EXPECT_EQ(db::from_ts(-86400), (core::Instant{-86400, 0}));
  EXPECT_EQ(core::format_rfc3339(db::from_ts(-86400)), "1969-12-31T00:00:00Z");
  EXPECT_EQ(core::format_rfc3339(db::from_ts(-1)), "1969-12-31T23:59:59Z");
  EXPECT_EQ(db::from_ts(1'700'000'000), (core::Instant{1'700'000'000, 0}));

  // The bounds are worked out in days and multiplied by 86400. `last` is one second before the
  // start of the end year, which is why its year reads 262142.
  const std::int64_t first = core::days_from_civil(-262143, 1, 1) * 86400;
  const std::int64_t last = core::days_from_civil(262143, 1, 1) * 86400 - 1;
  EXPECT_EQ(db::from_ts(first), (core::Instant{first, 0}));
  EXPECT_EQ(db::from_ts(last), (core::Instant{last, 0}));
  EXPECT_EQ(core::civil_from_instant(db::from_ts(last)).year, 262142);
  // Outside the range: the epoch instead of a failure.
  EXPECT_EQ(db::from_ts(first - 1), core::Instant{});
  EXPECT_EQ(db::from_ts(last + 1), core::Instant{});
  EXPECT_EQ(db::from_ts(INT64_MAX), core::Instant{});
  EXPECT_EQ(db::from_ts(INT64_MIN), core::Instant{});
}

// For seconds inside the range, negative ones included, `ts` undoes `from_ts` exactly, because
// `from_ts` sets `nanos` to 0.
TEST(StoredTime, RoundTrip) {
  for (std::int64_t s : {std::int64_t{-62'135'596'800}, std::int64_t{-1}, std::int64_t{0},
                         std::int64_t{951'782'400}, std::int64_t{253'402'300'799}})
    EXPECT_EQ(db::ts(db::from_ts(s)), s);
}
