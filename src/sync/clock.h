#pragma once
// The hybrid logical clock that stamps every change this device sends: wall milliseconds, a
// counter within them, and the device id as the last tie-break. Stamps sort as text while the
// numbers keep their fixed widths (15 and 6 digits); `Stamp` orders them whatever their widths.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace larkspindle::sync {

// How far ahead of this device's wall clock a stamp from elsewhere may be and still raise the
// clock: far enough for real clocks that are off (a device minutes slow must still win with its
// later changes), not so far that one set years ahead drags every other device there.
inline constexpr std::int64_t MAX_AHEAD_MS = 24LL * 3600 * 1000;
// A clock further behind the stamps of other devices than this is told to the reader.
inline constexpr std::int64_t CLOCK_SLACK_MS = 60'000;

// The milliseconds since the Unix epoch by this device's clock.
std::int64_t wall_ms();
// "This device's clock is 10 minutes behind", for a clock `behind_ms` behind.
std::string clock_behind_text(std::int64_t behind_ms);

// A stamp read into its parts, ordered by milliseconds, counter, then device.
struct Stamp {
  std::int64_t millis = 0;
  std::uint32_t counter = 0;
  std::string device;

  // Any text: parts that do not read count as 0 (the device as empty), so that every device
  // orders the same text the same way.
  static Stamp read(std::string_view text);
  friend auto operator<=>(const Stamp&, const Stamp&) = default;
  friend bool operator==(const Stamp&, const Stamp&) = default;
};

class Clock {
 public:
  // A clock at 0, 0 for `device`, raised to `stored` (this device's own last stamp) when given
  // and readable.
  static Clock resume(std::string device, const std::optional<std::string>& stored);

  // Advances past a local change made at `ms` (its recorded time, not now) and stamps it.
  // A full counter carries into the milliseconds, so stamps never go backwards.
  std::string tick(std::int64_t ms);
  // The stamp of the current values.
  std::string stamp() const;
  // Raises the clock to a stamp from any device when that stamp is later; an unreadable one is
  // ignored. A stamp more than MAX_AHEAD_MS ahead of `wall_ms` (now) is not taken: gives false
  // then, so that the caller can say so.
  bool observe(std::string_view stamp, std::int64_t wall_ms);

  std::int64_t millis() const { return millis_; }
  std::uint32_t counter() const { return counter_; }

 private:
  explicit Clock(std::string device) : device_(std::move(device)) {}
  struct Read {
    std::int64_t millis;
    std::uint32_t counter;
  };
  static std::optional<Read> read(std::string_view stamp);
  void raise(Read r);

  std::string device_;
  std::int64_t millis_ = 0;
  std::uint32_t counter_ = 0;
};

// The milliseconds before a stamp's first hyphen (the whole text without one); 0 when they are
// not a plain decimal number in range.
std::int64_t stamp_millis(std::string_view stamp);

}  // namespace larkspindle::sync
