#pragma once
// Whether a text holds a control character other than tab (U+0000 to U+001F, U+007F to
// U+009F), read as UTF-8: texts that name things must show, and travel, as they were typed.
#include <string_view>

namespace utf8 {

// Why a name with one is refused, wherever it is typed or read.
inline constexpr std::string_view CONTROL_IN_FOLDER_NAME = "a folder name can't hold control characters";
inline constexpr std::string_view CONTROL_IN_TITLE = "a title can't hold control characters";

inline bool has_control(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if ((c < 0x20 && c != '\t') || c == 0x7f) return true;
    if (c != 0xc2 || i + 1 == s.size()) continue;
    // U+0080 to U+009F are C2 80 to C2 9F.
    const auto next = static_cast<unsigned char>(s[i + 1]);
    if (next >= 0x80 && next <= 0x9f) return true;
  }
  return false;
}

}  // namespace utf8
