#pragma once
// The hybrid logical clock that stamps every change this device sends: wall milliseconds, a
// counter within them, and the device id as the last tie-break. Stamps sort as text while the
// numbers keep their fixed widths (15 and 6 digits).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace larkspindle::sync {

class Clock {
 public:
  // A clock at 0, 0 for `device`, raised to `stored` when given and readable.
  static Clock resume(std::string device, const std::optional<std::string>& stored);

  // Advances past a local change made at `ms` (its recorded time, not now) and stamps it.
  std::string tick(std::int64_t ms);
  // The stamp of the current values.
  std::string stamp() const;
  // Raises the clock to a stamp from any device when that stamp is later; an unreadable one is
  // ignored.
  void observe(std::string_view stamp);

  std::int64_t millis() const { return millis_; }
  std::uint32_t counter() const { return counter_; }

 private:
  explicit Clock(std::string device) : device_(std::move(device)) {}
  std::string device_;
  std::int64_t millis_ = 0;
  std::uint32_t counter_ = 0;
};

// The milliseconds before a stamp's first hyphen (the whole text without one); 0 when they are
// not a plain decimal number in range.
std::int64_t stamp_millis(std::string_view stamp);

}  // namespace larkspindle::sync
