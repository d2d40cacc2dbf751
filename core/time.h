#pragma once
// UTC instants and durations with nanosecond precision over a range far wider than
// std::chrono's nanosecond clock (feeds carry dates from any century, the store keeps
// 64-bit seconds).
#include <compare>
#include <cstdint>
#include <optional>
#include <string>

namespace core {

// A non-negative span: whole seconds plus 0..999'999'999 nanoseconds.
struct Duration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;

  static constexpr Duration seconds(std::uint64_t s) { return {s, 0}; }
  static constexpr Duration max() { return {UINT64_MAX, 999'999'999}; }
  friend constexpr auto operator<=>(const Duration&, const Duration&) = default;
};

// A UTC instant: seconds since 1970-01-01T00:00:00Z (negative before) plus nanoseconds.
struct Instant {
  std::int64_t secs = 0;
  std::uint32_t nanos = 0;

  static Instant now();
  friend constexpr auto operator<=>(const Instant&, const Instant&) = default;
};

// Saturates at the representable range instead of overflowing.
Instant operator+(Instant a, Duration d);
Instant operator-(Instant a, Duration d);
Duration operator+(Duration a, Duration b);
// The span from b to a, or nothing when b is later than a.
std::optional<Duration> since(Instant a, Instant b);

// Proleptic Gregorian calendar, days counted from 1970-01-01.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);
struct Civil {
  std::int64_t year;
  unsigned month, day, hour, minute, second;
};
Civil civil_from_instant(Instant t);

// "2024-05-01T12:30:00Z", with a fraction only when nanos != 0 (trailing zeros dropped).
std::string format_rfc3339(Instant t);

}  // namespace core
