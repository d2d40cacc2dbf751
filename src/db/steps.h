#pragma once
// Bulk changes cut into steps of bounded time (Db::in_steps): what one step did, and how many
// rows the next one may take.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace db {

struct Step {
  std::uint64_t changed = 0;
  // Nothing is left to change.
  bool done = false;
};

// The row limit of the next step, grown or shrunk so that a step takes about `target`. A row's
// cost varies two- or threefold from step to step (pages cached or not, the log copied in one
// commit and not the next), so the limit follows the costliest row of the last few steps.
class StepSize {
 public:
  explicit StepSize(std::chrono::milliseconds target) : target_(target) {}

  std::int64_t limit() const { return limit_; }
  // A step changed `rows` in `took`.
  void took(std::uint64_t rows, std::chrono::steady_clock::duration took);

 private:
  static constexpr std::int64_t kFirst = 500;
  static constexpr std::int64_t kLeast = 10;
  static constexpr std::int64_t kMost = 100'000;
  static constexpr std::size_t kRemembered = 4;

  std::chrono::steady_clock::duration target_;
  std::int64_t limit_ = kFirst;
  // Nanoseconds per row of the last steps, the oldest overwritten first; 0 for none yet.
  std::array<double, kRemembered> per_row_{};
  std::size_t next_ = 0;
};

}  // namespace db
