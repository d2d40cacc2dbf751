/*
 * Implements arithmetic on Instant and Duration by working on seconds and nanoseconds separately.
 * A carry or borrow of one second is applied when the nanosecond part crosses a billion. Results
 * saturate at the extreme instants or at Duration::max() instead of wrapping. since subtracts only
 * when its first argument is not earlier than its second. Calendar conversion counts days in
 * 400-year eras that begin on March 1, and format_rfc3339 prints the fields from
 * civil_from_instant.
 */
#include "core/time.h"

#include <chrono>
#include <cstdio>

namespace core {

namespace {
// Nanoseconds per second; every nanos field is kept below this.
constexpr std::uint32_t kNano = 1'000'000'000;
}

Instant Instant::now() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  // Division truncates toward zero, so before the epoch the remainder is negative: -1.5 s gives s
  // = -1 and rem = -500'000'000, which is corrected to s = -2 and rem = 500'000'000.
  std::int64_t s = ns / kNano;
  std::int64_t rem = ns % kNano;
  if (rem < 0) {
    rem += kNano;
    --s;
  }
  return {s, static_cast<std::uint32_t>(rem)};
}

Instant operator+(Instant a, Duration d) {
  // Both parts are below 10^9, so their sum stays under 2·10^9 and fits in uint32_t.
  std::uint32_t nanos = a.nanos + d.nanos;
  std::uint64_t carry = 0;
  if (nanos >= kNano) {
    nanos -= kNano;
    carry = 1;
  }
  // A seconds count above INT64_MAX can't be cast to int64_t, so the result saturates to the
  // latest instant.
  if (d.secs > static_cast<std::uint64_t>(INT64_MAX)) return {INT64_MAX, kNano - 1};
  std::int64_t s;
  if (__builtin_add_overflow(a.secs, static_cast<std::int64_t>(d.secs), &s) ||
      __builtin_add_overflow(s, static_cast<std::int64_t>(carry), &s))
    return {INT64_MAX, kNano - 1};
  return {s, nanos};
}

Instant operator-(Instant a, Duration d) {
  std::int64_t borrow = 0;
  std::uint32_t nanos;
  if (a.nanos >= d.nanos) {
    nanos = a.nanos - d.nanos;
  } else {
    // Borrow example: 0.2 s minus 0.5 s of nanos gives 200'000'000 + 10^9 - 500'000'000 =
    // 700'000'000, and one second is taken from secs.
    nanos = a.nanos + kNano - d.nanos;
    borrow = 1;
  }
  // The same cast limit as in addition; the result saturates to the earliest instant.
  if (d.secs > static_cast<std::uint64_t>(INT64_MAX)) return {INT64_MIN, 0};
  std::int64_t s;
  if (__builtin_sub_overflow(a.secs, static_cast<std::int64_t>(d.secs), &s) ||
      __builtin_sub_overflow(s, borrow, &s))
    return {INT64_MIN, 0};
  return {s, nanos};
}

Duration operator+(Duration a, Duration b) {
  std::uint32_t nanos = a.nanos + b.nanos;
  std::uint64_t carry = 0;
  if (nanos >= kNano) {
    nanos -= kNano;
    carry = 1;
  }
  std::uint64_t s;
  if (__builtin_add_overflow(a.secs, b.secs, &s) || __builtin_add_overflow(s, carry, &s))
    return Duration::max();
  return {s, nanos};
}

std::optional<Duration> since(Instant a, Instant b) {
  if (a < b) return std::nullopt;
  // a >= b, so the difference fits in an unsigned 64-bit value.
  std::uint64_t s = static_cast<std::uint64_t>(a.secs) - static_cast<std::uint64_t>(b.secs);
  std::uint32_t nanos;
  if (a.nanos >= b.nanos) {
    nanos = a.nanos - b.nanos;
  } else {
    nanos = a.nanos + kNano - b.nanos;
    // This can't wrap: when the seconds are equal, a >= b forces a.nanos >= b.nanos, so a borrow
    // only happens when s >= 1.
    --s;
  }
  return Duration{s, nanos};
}

// Howard Hinnant's civil-date algorithms, widened to 64 bits.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count as the end of the previous year, so a leap day is the last day of
  // its year; 2024-02-29 is handled as year 2023.
  y -= m <= 2;
  // Floor division, so negative years fall into the correct 400-year era.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  // Day of a March-based year; May 1 gives (153·2+2)/5 = 61, which is 31 days of March plus 30 of
  // April.
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 1970-01-01 yields 584388 + 135080 = 719468 here, so subtracting that value makes the epoch day
  // 0.
  return era * 146097 + doe - 719468;
}

Civil civil_from_instant(Instant t) {
  // Floor split into days and seconds of day: secs = -1 becomes day -1 at second 86399, which is
  // 1969-12-31T23:59:59.
  std::int64_t days = t.secs / 86400;
  std::int64_t sod = t.secs % 86400;
  if (sod < 0) {
    sod += 86400;
    --days;
  }
  std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = yoe + era * 400;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const unsigned d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  // mp 0..9 stands for March..December, and 10 and 11 for January and February.
  const unsigned m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  y += m <= 2;
  return {y, m, d, static_cast<unsigned>(sod / 3600), static_cast<unsigned>(sod / 60 % 60),
          static_cast<unsigned>(sod % 60)};
}

std::string format_rfc3339(Instant t) {
  Civil c = civil_from_instant(t);
  char buf[64];
  int n;
  // Years 0..9999 are zero-padded to four digits; any other year gets a sign and at least four
  // digits, e.g. year -1 becomes "-0001".
  if (c.year >= 0 && c.year <= 9999)
    n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02u:%02u:%02u",
                      static_cast<long long>(c.year), c.month, c.day, c.hour, c.minute, c.second);
  else
    n = std::snprintf(buf, sizeof buf, "%+05lld-%02u-%02uT%02u:%02u:%02u",
                      static_cast<long long>(c.year), c.month, c.day, c.hour, c.minute, c.second);
  std::string out(buf, static_cast<std::size_t>(n));
  if (t.nanos != 0) {
    char frac[16];
    // Nine digits, then trailing zeros are dropped: 500'000'000 becomes ".5". Since nanos is
    // non-zero, the loop never empties the string.
    std::snprintf(frac, sizeof frac, ".%09u", t.nanos);
    std::string f(frac);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  out += 'Z';
  return out;
}

}  // namespace core
