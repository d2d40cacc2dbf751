/*
 * Reads, advances and writes hybrid logical clock stamps of the form millis-counter-device.
 * Clock::resume starts from this device's stored stamp, tick stamps each local change, observe
 * raises the clock from pulled stamps, and stamp writes the current pair with the device.
 * Stamp::read and stamp_millis read any text and count unreadable parts as zero, while Clock::read
 * refuses a stamp that does not parse.
 */
#include "sync/clock.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <limits>

namespace larkspindle::sync {

namespace {

// An optional plus sign, then one or more ASCII digits and nothing else, within range.
template <class I>
std::optional<I> read_decimal(std::string_view text) {
  // The digit loop below refuses a minus or any other sign, so results are never negative: "+007"
  // reads as 7, while "+" and "" read as none.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  I value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars reports a value past the type's range as an error, such as 4294967296 for a
  // uint32_t, and that reads as none.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

Stamp Stamp::read(std::string_view text) {
  Stamp s;
  s.millis = stamp_millis(text);
  auto first = text.find('-');
  if (first == std::string_view::npos) return s;
  auto rest = text.substr(first + 1);
  auto second = rest.find('-');
  // The counter lies between the first and second hyphen, and the device is everything after the
  // second, hyphens included: "000000000001234-000007-a-b" gives 1234, 7 and "a-b".
  s.counter = read_decimal<std::uint32_t>(rest.substr(0, second)).value_or(0);
  if (second != std::string_view::npos) s.device = std::string(rest.substr(second + 1));
  return s;
}

Clock Clock::resume(std::string device, const std::optional<std::string>& stored) {
  Clock c(std::move(device));
  if (stored)
    if (auto r = read(*stored)) c.raise(*r);
  return c;
}

std::string Clock::tick(std::int64_t ms) {
  // A recorded time no later than the clock keeps the milliseconds and bumps the counter: at
  // 1000/3, tick(900) gives 1000/4.
  if (ms > millis_) {
    millis_ = ms;
    counter_ = 0;
  } else if (counter_ < std::numeric_limits<std::uint32_t>::max()) {
    ++counter_;
  } else if (millis_ < std::numeric_limits<std::int64_t>::max()) {
    ++millis_;  // the counter is full: carry rather than wrap back to an earlier stamp
    counter_ = 0;
  }
  // At the very last stamp there is nowhere to go; it is given again rather than wrapping.
  return stamp();
}

std::string Clock::stamp() const {
  char numbers[48];
  // The milliseconds are never negative, so the widest text is 19 digits, a hyphen, 10 counter
  // digits and a hyphen, which fits the buffer. A clock at 1234 and 7 writes
  // "000000000001234-000007-".
  std::snprintf(numbers, sizeof numbers, "%015lld-%06lu-", static_cast<long long>(millis_),
                static_cast<unsigned long>(counter_));
  return numbers + device_;
}

std::optional<Clock::Read> Clock::read(std::string_view stamp) {
  auto first = stamp.find('-');
  if (first == std::string_view::npos) return std::nullopt;
  auto rest = stamp.substr(first + 1);
  auto ms = read_decimal<std::int64_t>(stamp.substr(0, first));
  auto counter = read_decimal<std::uint32_t>(rest.substr(0, rest.find('-')));
  if (!ms || !counter) return std::nullopt;
  return Read{*ms, *counter};
}

void Clock::raise(Read r) {
  if (r.millis > millis_ || (r.millis == millis_ && r.counter > counter_)) {
    millis_ = r.millis;
    counter_ = r.counter;
  }
}

bool Clock::observe(std::string_view stamp, std::int64_t wall_ms) {
  auto r = read(stamp);
  if (!r) return true;
  // r->millis is never negative, so the subtraction cannot overflow.
  if (r->millis - MAX_AHEAD_MS > wall_ms) return false;
  raise(*r);
  return true;
}

std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string clock_behind_text(std::int64_t behind_ms) {
  constexpr std::int64_t kMinute = 60'000;
  // This rounds to the nearest minute, and from 120 minutes on to the nearest hour. 90 000 ms
  // gives "2 minutes", and 150 minutes gives "3 hours".
  const std::int64_t minutes = (behind_ms + kMinute / 2) / kMinute;
  auto count = [](std::int64_t n, const char* unit) {
    return std::to_string(n) + " " + unit + (n == 1 ? "" : "s");
  };
  const std::string by = minutes < 120 ? count(minutes, "minute") : count((minutes + 30) / 60, "hour");
  return "This device's clock is " + by + " behind";
}

std::int64_t stamp_millis(std::string_view stamp) {
  return read_decimal<std::int64_t>(stamp.substr(0, stamp.find('-'))).value_or(0);
}

}  // namespace larkspindle::sync
