#include "core/char_refs.h"

#include <algorithm>
#include <cstdint>

namespace core::html {

std::optional<std::string_view> named_reference(std::string_view name) {
  if (name.empty() || static_cast<unsigned char>(name.front()) >= 0x80) return std::nullopt;
  // Where the names starting with each ASCII character begin in the sorted table, so that
  // a lookup searches only the few dozen names of its first letter.
  static const std::array<std::uint16_t, 129> kStart = [] {
    std::array<std::uint16_t, 129> start{};
    for (unsigned c = 0; c <= 128; ++c)
      start[c] = static_cast<std::uint16_t>(
          std::partition_point(kNamedReferences.begin(), kNamedReferences.end(),
                               [c](const NamedReference& r) { return static_cast<unsigned char>(r.name.front()) < c; }) -
          kNamedReferences.begin());
    return start;
  }();
  const auto first = static_cast<unsigned char>(name.front());
  const auto end = kNamedReferences.begin() + kStart[first + 1];
  const auto it = std::lower_bound(kNamedReferences.begin() + kStart[first], end, name,
                                   [](const NamedReference& r, std::string_view n) { return r.name < n; });
  if (it == end || it->name != name) return std::nullopt;
  return it->text;
}

}  // namespace core::html
