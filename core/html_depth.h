#pragma once
// The HTML parser slows down sharply with the depth of open elements (tens of thousands of
// nested elements take seconds to minutes), so callers check untrusted markup first.
#include <cstddef>
#include <string_view>

namespace core::html {

// Deeper than any article or page needs.
inline constexpr std::size_t kMaxDepth = 512;

// The offset of the start tag at which the estimated depth of open elements passes
// kMaxDepth, or npos. Elements that the parser closes by themselves when a sibling opens
// (p, li, td…) and void elements are not counted.
std::size_t too_deep_at(std::string_view html);

}  // namespace core::html
