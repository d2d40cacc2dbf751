#include "core/schedule.h"

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

namespace core {
// Readable failures; internal linkage so that other suites may print these their own way.
[[maybe_unused]] static void PrintTo(const Duration& d, std::ostream* os) {
  *os << d.secs << "s+" << d.nanos << "ns";
}
[[maybe_unused]] static void PrintTo(const Instant& t, std::ostream* os) {
  *os << t.secs << "s+" << t.nanos << "ns";
}
}  // namespace core

namespace {

using core::Duration;
using core::Instant;
using core::schedule::Outcome;
namespace schedule = core::schedule;

constexpr std::int64_t kHour = 3600;
const Instant kNow{1'700'000'000, 0};

Instant ago(std::int64_t secs) { return {kNow.secs - secs, 0}; }

// Instants newest first: the newest `age` seconds before now, then one per gap (in hours).
std::vector<Instant> history(std::int64_t age, std::initializer_list<std::int64_t> gap_hours) {
  std::vector<Instant> out{ago(age)};
  std::int64_t t = age;
  for (std::int64_t g : gap_hours) out.push_back(ago(t += g * kHour));
  return out;
}

Duration ms(std::uint64_t secs, std::uint32_t millis) { return {secs, millis * 1'000'000}; }

TEST(AdaptiveInterval, WorkedExamples) {
  // Every six hours, newest two hours old, thirty entries with one repeat.
  std::vector<Instant> six_hourly;
  for (int i = 0; i < 29; ++i) six_hourly.push_back(ago(2 * kHour + i * 6 * kHour));
  six_hourly.push_back(six_hourly[3]);
  EXPECT_EQ(schedule::adaptive_interval(six_hourly, kNow), Duration::seconds(5400));

  // Median 3 h loses to the age of 10 h.
  EXPECT_EQ(schedule::adaptive_interval(history(10 * kHour, {1, 30, 2, 5, 3}), kNow),
            Duration::seconds(9000));
  // Even gap count: the larger middle gap (4 h) wins.
  EXPECT_EQ(schedule::adaptive_interval(history(kHour, {1, 2, 4, 8}), kNow),
            Duration::seconds(3600));
}

TEST(AdaptiveInterval, WithoutHistory) {
  EXPECT_EQ(schedule::adaptive_interval({}, kNow), Duration::seconds(1800));
  std::vector<Instant> one{ago(99 * kHour)};
  EXPECT_EQ(schedule::adaptive_interval(one, kNow), Duration::seconds(1800));
  std::vector<Instant> same(5, ago(99 * kHour));
  EXPECT_EQ(schedule::adaptive_interval(same, kNow), Duration::seconds(1800));
}

TEST(AdaptiveInterval, BoundsAndExactQuarters) {
  std::vector<Instant> pair{kNow, ago(7201)};
  EXPECT_EQ(schedule::adaptive_interval(pair, kNow), (Duration{1800, 250'000'000}));

  std::vector<Instant> minutely;
  for (int i = 0; i < 10; ++i) minutely.push_back(ago(60 * i));
  EXPECT_EQ(schedule::adaptive_interval(minutely, kNow), Duration::seconds(900));

  // A base just under an hour still floors; exactly an hour gives 900 s through the quarter.
  std::vector<Instant> under{kNow, {kNow.secs - 3600, 1}};
  EXPECT_EQ(schedule::adaptive_interval(under, kNow), Duration::seconds(900));

  // Four days old: exactly the ceiling; a nanosecond more is capped, not kept.
  std::vector<Instant> four_days{ago(345600), ago(345600 + kHour)};
  EXPECT_EQ(schedule::adaptive_interval(four_days, kNow), Duration::seconds(86400));
  std::vector<Instant> older{{kNow.secs - 345601, 999'999'999}, ago(345602 + kHour)};
  EXPECT_EQ(schedule::adaptive_interval(older, kNow), Duration::seconds(86400));
  // Nanoseconds of the base survive the division.
  std::vector<Instant> odd{{kNow.secs - 7204, 1}, ago(7205)};
  EXPECT_EQ(schedule::adaptive_interval(odd, kNow), (Duration{1800, 999'999'999}));
}

TEST(AdaptiveInterval, FutureNewestCountsAsAgeZero) {
  std::vector<Instant> future{{kNow.secs + 100 * kHour, 0}, {kNow.secs + 96 * kHour, 0}};
  EXPECT_EQ(schedule::adaptive_interval(future, kNow), Duration::seconds(3600));
}

TEST(AdaptiveInterval, OnlyTwentyNewestDistinctInstantsCount) {
  // Ten 1 h gaps and nine 5 h gaps among the 20 newest: median 1 h. Five older entries
  // 5 h apart would move the median to 5 h (interval 4500 s) if they counted.
  auto times = history(0, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 5, 5, 5, 5, 5, 5, 5, 5, 5,
                           5, 5, 5, 5, 5});
  ASSERT_EQ(times.size(), 25u);
  EXPECT_EQ(schedule::adaptive_interval(times, kNow), Duration::seconds(900));

  // Each instant three times: removing repeats first keeps 19 gaps (median 1 h); taking 20
  // entries first would leave six 5 h gaps.
  auto distinct = history(0, {5, 5, 5, 5, 5, 5, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1});
  std::vector<Instant> repeated;
  for (const Instant& t : distinct) repeated.insert(repeated.end(), 3, t);
  EXPECT_EQ(schedule::adaptive_interval(repeated, kNow), Duration::seconds(900));
}

TEST(Jitter, KeysAndWrapping) {
  const Duration d = Duration::seconds(5400);
  EXPECT_EQ(schedule::jitter(d, 1), ms(170, 640));
  EXPECT_EQ(schedule::jitter(d, 2), ms(65, 70));
  EXPECT_EQ(schedule::jitter(d, 42), ms(264, 600));
  // 21's shifted value is 1002, so n = 2.
  EXPECT_EQ(schedule::jitter(Duration::seconds(20000), 21), Duration::seconds(2));
  EXPECT_EQ(schedule::jitter({1, 500'000'000}, 1), (Duration{0, 47'400'000}));
  EXPECT_EQ(schedule::jitter({}, 1), Duration{});
}

TEST(Jitter, HugeDelayStaysInRange) {
  const Duration j = schedule::jitter(Duration::max(), 1);
  // 632 / 20000 of 2^64 s, to double precision.
  EXPECT_NEAR(static_cast<double>(j.secs), 18446744073709551616.0 * 0.0316, 1e3);
}

TEST(NextFetchAt, Success) {
  EXPECT_EQ(schedule::next_fetch_at(kNow, Outcome::Success{}, Duration::seconds(5400), 1),
            kNow + ms(5570, 640));
  EXPECT_EQ(schedule::next_fetch_at(kNow, Outcome::Success{}, Duration::seconds(5400), 2),
            kNow + ms(5465, 70));
  EXPECT_EQ(schedule::next_fetch_at(kNow, Outcome::Success{}, Duration::seconds(5400), 42),
            kNow + ms(5664, 600));
}

TEST(NextFetchAt, BackOff) {
  const Duration i = Duration::seconds(900);
  EXPECT_EQ(schedule::next_fetch_at(kNow, Outcome::Failure{3, {}}, i, 7), kNow + ms(7320, 240));
  EXPECT_EQ(schedule::next_fetch_at(kNow, Outcome::Failure{7, {}}, i, 7),
            kNow + ms(86400 + 1442, 880));
  // Factor 1 at zero errors.
  EXPECT_EQ(schedule::next_fetch_at(kNow, Outcome::Failure{0, {}}, i, 7),
            schedule::next_fetch_at(kNow, Outcome::Success{}, i, 7));
  // The largest factors, even on the largest interval, end at the cap.
  const Instant capped = kNow + ms(86400 + 1442, 880);
  EXPECT_EQ(schedule::next_fetch_at(kNow, Outcome::Failure{31, {}}, i, 7), capped);
  EXPECT_EQ(schedule::next_fetch_at(kNow, Outcome::Failure{32, {}}, i, 7), capped);
  EXPECT_EQ(schedule::next_fetch_at(kNow, Outcome::Failure{UINT32_MAX, {}}, Duration::max(), 7),
            capped);
  // The smallest interval still backs off by the huge factor rather than wrapping.
  const Duration backed_off{4, 294'967'295};
  EXPECT_EQ(schedule::next_fetch_at(kNow, Outcome::Failure{32, {}}, {0, 1}, 7),
            kNow + backed_off + schedule::jitter(backed_off, 7));
}

TEST(NextFetchAt, RetryHintReplacesBackOff) {
  const Duration i = Duration::seconds(900);
  for (std::uint32_t errors : {1u, 5u, 40u})
    EXPECT_EQ(schedule::next_fetch_at(kNow, Outcome::Failure{errors, Duration::seconds(120)}, i, 7),
              kNow + ms(122, 4));
  EXPECT_EQ(schedule::next_fetch_at(kNow, Outcome::Failure{2, Duration{}}, i, 7), kNow);
  EXPECT_EQ(schedule::next_fetch_at(kNow, Outcome::Failure{2, Duration::seconds(200000)}, i, 7),
            kNow + ms(86400 + 1442, 880));
}

}  // namespace
