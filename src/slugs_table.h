#pragma once
// The slug maker's transliteration table (generated; see tools/gen_translit.cpp).
#include <optional>
#include <string_view>

namespace slugs::detail {

// The ASCII text that a non-ASCII code point becomes: possibly empty; none when the table has
// no entry for it.
std::optional<std::string_view> transliterate(char32_t cp);

}  // namespace slugs::detail
