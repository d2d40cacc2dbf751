#pragma once
// When a feed is fetched next: pure functions of the caller's clock reading, the feed's
// publication times and the outcome of the fetch just made.
#include <cstdint>
#include <optional>
#include <span>
#include <variant>

#include "core/time.h"

namespace core::schedule {

// What the schedule is told about a fetch.
class Outcome {
 public:
  // Parsed, or answered as not modified.
  struct Success {};
  struct Failure {
    std::uint32_t errors = 0;             // consecutive failures, this one included
    std::optional<Duration> retry_after;  // the server's hint, when it gave one
  };

  Outcome(Success s) : v_(s) {}
  Outcome(Failure f) : v_(f) {}
  const Failure* failure() const { return std::get_if<Failure>(&v_); }

 private:
  std::variant<Success, Failure> v_;
};

// The polling interval from publication times (any order, repeats allowed): a quarter of
// the larger of the median gap and the newest article's age, within 900 s .. 86400 s.
Duration adaptive_interval(std::span<const Instant> times, Instant now);

// A spread of up to 4.995 % of `delay`, fixed for a given key.
Duration jitter(Duration delay, std::uint64_t key);

// `now` plus the delay the outcome calls for (capped at a day) plus its jitter. The key is
// the feed's id; its bits are taken as unsigned.
Instant next_fetch_at(Instant now, const Outcome& outcome, Duration interval, std::int64_t key);

}  // namespace core::schedule
