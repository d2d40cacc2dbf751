#include "core/parse/prepare.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <utility>

#include "core/byte_block.h"
#include "core/parse/encoding.h"
#include "core/parse/text.h"

namespace core::parse::xml {

namespace {

constexpr std::string_view kCdataOpen = "<![CDATA[";
constexpr std::string_view kCdataClose = "]]>";

// What a byte may be in a reference.
enum : std::uint8_t { kNameStart = 1, kNameChar = 2, kDigit = 4, kHexDigit = 8 };

constexpr std::array<std::uint8_t, 256> byte_classes() {
  std::array<std::uint8_t, 256> classes{};
  for (unsigned b = 0; b < 256; ++b) {
    const bool letter = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z');
    const bool digit = b >= '0' && b <= '9';
    const bool start = letter || b == '_' || b == ':' || b >= 0x80;
    std::uint8_t c = 0;
    if (start) c |= kNameStart;
    if (start || digit || b == '-' || b == '.') c |= kNameChar;
    if (digit) c |= kDigit;
    if (digit || (b >= 'a' && b <= 'f') || (b >= 'A' && b <= 'F')) c |= kHexDigit;
    classes[b] = c;
  }
  return classes;
}
constexpr std::array<std::uint8_t, 256> kClasses = byte_classes();

bool is(char c, std::uint8_t cls) { return kClasses[static_cast<unsigned char>(c)] & cls; }

// The four bytes at p as one word, to compare with others so read.
std::uint32_t word_at(const char* p) {
  std::uint32_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}
constexpr std::uint32_t kLt = std::bit_cast<std::uint32_t>(std::array<char, 4>{'&', 'l', 't', ';'});
constexpr std::uint32_t kGt = std::bit_cast<std::uint32_t>(std::array<char, 4>{'&', 'g', 't', ';'});

// Whether the '&' at s[i] starts a reference. Escaped HTML is mostly "&lt;" and "&gt;",
// told at a glance.
bool is_reference(std::string_view s, std::size_t i) {
  if (s.size() - i >= 4) {
    const std::uint32_t w = word_at(s.data() + i);
    if (w == kLt || w == kGt) return true;
  }
  std::size_t j = i + 1;
  if (j < s.size() && s[j] == '#') {
    ++j;
    const bool hex = j < s.size() && s[j] == 'x';
    if (hex) ++j;
    const std::uint8_t digit = hex ? kHexDigit : kDigit;
    const std::size_t start = j;
    while (j < s.size() && is(s[j], digit)) ++j;
    return j > start && j < s.size() && s[j] == ';';
  }
  if (j >= s.size() || !is(s[j], kNameStart)) return false;
  while (++j < s.size() && is(s[j], kNameChar)) {
  }
  return j < s.size() && s[j] == ';';
}

bool forbidden_control(char c) {
  return static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r';
}

// Where the first forbidden control is, or s.size().
std::size_t first_control(std::string_view s) {
  std::size_t i = 0;
  for (; i + ByteBlock::kSize <= s.size(); i += ByteBlock::kSize) {
    const ByteBlock b = ByteBlock::at(s.data() + i);
    const std::uint32_t below = (b < 0x20).mask();
    if (below == 0) continue;
    const std::uint32_t allowed = ((b == '\t') | (b == '\n') | (b == '\r')).mask();
    if (const std::uint32_t m = below & ~allowed; m != 0) return i + static_cast<std::size_t>(std::countr_zero(m));
  }
  for (; i < s.size(); ++i)
    if (forbidden_control(s[i])) return i;
  return s.size();
}

// The bytes of the block at p (of which kSize + 1 are readable) that the scan below stops
// at: '&', those below 0x20, and the first of "<!" and "]]", which are rare in a feed even
// where '<' is not.
std::uint32_t stops(const char* p) {
  const ByteBlock b = ByteBlock::at(p);
  const ByteBlock next = ByteBlock::at(p + 1);
  return ((b == '&') | (b < 0x20) | ((b == '<') & (next == '!')) | ((b == ']') & (next == ']'))).mask();
}

// One pass over a document: its bare ampersands escaped, outside CDATA sections. With
// kVouch it also checks that the document is well-formed UTF-8 without a forbidden
// control, and gives up (fit false) at the first byte that is not.
struct Scan {
  bool fit = true;
  std::optional<std::string> escaped;  // nothing when no ampersand was bare
};

template <bool kVouch>
Scan scan(std::string_view s) {
  Scan result;
  std::size_t done = 0;  // bytes of s already copied to result.escaped
  bool in_cdata = false;
  // Each stop in turn; false to give up.
  auto stop = [&](std::size_t at) {
    const char c = s[at];
    if (c == '&') {
      if (in_cdata || is_reference(s, at)) return true;
      std::optional<std::string>& out = result.escaped;
      if (!out) {
        out.emplace();
        out->reserve(s.size() + 64);
      }
      out->append(s.substr(done, at + 1 - done));
      out->append("amp;");
      done = at + 1;
    } else if (c == '<') {
      in_cdata = in_cdata || s.substr(at).starts_with(kCdataOpen);
    } else if (c == ']') {
      // The close is looked for after the whole opening: "]]" never starts inside it.
      in_cdata = in_cdata && !s.substr(at).starts_with(kCdataClose);
    } else if (kVouch && forbidden_control(c)) {
      return false;
    }
    return true;
  };
  auto block = [&](std::size_t i, const char* p, std::uint32_t valid) {
    for (std::uint32_t m = stops(p) & valid; m != 0; m &= m - 1)
      if (!stop(i + static_cast<std::size_t>(std::countr_zero(m)))) return false;
    return true;
  };

  text::Utf8Check utf8;
  std::size_t i = 0;
  for (; i + ByteBlock::kSize + 1 <= s.size(); i += ByteBlock::kSize) {
    const char* p = s.data() + i;
    if ((kVouch && !utf8.block(p, ByteBlock::at(p).mask())) || !block(i, p, ~0u)) return {false, {}};
  }
  // The last bytes, from a copy with room after them.
  char last[2 * ByteBlock::kSize] = {};
  const std::size_t left = s.size() - i;
  if (left > 0) std::memcpy(last, s.data() + i, left);
  if (!block(i, last, (std::uint32_t{1} << left) - 1)) return {false, {}};
  if (kVouch && !utf8.end(s.substr(i))) return {false, {}};

  if (result.escaped) result.escaped->append(s.substr(done));
  return result;
}

}  // namespace

std::optional<std::string> strip_controls(std::string_view s) {
  const std::size_t first = first_control(s);
  if (first == s.size()) return std::nullopt;
  std::string out(s.substr(0, first));
  out.reserve(s.size());
  std::copy_if(s.begin() + static_cast<std::ptrdiff_t>(first), s.end(), std::back_inserter(out),
               [](char c) { return !forbidden_control(c); });
  return out;
}

std::optional<std::string> escape_bare_ampersands(std::string_view s) { return scan<false>(s).escaped; }

std::optional<std::string> prepare(std::string_view bytes) {
  // Nearly every feed is UTF-8 without a control: one pass shows that and escapes.
  if (encoding::utf8_when_well_formed(bytes))
    if (Scan fast = scan<true>(bytes); fast.fit) return std::move(fast.escaped);

  std::optional<std::string> out = encoding::to_utf8(bytes);
  std::string_view utf8 = out ? std::string_view(*out) : bytes;
  if (auto stripped = strip_controls(utf8)) {
    out = std::move(stripped);
    utf8 = *out;
  }
  if (auto escaped = escape_bare_ampersands(utf8)) out = std::move(escaped);
  return out;
}

}  // namespace core::parse::xml
