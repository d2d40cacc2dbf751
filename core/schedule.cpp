/*
 * Chooses when to fetch next: adaptive_interval derives a polling interval from the median gap
 * between past instants and the age of the newest, and next_fetch_at uses it, or a failure's
 * retry_after or doubling per error, capped at a day plus key-derived jitter. The helpers work in
 * 128-bit nanoseconds to stay exact.
 */
#include "core/schedule.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

namespace core::schedule {

namespace {

constexpr std::size_t kHistory = 20;
constexpr Duration kWithoutHistory = Duration::seconds(1800);
constexpr Duration kFloor = Duration::seconds(900);
constexpr Duration kFloorBase = Duration::seconds(3600);
constexpr Duration kCeiling = Duration::seconds(86400);
constexpr std::uint64_t kJitterMultiplier = 0x9E3779B97F4A7C15ULL;
constexpr std::uint64_t kNano = 1'000'000'000;

// Products of nanosecond counts need more than 64 bits.
__extension__ typedef unsigned __int128 u128;

// Leftover seconds become nanoseconds so nothing is lost: 5s quarters to 1s and 250,000,000ns.
Duration quarter(Duration d) {
  return {d.secs / 4, static_cast<std::uint32_t>((d.secs % 4) * 250'000'000 + d.nanos / 4)};
}

Duration times_saturating(Duration d, std::uint64_t factor) {
  u128 total = (static_cast<u128>(d.secs) * kNano + d.nanos) * factor;  // < 2^128
  u128 secs = total / kNano;
  if (secs > UINT64_MAX) return Duration::max();
  return {static_cast<std::uint64_t>(secs), static_cast<std::uint32_t>(total % kNano)};
}

// The nearest nanosecond to a non-negative finite double of seconds, ties to even; exact
// (the double's mantissa times 10^9 fits in 128 bits), saturating at Duration::max().
Duration from_seconds_nearest(double s) {
  if (!(s > 0)) return {};
  if (!std::isfinite(s)) return Duration::max();
  int exp = 0;
  double frac = std::frexp(s, &exp);  // s = frac * 2^exp, frac in [0.5, 1)
  auto mant = static_cast<std::uint64_t>(std::ldexp(frac, 53));  // exact, < 2^53
  int shift = exp - 53;                                            // s = mant * 2^shift
  u128 scaled = static_cast<u128>(mant) * kNano;                   // < 2^83
  u128 nanos;
  if (shift >= 0) {
    if (shift > 44) return Duration::max();  // already beyond 2^127 ns
    nanos = scaled << shift;
  } else if (shift < -90) {
    return {};  // below half a nanosecond
  } else {
    // r is at least 1 here, so half is defined; a remainder of exactly half rounds q up only when
    // q is odd.
    int r = -shift;
    u128 q = scaled >> r;
    u128 rem = scaled - (q << r);
    u128 half = static_cast<u128>(1) << (r - 1);
    if (rem > half || (rem == half && (q & 1))) ++q;
    nanos = q;
  }
  u128 secs = nanos / kNano;
  if (secs > UINT64_MAX) return Duration::max();
  return {static_cast<std::uint64_t>(secs), static_cast<std::uint32_t>(nanos % kNano)};
}

}  // namespace

Duration adaptive_interval(std::span<const Instant> times, Instant now) {
  std::vector<Instant> newest(times.begin(), times.end());
  std::sort(newest.begin(), newest.end(), std::greater<>());
  // Equal instants would give zero gaps, so duplicates go before the newest kHistory are kept.
  newest.erase(std::unique(newest.begin(), newest.end()), newest.end());
  if (newest.size() > kHistory) newest.resize(kHistory);
  if (newest.size() < 2) return kWithoutHistory;

  std::vector<Duration> gaps;
  gaps.reserve(newest.size() - 1);
  for (std::size_t i = 0; i + 1 < newest.size(); ++i)
    gaps.push_back(*since(newest[i], newest[i + 1]));  // distinct and sorted: positive
  std::sort(gaps.begin(), gaps.end());
  // With an even count this is the upper middle gap: gaps of 1h, 2h, 4h and 8h give 4h.
  const Duration median = gaps[gaps.size() / 2];

  const Duration age = since(now, newest.front()).value_or(Duration{});
  // A quiet source stretches the interval: a 2h median with the newest 12h old gives quarter(12h)
  // = 3h.
  const Duration base = std::max(median, age);
  if (base < kFloorBase) return kFloor;
  return std::min(quarter(base), kCeiling);
}

Duration jitter(Duration delay, std::uint64_t key) {
  // The top ten bits give 0..1023, taken mod 1000; over 20000 the jitter is 0 to 4.995% of the
  // delay, e.g. n = 500 adds 90s to an hour.
  const std::uint64_t n = ((key * kJitterMultiplier) >> 54) % 1000;
  const double f = static_cast<double>(n) / 20000.0;
  const double secs =
      static_cast<double>(delay.secs) + static_cast<double>(delay.nanos) / 1e9;
  return from_seconds_nearest(f * secs);
}

Instant next_fetch_at(Instant now, const Outcome& outcome, Duration interval, std::int64_t key) {
  Duration delay = interval;
  if (const Outcome::Failure* failure = outcome.failure()) {
    if (failure->retry_after) {
      delay = *failure->retry_after;
    } else {
      const std::uint64_t factor =
          failure->errors < 32 ? std::uint64_t{1} << failure->errors : 4294967295ULL;
      delay = times_saturating(interval, factor);
    }
  }
  // The cap comes before jitter, so the result can lie up to about 5% past a day from now.
  delay = std::min(delay, kCeiling);
  return now + delay + jitter(delay, static_cast<std::uint64_t>(key));
}

}  // namespace core::schedule
