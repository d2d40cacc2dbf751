/*
 * Checks the calendar conversion between civil dates and day counts, RFC 3339 formatting, carrying
 * and saturating instant arithmetic, and the value-or-error Result type, each through fixed worked
 * values.
 */
#include "core/time.h"

#include <gtest/gtest.h>

namespace {

using core::Duration;
using core::Instant;

TEST(Time, CivilRoundTripAcrossEras) {
  struct Case {
    std::int64_t y;
    unsigned m, d;
    std::int64_t days;
  };
  // The cases cover the epoch, the day before it (a negative count), a March 1 after a leap day,
  // and February 29 of 1600, a century year that is still a leap year.
  for (const Case& c : {Case{1970, 1, 1, 0}, Case{1969, 12, 31, -1}, Case{2000, 3, 1, 11017},
                        Case{1600, 2, 29, -135081}}) {
    EXPECT_EQ(core::days_from_civil(c.y, c.m, c.d), c.days) << c.y << "-" << c.m << "-" << c.d;
    auto civil = core::civil_from_instant({c.days * 86400, 0});
    EXPECT_EQ(civil.year, c.y);
    EXPECT_EQ(civil.month, c.m);
    EXPECT_EQ(civil.day, c.d);
  }
}

TEST(Time, Rfc3339) {
  EXPECT_EQ(core::format_rfc3339({0, 0}), "1970-01-01T00:00:00Z");
  // Half a second before the epoch prints as 23:59:59 with the fraction cut to ".5".
  EXPECT_EQ(core::format_rfc3339({-1, 500'000'000}), "1969-12-31T23:59:59.5Z");
  EXPECT_EQ(core::format_rfc3339({1714566600, 0}), "2024-05-01T12:30:00Z");
}

TEST(Time, ArithmeticCarriesAndSaturates) {
  Instant t{10, 900'000'000};
  EXPECT_EQ(t + (Duration{1, 200'000'000}), (Instant{12, 100'000'000}));
  EXPECT_EQ(t - (Duration{0, 950'000'000}), (Instant{9, 950'000'000}));
  // Going past the largest second clamps to the last nanosecond of it instead of wrapping.
  EXPECT_EQ((Instant{INT64_MAX, 0}) + (Duration{1, 0}), (Instant{INT64_MAX, 999'999'999}));
  EXPECT_EQ(core::since((Instant{5, 0}), (Instant{3, 500'000'000})), (Duration{1, 500'000'000}));
  // An earlier first argument gives no duration rather than a negative one.
  EXPECT_FALSE(core::since((Instant{3, 0}), (Instant{5, 0})).has_value());
}

}  // namespace

#include "core/result.h"

namespace {

TEST(Result, HoldsValueOrError) {
  core::Result<int, std::string> ok = 4;
  core::Result<int, std::string> bad = core::unexpected(std::string("boom"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 4);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "boom");
  core::Result<void, std::string> done;
  core::Result<void, std::string> failed = core::unexpected(std::string("no"));
  EXPECT_TRUE(done);
  EXPECT_EQ(failed.error(), "no");
}

}  // namespace
