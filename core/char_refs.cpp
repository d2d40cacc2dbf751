#include "core/char_refs.h"

#include <cstdint>

namespace core::html {

namespace {

std::uint32_t hash(std::string_view name) {
  std::uint32_t h = 2166136261u;  // FNV-1a
  for (char c : name) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
  return h;
}

// Articles are full of references, and each one is looked up: an open-addressing table of
// the names, built once, finds one with a single comparison or two.
class Index {
 public:
  static constexpr std::size_t kSlots = 4096;  // a power of two, under 55% full
  static_assert(kNamedReferences.size() * 100 / kSlots < 55);

  Index() {
    for (std::size_t n = 0; n < kNamedReferences.size(); ++n) {
      std::size_t slot = hash(kNamedReferences[n].name) & (kSlots - 1);
      while (slots_[slot] != 0) slot = (slot + 1) & (kSlots - 1);
      slots_[slot] = static_cast<std::uint16_t>(n + 1);
    }
  }

  const NamedReference* find(std::string_view name) const {
    for (std::size_t slot = hash(name) & (kSlots - 1); slots_[slot] != 0; slot = (slot + 1) & (kSlots - 1)) {
      const NamedReference& r = kNamedReferences[slots_[slot] - 1];
      if (r.name == name) return &r;
    }
    return nullptr;
  }

 private:
  std::array<std::uint16_t, kSlots> slots_{};  // index + 1 into the table, 0 for empty
};

}  // namespace

std::optional<std::string_view> named_reference(std::string_view name) {
  // The longest name has 32 characters; a longer one is not looked for.
  if (name.empty() || name.size() > 32) return std::nullopt;
  static const Index index;
  if (const NamedReference* r = index.find(name)) return r->text;
  return std::nullopt;
}

}  // namespace core::html
