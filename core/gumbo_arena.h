#pragma once
// A bump arena for gumbo's allocations. Gumbo makes many small allocations and frees them
// all at the end; with the arena both are nearly free, and dropping a parse walks no tree,
// so a deeply nested page cannot exhaust the stack on the way out. What it hands out is
// zeroed: gumbo reads fields it never sets (a fragment's quirks mode), which must not
// depend on what the heap held before.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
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

  // gumbo_parse_with_options over `html`, allocating from this arena (`options` from
  // options()), with each "<![CDATA[" read as the bogus comment it is outside svg and math:
  // gumbo fails an assertion, and aborts the process, on a CDATA section in foreign content
  // inside a table (`<table><svg><title><![CDATA[x]]> `). Nothing in svg or math is kept by
  // the sanitiser or read by discovery.
  GumboOutput* parse(const GumboOptions& options, std::string_view html) {
    static constexpr std::string_view kCdata = "<![CDATA[";
    if (html.find(kCdata) != std::string_view::npos) {
      input_.assign(html);
      // Not inside a tag, where it is part of an attribute.
      bool in_tag = false, after_equals = false;
      char quote = 0;
      for (std::size_t i = 0; i < input_.size(); ++i) {
        const char c = input_[i];
        if (quote) {
          quote = c == quote ? 0 : quote;
        } else if (in_tag) {
          if (c == '>') in_tag = false;
          else if (after_equals && (c == '"' || c == '\'')) quote = c;
          if (c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r') after_equals = c == '=';
        } else if (c == '<' && i + 1 < input_.size() &&
                   (input_[i + 1] == '/' || std::isalpha(static_cast<unsigned char>(input_[i + 1])))) {
          in_tag = true;
          after_equals = false;
        } else if (std::string_view(input_).substr(i, kCdata.size()) == kCdata) {
          input_[i + kCdata.size() - 1] = ' ';
        }
      }
      html = input_;
    }
    return gumbo_parse_with_options(&options, html.empty() ? "" : html.data(), html.size());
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
    return blocks_.emplace_back(std::make_unique<std::byte[]>(n));
  }

  static constexpr std::size_t kBlock = 64 * 1024;
  std::vector<std::unique_ptr<std::byte[]>> blocks_;
  std::byte* next_ = nullptr;
  std::size_t left_ = 0;
  std::string input_;  // the input as parsed, when it had to change
};

}  // namespace core
