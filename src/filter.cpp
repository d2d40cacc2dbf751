#include "filter.h"

namespace filter {

namespace {

// Length of the White_Space code point that starts at s[i], or 0.
std::size_t space_at(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  std::size_t left = s.size() - i;
  unsigned char c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (left >= 2 && c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (left >= 3 && c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
  if (left >= 3 && c == 0xE2 && b(1) == 0x80 &&
      ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))
    return 3;  // U+2000..200A, U+2028, U+2029, U+202F
  if (left >= 3 && c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
  if (left >= 3 && c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

// Start of the White_Space code point that ends at s[end - 1], or npos.
std::size_t space_before(std::string_view s, std::size_t end) {
  for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
    if (space_at(s, end - len) == len) return end - len;
  }
  return std::string_view::npos;
}

std::optional<std::string> trimmed(std::optional<std::string> text) {
  if (!text) return std::nullopt;
  std::string_view s = *text;
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t n = space_at(s, begin);
    if (n == 0) break;
    begin += n;
  }
  std::size_t end = s.size();
  while (end > begin) {
    std::size_t at = space_before(s, end);
    if (at == std::string_view::npos || at < begin) break;
    end = at;
  }
  if (begin == end) return std::nullopt;
  return std::string(s.substr(begin, end - begin));
}

}  // namespace

Filters Filters::make(std::optional<std::string> wanted, std::optional<std::string> unwanted) {
  return Filters{trimmed(std::move(wanted)), trimmed(std::move(unwanted))};
}

void to_json(nlohmann::ordered_json& j, const Filters& f) {
  j = nlohmann::ordered_json::object();
  j["wanted"] = f.wanted ? nlohmann::ordered_json(*f.wanted) : nlohmann::ordered_json(nullptr);
  j["unwanted"] =
      f.unwanted ? nlohmann::ordered_json(*f.unwanted) : nlohmann::ordered_json(nullptr);
}

}  // namespace filter
