#pragma once
// Sixteen bytes looked at together, in the compiler's vector type (SSE2 on x86-64): the scans
// that run over whole documents and articles step over the bytes they have nothing to do
// with a block at a time. Comparisons give lanes of 0xFF where they hold, to combine before
// mask() turns them into bits.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace core {

class ByteBlock {
  using Lanes = unsigned char __attribute__((vector_size(16)));

 public:
  static constexpr std::size_t kSize = 16;

  // The kSize bytes at p, all of which must be readable.
  static ByteBlock at(const char* p) {
    Lanes v;
    std::memcpy(&v, p, kSize);
    return ByteBlock(v);
  }

  ByteBlock operator==(char c) const { return ByteBlock(Lanes(v_ == static_cast<unsigned char>(c))); }
  ByteBlock operator<(unsigned char c) const { return ByteBlock(Lanes(v_ < c)); }
  ByteBlock operator&(ByteBlock o) const { return ByteBlock(v_ & o.v_); }
  ByteBlock operator|(ByteBlock o) const { return ByteBlock(v_ | o.v_); }
  ByteBlock operator~() const { return ByteBlock(~v_); }

  // Bit k for each lane k whose top bit is set: where a comparison held, or, of bytes as
  // loaded, the ones that are not ASCII.
  std::uint32_t mask() const {
#if defined(__SSE2__)
    return static_cast<std::uint32_t>(_mm_movemask_epi8((__m128i)v_));
#else
    std::uint32_t m = 0;
    for (std::size_t k = 0; k < kSize; ++k) m |= std::uint32_t{v_[k] >> 7} << k;
    return m;
#endif
  }

 private:
  explicit ByteBlock(Lanes v) : v_(v) {}
  Lanes v_;
};

// The first i at or after `from` where s[i] is a, b or c; s.size() when there is none.
inline std::size_t find_any(std::string_view s, std::size_t from, char a, char b, char c) {
  std::size_t i = from;
  for (; i + ByteBlock::kSize <= s.size(); i += ByteBlock::kSize) {
    const ByteBlock x = ByteBlock::at(s.data() + i);
    if (const std::uint32_t hit = ((x == a) | (x == b) | (x == c)).mask()) return i + static_cast<std::size_t>(__builtin_ctz(hit));
  }
  for (; i < s.size(); ++i)
    if (s[i] == a || s[i] == b || s[i] == c) return i;
  return s.size();
}

// The first i at or after `from` where s[i] is not printable ASCII (0x20 to 0x7E) or is a,
// b or c; s.size() when there is none. Article text is mostly long runs of such bytes.
inline std::size_t skip_printable(std::string_view s, std::size_t from, char a, char b, char c) {
  std::size_t i = from;
  for (; i + ByteBlock::kSize <= s.size(); i += ByteBlock::kSize) {
    const ByteBlock x = ByteBlock::at(s.data() + i);
    const ByteBlock stop = (x < 0x20) | ~(x < 0x7F) | (x == a) | (x == b) | (x == c);
    if (const std::uint32_t hit = stop.mask()) return i + static_cast<std::size_t>(__builtin_ctz(hit));
  }
  for (; i < s.size(); ++i) {
    const auto u = static_cast<unsigned char>(s[i]);
    if (u < 0x20 || u >= 0x7F || s[i] == a || s[i] == b || s[i] == c) return i;
  }
  return s.size();
}

}  // namespace core
