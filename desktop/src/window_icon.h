#pragma once
// The default window icon: 32 × 32 pixels of raw RGBA (8 bits a channel, rows from top to
// bottom, a transparent background), held in the program and used in place.
#include <array>

namespace desktop {

inline constexpr int kWindowIconSize = 32;
extern const std::array<unsigned char, kWindowIconSize * kWindowIconSize * 4> kWindowIcon;

}  // namespace desktop
