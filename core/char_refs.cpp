#include "core/char_refs.h"

#include <algorithm>

namespace core::html {

std::optional<std::string_view> named_reference(std::string_view name) {
  const auto it = std::lower_bound(kNamedReferences.begin(), kNamedReferences.end(), name,
                                   [](const NamedReference& r, std::string_view n) { return r.name < n; });
  if (it == kNamedReferences.end() || it->name != name) return std::nullopt;
  return it->text;
}

}  // namespace core::html
