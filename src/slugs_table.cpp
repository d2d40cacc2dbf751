// Placeholder until the generated table is committed.
#include "slugs_table.h"

namespace slugs::detail {
std::optional<std::string_view> transliterate(char32_t) { return std::nullopt; }
}  // namespace slugs::detail
