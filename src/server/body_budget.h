#pragma once
// One budget for the request bodies held in memory at once, over every connection: each body
// is limited on its own (kBodyLimit), but many at once could still take the memory of the
// machine. A body that finds the budget spent is refused (503) rather than kept.
//
// A quarter of the budget is kept for small bodies (kSmallBody at most, what the page's own
// writes send): large bodies together never take more than the rest, so however many of them
// are held, a mark, a star or a rename still fits.
#include <atomic>
#include <cstddef>

namespace server {

class BodyBudget {
 public:
  static constexpr std::size_t kSmallBody = 64 * 1024;

  explicit BodyBudget(std::size_t bytes) : free_(bytes), large_free_(bytes - bytes / 4) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // The bytes that one body holds; given back when dropped.
  class Share {
   public:
    Share() = default;
    explicit Share(BodyBudget* budget) : budget_(budget) {}
    Share(Share&& o) noexcept : budget_(o.budget_), held_(o.held_) { o.held_ = 0; }
    Share& operator=(Share&& o) noexcept;
    ~Share() { release(); }

    // Holds `bytes` in all, taking what is missing; false, holding what it held, when the
    // budget has not that much left. Without a budget everything is granted.
    bool grow_to(std::size_t bytes);
    void release();
    std::size_t held() const { return held_; }

   private:
    BodyBudget* budget_ = nullptr;
    std::size_t held_ = 0;
  };

  Share share() { return Share(this); }
  std::size_t free() const { return free_.load(); }

 private:
  static bool take(std::atomic<std::size_t>& from, std::size_t n);

  std::atomic<std::size_t> free_;
  // What large bodies may still take, of what is free.
  std::atomic<std::size_t> large_free_;
};

}  // namespace server
