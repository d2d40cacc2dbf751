#include "server/body_budget.h"

namespace server {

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
  if (budget_ && !budget_->take(bytes - held_)) return false;
  held_ = bytes;
  return true;
}

void BodyBudget::Share::release() {
  if (budget_ && held_ > 0) budget_->give(held_);
  held_ = 0;
}

bool BodyBudget::take(std::size_t n) {
  auto free = free_.load();
  do {
    if (free < n) return false;
  } while (!free_.compare_exchange_weak(free, free - n));
  return true;
}

}  // namespace server
