#include "db/steps.h"

#include <algorithm>

namespace db {

void StepSize::took(std::uint64_t rows, std::chrono::steady_clock::duration took) {
  if (rows == 0) return;  // a step that found nothing says nothing about the cost of a row
  per_row_[next_] = std::chrono::duration<double, std::nano>(took).count() / static_cast<double>(rows);
  next_ = (next_ + 1) % per_row_.size();
  const double per_row = *std::max_element(per_row_.begin(), per_row_.end());
  const double target = std::chrono::duration<double, std::nano>(target_).count();
  const double fits = per_row > 0 ? target / per_row : static_cast<double>(kMost);
  // Growing by half at most: cheap steps are no promise either.
  const double next = std::min(fits, 1.5 * static_cast<double>(limit_));
  limit_ = std::clamp(static_cast<std::int64_t>(next), kLeast, kMost);
}

}  // namespace db
