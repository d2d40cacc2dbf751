/*
 * Turns free text into slugs. make_slug decodes UTF-8 one code point at a time and feeds ASCII and
 * transliterated text to a Maker, which keeps lower-case letters and digits and collapses
 * everything else into single hyphens. slugify then caps the result at kMaxLen, and Taken::unique
 * picks a free numbered variant.
 */
#include "slugs.h"

#include <optional>

#include "slugs_table.h"

namespace slugs {

namespace {

// The next code point of `s` at `i`, advancing `i`; an invalid byte comes back as nothing
// (and counts as a separator).
std::optional<char32_t> next_code_point(std::string_view s, std::size_t& i) {
  auto c = static_cast<unsigned char>(s[i++]);
  if (c < 0x80) return c;
  std::size_t n;
  char32_t cp;
  if ((c & 0xE0) == 0xC0) {
    n = 1, cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 2, cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 3, cp = c & 0x07;
  } else {
    return std::nullopt;
  }
  // i advances only past continuation bytes that pass the check, so a byte that breaks the
  // sequence is read again as its own start: in C3 followed by '(' the C3 becomes a separator and
  // '(' is still seen.
  std::size_t start = i;
  for (std::size_t k = 0; k < n; ++k) {
    if (start + k >= s.size()) return std::nullopt;
    auto d = static_cast<unsigned char>(s[start + k]);
    if ((d & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (d & 0x3F);
    ++i;
  }
  // Rejects overlong forms (C0 80 decodes to 0, below its 0x80 minimum), values past 0x10FFFF and
  // surrogates.
  static constexpr char32_t kMinFor[] = {0, 0x80, 0x800, 0x10000};
  if (cp < kMinFor[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return cp;
}

class Maker {
 public:
  void ascii(char c) {
    if (c >= 'a' && c <= 'z') {
      out_ += c;
    } else if (c >= 'A' && c <= 'Z') {
      out_ += static_cast<char>(c - 'A' + 'a');
    } else if (c >= '0' && c <= '9') {
      out_ += c;
    } else {
      separator();
    }
  }
  void separator() {
    if (!out_.empty() && out_.back() != '-') out_ += '-';
  }
  std::string finish() && {
    if (!out_.empty() && out_.back() == '-') out_.pop_back();
    return std::move(out_);
  }

 private:
  std::string out_;
};

std::string make_slug(std::string_view text) {
  Maker m;
  for (std::size_t i = 0; i < text.size();) {
    auto cp = next_code_point(text, i);
    if (!cp) {
      m.separator();
    } else if (*cp < 0x80) {
      m.ascii(static_cast<char>(*cp));
    } else if (auto t = detail::transliterate(*cp)) {
      for (char c : *t) m.ascii(c);
    } else {
      m.separator();
    }
  }
  return std::move(m).finish();
}

}  // namespace

std::string slugify(std::string_view text, std::string_view fallback) {
  std::string slug = make_slug(text);
  if (slug.empty()) return std::string(fallback);
  if (slug.size() <= kMaxLen) return slug;

  std::string cut;
  std::size_t start = 0;
  while (start < slug.size()) {
    std::size_t end = slug.find('-', start);
    if (end == std::string::npos) end = slug.size();
    // Whole words are kept while they fit: a 70-byte word then a 15-byte word gives 70 + 1 + 15 =
    // 86 > 80, so only the first stays.
    std::size_t grown = cut.size() + (cut.empty() ? 0 : 1) + (end - start);
    if (grown > kMaxLen) break;
    if (!cut.empty()) cut += '-';
    cut.append(slug, start, end - start);
    start = end + 1;
  }
  if (cut.empty()) return slug.substr(0, kMaxLen);
  return cut;
}

std::string Taken::unique(const std::string& base) {
  if (!contains(base)) return base;
  // n refers into next_, so the count carries over to later calls on this base; the result is not
  // inserted here.
  std::int64_t& n = next_.try_emplace(base, 2).first->second;
  for (;; ++n) {
    std::string candidate = base + "-" + std::to_string(n);
    if (!contains(candidate)) return candidate;
  }
}

}  // namespace slugs
