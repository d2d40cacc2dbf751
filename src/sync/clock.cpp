#include "sync/clock.h"

#include <charconv>
#include <cstdio>

namespace larkspindle::sync {

namespace {

// An optional plus sign, then one or more ASCII digits and nothing else, within range.
template <class I>
std::optional<I> read_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  I value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

Clock Clock::resume(std::string device, const std::optional<std::string>& stored) {
  Clock c(std::move(device));
  if (stored) c.observe(*stored);
  return c;
}

std::string Clock::tick(std::int64_t ms) {
  if (ms > millis_) {
    millis_ = ms;
    counter_ = 0;
  } else {
    ++counter_;  // wraps from 4294967295 to 0
  }
  return stamp();
}

std::string Clock::stamp() const {
  char numbers[48];
  std::snprintf(numbers, sizeof numbers, "%015lld-%06lu-", static_cast<long long>(millis_),
                static_cast<unsigned long>(counter_));
  return numbers + device_;
}

void Clock::observe(std::string_view stamp) {
  auto first = stamp.find('-');
  if (first == std::string_view::npos) return;
  auto rest = stamp.substr(first + 1);
  auto ms = read_decimal<std::int64_t>(stamp.substr(0, first));
  auto counter = read_decimal<std::uint32_t>(rest.substr(0, rest.find('-')));
  if (!ms || !counter) return;
  if (*ms > millis_ || (*ms == millis_ && *counter > counter_)) {
    millis_ = *ms;
    counter_ = *counter;
  }
}

std::int64_t stamp_millis(std::string_view stamp) {
  return read_decimal<std::int64_t>(stamp.substr(0, stamp.find('-'))).value_or(0);
}

}  // namespace larkspindle::sync
