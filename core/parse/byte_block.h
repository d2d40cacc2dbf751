#pragma once
// Sixteen bytes looked at together, in the compiler's vector type (SSE2 on x86-64): the scans
// that run over whole documents before they are parsed step over the bytes they have nothing
// to do with a block at a time. Comparisons give lanes of 0xFF where they hold, to combine
// before mask() turns them into bits.
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace core::parse {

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

}  // namespace core::parse
