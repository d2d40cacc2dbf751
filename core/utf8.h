#pragma once
// UTF-8 text helpers for what readers type and what documents carry.
#include <string>
#include <string_view>

namespace utf8 {

// Without the characters of Unicode's White_Space property at either end.
std::string_view trim_white_space(std::string_view s);

// The bytes read as UTF-8, each maximal invalid sequence replaced by U+FFFD.
std::string decode_lossy(std::string_view bytes);

}  // namespace utf8
