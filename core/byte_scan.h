#pragma once
// Finding the few bytes that matter in long runs of text, sixteen bytes at a time: article
// text is mostly plain ASCII between the odd tag, reference or multi-byte character.
#include <cstddef>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace core::bytes {

namespace detail {

inline bool printable(unsigned char b) { return b >= 0x20 && b < 0x7F; }

}  // namespace detail

// The first i at or after `from` where s[i] is a, b or c; s.size() when there is none.
inline std::size_t find_any(std::string_view s, std::size_t from, char a, char b, char c) {
  std::size_t i = from;
#if defined(__SSE2__)
  const __m128i va = _mm_set1_epi8(a), vb = _mm_set1_epi8(b), vc = _mm_set1_epi8(c);
  for (; i + 16 <= s.size(); i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    const __m128i hit =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, va), _mm_cmpeq_epi8(x, vb)), _mm_cmpeq_epi8(x, vc));
    if (const int mask = _mm_movemask_epi8(hit)) return i + static_cast<std::size_t>(__builtin_ctz(mask));
  }
#endif
  for (; i < s.size(); ++i)
    if (s[i] == a || s[i] == b || s[i] == c) return i;
  return s.size();
}

// The first i at or after `from` where s[i] is not printable ASCII (0x20 to 0x7E) or is a,
// b or c; s.size() when there is none.
inline std::size_t skip_printable(std::string_view s, std::size_t from, char a, char b, char c) {
  std::size_t i = from;
#if defined(__SSE2__)
  // Signed comparison: bytes from 0x80 up are negative, so "greater than 0x1F" leaves out
  // controls and non-ASCII at once; DEL is taken out by itself.
  const __m128i space_less_one = _mm_set1_epi8(0x1F), del = _mm_set1_epi8(0x7F);
  const __m128i va = _mm_set1_epi8(a), vb = _mm_set1_epi8(b), vc = _mm_set1_epi8(c);
  for (; i + 16 <= s.size(); i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    const __m128i stop = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(x, del), _mm_cmpeq_epi8(x, va)),
        _mm_or_si128(_mm_cmpeq_epi8(x, vb), _mm_cmpeq_epi8(x, vc)));
    const int plain = _mm_movemask_epi8(_mm_andnot_si128(stop, _mm_cmpgt_epi8(x, space_less_one)));
    if (plain != 0xFFFF) return i + static_cast<std::size_t>(__builtin_ctz(~plain));
  }
#endif
  for (; i < s.size(); ++i) {
    const char ch = s[i];
    if (!detail::printable(static_cast<unsigned char>(ch)) || ch == a || ch == b || ch == c) return i;
  }
  return s.size();
}

}  // namespace core::bytes
