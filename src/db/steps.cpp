#include "db/steps.h"

#include <algorithm>

namespace db {

void StepSize::took(std::uint64_t rows, std::chrono::steady_clock::duration took) {
  if (rows == 0) return;  // a step that found nothing says nothing about the cost of a row
  const double per_row = static_cast<double>(took.count()) / static_cast<double>(rows);
  const double fits = per_row > 0 ? static_cast<double>(target_.count()) / per_row
                                  : static_cast<double>(kMost);
  // At most doubling at a time: one cheap step (rows already cached) is no promise.
  const double next = std::min(fits, 2.0 * static_cast<double>(limit_));
  limit_ = std::clamp(static_cast<std::int64_t>(next), kLeast, kMost);
}

}  // namespace db
