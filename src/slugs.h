#pragma once
// Slugs name feeds, folders and articles outside the library: ASCII lower-case letters and
// digits with single hyphens between words, none at either end.
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace slugs {

inline constexpr std::size_t kMaxLen = 80;

// The slug of `text`, transliterated to ASCII; at most 80 bytes (cut after the last whole word
// that fits, or to 80 bytes when the first word alone is longer); `fallback` unchanged when the
// text gives nothing.
std::string slugify(std::string_view text, std::string_view fallback);

// `base` when it is not taken, else the first of "base-2", "base-3", ... that is not.
template <class Taken>
  requires std::predicate<Taken&, const std::string&>
std::string unique_slug(const std::string& base, Taken&& taken) {
  if (!taken(base)) return base;
  for (std::int64_t n = 2;; ++n) {
    std::string candidate = base + "-" + std::to_string(n);
    if (!taken(candidate)) return candidate;
  }
}

// The slugs taken so far, for many unique_slug choices in a row. Slugs are only ever added, so
// the numbers tried for a base stay taken: the next choice for that base resumes where the
// last one stopped, and n clashing titles cost n tries, not n squared.
class Taken {
 public:
  bool contains(const std::string& slug) const { return slugs_.contains(slug); }
  void insert(std::string slug) { slugs_.insert(std::move(slug)); }
  // Exactly unique_slug(base, contains).
  std::string unique(const std::string& base);

 private:
  std::unordered_set<std::string> slugs_;
  std::unordered_map<std::string, std::int64_t> next_;  // base: the lowest number maybe free
};

}  // namespace slugs
