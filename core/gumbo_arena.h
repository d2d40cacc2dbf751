#pragma once
// A bump arena for gumbo's allocations. Gumbo makes many small allocations and frees them
// all at the end; with the arena both are nearly free, and dropping a parse walks no tree,
// so a deeply nested page cannot exhaust the stack on the way out.
#include <algorithm>
#include <cstddef>
#include <memory>
#include <vector>

#include <gumbo.h>

namespace core {

class GumboArena {
 public:
  GumboArena() = default;
  GumboArena(const GumboArena&) = delete;
  GumboArena& operator=(const GumboArena&) = delete;

  // Options that allocate from this arena; it must outlive the parse's output.
  GumboOptions options() {
    GumboOptions o = kGumboDefaultOptions;
    o.allocator = &GumboArena::allocate;
    o.deallocator = &GumboArena::release;
    o.userdata = this;
    return o;
  }

 private:
  static void* allocate(void* self, std::size_t n) { return static_cast<GumboArena*>(self)->take(n); }
  static void release(void*, void*) {}

  void* take(std::size_t n) {
    n = (std::max<std::size_t>(n, 1) + 15) & ~std::size_t{15};  // new[] gives 16-aligned blocks
    if (n > kBlock / 4) return fresh(n).get();
    if (n > left_) {
      next_ = fresh(kBlock).get();
      left_ = kBlock;
    }
    void* p = next_;
    next_ += n;
    left_ -= n;
    return p;
  }
  std::unique_ptr<std::byte[]>& fresh(std::size_t n) {
    return blocks_.emplace_back(std::make_unique_for_overwrite<std::byte[]>(n));
  }

  static constexpr std::size_t kBlock = 64 * 1024;
  std::vector<std::unique_ptr<std::byte[]>> blocks_;
  std::byte* next_ = nullptr;
  std::size_t left_ = 0;
};

}  // namespace core
