/*
 * A Share keeps its byte count in step with two atomic counters. Every held byte counts against
 * free_, and a body over kSmallBody counts all its bytes against large_free_ as well.
 */
#include "server/body_budget.h"

namespace server {
namespace {

std::size_t large_part(std::size_t held) { return held > BodyBudget::kSmallBody ? held : 0; }

}  // namespace

BodyBudget::Share& BodyBudget::Share::operator=(Share&& o) noexcept {
  if (this != &o) {
    release();
    budget_ = o.budget_;
    held_ = o.held_;
    o.held_ = 0;
  }
  return *this;
}

bool BodyBudget::Share::grow_to(std::size_t bytes) {
  if (bytes <= held_) return true;
  if (budget_) {
    // A body that grows past small counts among the large ones with all it holds.
    const auto large = large_part(bytes) - large_part(held_);
    if (!take(budget_->large_free_, large)) return false;
    if (!take(budget_->free_, bytes - held_)) {
      budget_->large_free_ += large;
      return false;
    }
  }
  held_ = bytes;
  return true;
}

void BodyBudget::Share::release() {
  if (budget_ && held_ > 0) {
    budget_->free_ += held_;
    budget_->large_free_ += large_part(held_);
  }
  held_ = 0;
}

bool BodyBudget::take(std::atomic<std::size_t>& from, std::size_t n) {
  auto free = from.load();
  do {
    if (free < n) return false;
  } while (!from.compare_exchange_weak(free, free - n));
  return true;
}

}  // namespace server
