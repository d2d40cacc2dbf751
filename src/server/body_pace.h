#pragma once
// The least pace at which a request body must arrive. A body may fall behind a steady
// `rate` bytes a second by no more than `grace`: a client that sends a little now and then
// would otherwise hold its connection, and its part of the body budget, for as long as it likes.
#include <chrono>
#include <cstddef>

namespace server {

class BodyPace {
 public:
  using Clock = std::chrono::steady_clock;

  // A `rate` of 0 sets no pace.
  BodyPace(std::size_t rate, std::chrono::milliseconds grace, Clock::time_point start = Clock::now())
      : rate_(rate), grace_(grace), due_(rate == 0 ? Clock::time_point::max() : start + grace) {}

  // `bytes` more have arrived at `now`. Bytes sent early earn no more than `grace` of credit.
  void arrived(std::size_t bytes, Clock::time_point now = Clock::now());
  // When the body will have fallen too far behind, unless more arrives before.
  Clock::time_point due() const { return due_; }
  // How long from `now` until then, none once it has passed.
  std::chrono::milliseconds left(Clock::time_point now = Clock::now()) const;

 private:
  std::size_t rate_;
  std::chrono::milliseconds grace_;
  Clock::time_point due_;
};

}  // namespace server
