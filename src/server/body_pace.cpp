/*
 * arrived moves the deadline forward by bytes divided by rate seconds, capped at now plus grace;
 * 500 bytes at rate 1000 earn 0.5 s. left rounds the remaining time up to whole milliseconds.
 */
#include "server/body_pace.h"

#include <algorithm>

namespace server {

void BodyPace::arrived(std::size_t bytes, Clock::time_point now) {
  if (rate_ == 0) return;
  const auto earned = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(double(bytes) / double(rate_)));
  due_ = std::min(due_ + earned, now + grace_);
}

std::chrono::milliseconds BodyPace::left(Clock::time_point now) const {
  if (due_ <= now) return std::chrono::milliseconds(0);
  return std::chrono::ceil<std::chrono::milliseconds>(due_ - now);
}

}  // namespace server
