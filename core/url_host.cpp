/*
 * Parses and serialises URL hosts. Input in brackets goes through the IPv6 parser and is written
 * back in compressed lower-case hex. For non-special schemes, any other input is checked for
 * forbidden code points and C0-percent-encoded as an opaque host. For special schemes, the input
 * is percent-decoded and passed through domain to ASCII, which only lower-cases lenient ASCII
 * input and uses ICU's UTS #46 otherwise; the result is rewritten as dotted-decimal IPv4 when its
 * last label is numeric. Each step appends to the caller's string and reports failure as false or
 * nothing.
 */
#include "core/url_host.h"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "core/url.h"
#include "core/url_encode.h"

namespace url::detail {
namespace {

// An opaque host that contains any of these bytes is rejected.
constexpr bool is_forbidden_host(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// This set is checked against the ASCII result of a lenient conversion, so forbidden bytes that
// only appear after percent-decoding are caught too.
constexpr bool is_forbidden_domain(unsigned char c) {
  return is_forbidden_host(c) || c <= 0x1f || c == '%' || c == 0x7f;
}

// ---- IPv4 ----

// The IPv4 number parser. Values above 2^32 saturate: every caller treats them alike.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  // An empty part, as in "1..2", is not a number.
  if (s.empty()) return std::nullopt;
  int radix = 10;
  // "0x1A" is read in base 16 as 26 and "017" in base 8 as 15. A lone "0" stays decimal. A bare
  // "0x" leaves nothing to read and yields 0.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t v = 0;
  for (char ch : s) {
    const int d = hex_value(static_cast<unsigned char>(ch));
    // hex_value accepts a–f, so the radix test is what rejects '8' in octal or 'a' in decimal.
    if (d < 0 || d >= radix) return std::nullopt;
    v = v * static_cast<unsigned>(radix) + static_cast<unsigned>(d);
    // Clamping to 2^32 keeps the next multiply, at most by 16, far inside 64 bits.
    if (v > 0xffff'ffffULL) v = 0x1'0000'0000ULL;
  }
  return v;
}

// Decides whether a domain must be read as IPv4. One trailing dot is ignored: "a.0x10." yields
// true, while "example.com" yields false because "com" is not numeric.
bool ends_in_number(std::string_view s) {
  if (s.empty()) return false;
  if (s.back() == '.') s.remove_suffix(1);
  // With no dot, npos + 1 wraps to 0, so the whole string is the label.
  const std::string_view last = s.substr(s.rfind('.') + 1);  // npos + 1 == 0
  // "a.." becomes "a." after the one allowed trailing dot is dropped, which leaves an empty last
  // label.
  if (last.empty()) return false;
  bool digits = true;
  for (char ch : last) digits = digits && is_ascii_digit(ch);
  // An all-digit label counts even when it fails to parse. "09" is invalid octal, so the host is
  // still sent to parse_ipv4, which rejects it.
  return digits || parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  std::array<std::uint64_t, 4> nums{};
  std::size_t count = 0;
  for (std::size_t pos = 0;;) {
    const std::size_t dot = s.find('.', pos);
    // The check comes before parsing, so a fifth part, as in "1.2.3.4.5", fails.
    if (count == nums.size()) return std::nullopt;
    auto n = parse_ipv4_number(s.substr(pos, dot == std::string_view::npos ? dot : dot - pos));
    if (!n) return std::nullopt;
    nums[count++] = *n;
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (nums[i] > 255) return std::nullopt;
  }
  // The last part fills the bytes the other parts leave. With one part the limit is 2^32; with
  // four parts it is 256. The saturated 2^32 always fails here.
  if (nums[count - 1] >= (std::uint64_t{1} << (8 * (5 - count)))) return std::nullopt;
  std::uint64_t v = nums[count - 1];
  // For "1.2.3" this computes 3 + (1 << 24) + (2 << 16), which serialises as 1.2.0.3.
  for (std::size_t i = 0; i + 1 < count; ++i) v += nums[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(v);
}

void append_decimal(std::string& out, unsigned v) {
  // Digits are written least significant first and emitted in reverse. Ten bytes hold any 32-bit
  // value.
  char buf[10];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) out += buf[--n];
}

void serialize_ipv4(std::uint32_t v, std::string& out) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    append_decimal(out, (v >> shift) & 0xff);
    if (shift != 0) out += '.';
  }
}

// ---- IPv6 ----

using Ipv6 = std::array<std::uint16_t, 8>;

// Fills eight 16-bit pieces. compress records the piece index just after "::", and the pieces read
// after it are moved to the end once parsing is done.
bool parse_ipv6(std::string_view in, Ipv6& a) {
  a.fill(0);
  const auto at = [&](std::size_t i) -> int {
    return i < in.size() ? static_cast<unsigned char>(in[i]) : -1;
  };
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  // A leading colon must be "::". It leaves piece 0 zero and sets compress to 1.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return false;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return false;
    // A colon here is the second of a "::" in the middle, since the first was consumed after the
    // previous piece. A second "::" fails.
    if (at(p) == ':') {
      if (compress) return false;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    // At most four hex digits are read. A fifth digit is neither ':' nor the end, so the address
    // is rejected.
    while (length < 4 && hex_value(at(p)) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return false;
      // The digits just read were the first decimal octet of an embedded IPv4 address. The
      // position is rewound over them, and at least two pieces must remain.
      p -= length;
      if (piece > 6) return false;
      int seen = 0;
      while (at(p) != -1) {
        int v4 = -1;
        if (seen > 0) {
          if (at(p) != '.' || seen >= 4) return false;
          ++p;
        }
        if (!is_ascii_digit(at(p))) return false;
        while (is_ascii_digit(at(p))) {
          const int num = at(p) - '0';
          if (v4 == -1) {
            v4 = num;
          } else if (v4 == 0) {
            // A digit after a leading 0, as in "01", is rejected.
            return false;  // no leading zeros
          } else {
            v4 = v4 * 10 + num;
          }
          if (v4 > 255) return false;
          ++p;
        }
        a[piece] = static_cast<std::uint16_t>(a[piece] * 0x100 + v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return false;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single trailing colon, as in "1:", fails.
      if (at(p) == -1) return false;
    } else if (at(p) != -1) {
      return false;
    }
    a[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    // For "1::2", compress is 2 and a[2] = 2 with piece 3. The one swap moves a[2] into a[7].
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(a[piece], a[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return false;
  }
  return true;
}

void serialize_ipv6(const Ipv6& a, std::string& out) {
  // The first longest run of two or more zero pieces becomes "::".
  std::size_t best = 8, best_len = 1;
  for (std::size_t i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && a[j] == 0) ++j;
    // best_len starts at 1 and the comparison is strict, which gives the two-or-more and first
    // rules. best stays 8, matching no index, when no run qualifies.
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best) {
      // At index 0 both colons are written. Elsewhere the previous piece already wrote one. A run
      // that reaches the end leaves a trailing "::", as in "1::".
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned d = (a[i] >> shift) & 15u;
      // Leading zero digits are dropped, but the last digit is always written, so a zero piece
      // prints "0".
      if (d != 0 || started || shift == 0) {
        out += kHex[d];
        started = true;
      }
    }
    if (i != 7) out += ':';
  }
}

// ---- domains ----

struct IdnaCloser {
  void operator()(UIDNA* p) const { uidna_close(p); }
};
using IdnaPtr = std::unique_ptr<UIDNA, IdnaCloser>;

IdnaPtr open_uts46(bool strict) {
  // Both objects use nontransitional processing with the bidi and CONTEXTJ checks. Only the strict
  // one adds the STD3 rules.
  std::uint32_t options = UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                          UIDNA_NONTRANSITIONAL_TO_UNICODE;
  if (strict) options |= UIDNA_USE_STD3_RULES;
  UErrorCode err = U_ZERO_ERROR;
  IdnaPtr p(uidna_openUTS46(options, &err));
  if (U_FAILURE(err)) p.reset();
  return p;
}

// The ICU objects are immutable once opened and safe to share between threads.
const UIDNA* uts46(bool strict) {
  // Function-local statics are initialised once, and that initialisation is thread-safe.
  static const IdnaPtr lenient = open_uts46(false);
  static const IdnaPtr checked = open_uts46(true);
  return strict ? checked.get() : lenient.get();
}

// ICU always checks hyphens and DNS lengths; the lenient form turns both checks off.
constexpr std::uint32_t kLenientIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                          UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
                                          UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN |
                                          UIDNA_ERROR_HYPHEN_3_4;

bool icu_to_ascii(std::string_view domain, bool strict, std::string& out) {
  const UIDNA* idna = uts46(strict);
  // The pointer is null when ICU failed to open. The size cap keeps the int32 casts and the +64
  // capacity from overflowing.
  if (idna == nullptr || domain.size() > INT32_MAX / 4) return false;
  const std::size_t start = out.size();
  std::int32_t capacity = static_cast<std::int32_t>(domain.size()) + 64;
  for (int attempt = 0; attempt < 2; ++attempt) {
    out.resize(start + static_cast<std::size_t>(capacity));
    UErrorCode err = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const std::int32_t len =
        uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<std::int32_t>(domain.size()),
                               out.data() + start, capacity, &info, &err);
    // On overflow, ICU reports the length it needs. That length becomes the capacity for the one
    // retry, and a second overflow falls through to false.
    if (err == U_BUFFER_OVERFLOW_ERROR) {
      capacity = len;
      continue;
    }
    if (U_FAILURE(err)) return false;
    out.resize(start + static_cast<std::size_t>(len));
    const std::uint32_t ignored = strict ? 0 : kLenientIgnored;
    // Only error bits outside the ignored set fail a conversion.
    return (info.errors & ~ignored) == 0;
  }
  return false;
}

bool is_ascii(std::string_view s) {
  for (char ch : s) {
    if (static_cast<unsigned char>(ch) >= 0x80) return false;
  }
  return true;
}

bool parse_opaque_host(std::string_view in, std::string& out) {
  for (char ch : in) {
    if (is_forbidden_host(static_cast<unsigned char>(ch))) return false;
  }
  // Bytes that are not forbidden pass through, and non-ASCII bytes are percent-encoded: "é"
  // becomes "%C3%A9".
  append_encoded(out, in, kC0ControlSet);
  return true;
}

}  // namespace

bool domain_to_ascii(std::string_view domain, bool be_strict, std::string& out) {
  const std::size_t start = out.size();
  if (!be_strict && is_ascii(domain)) {
    // ASCII input is only lower-cased, "xn--" labels included: they are not decoded to be
    // checked, as browsers do not either.
    out.append(domain);
    for (std::size_t i = start; i < out.size(); ++i) out[i] = ascii_lower(out[i]);
  } else if (!icu_to_ascii(domain, be_strict, out)) {
    return false;
  }
  // An empty result, such as from an empty domain, is a failure.
  if (out.size() == start) return false;
  // Strict results skip this scan.
  if (!be_strict) {
    for (std::size_t i = start; i < out.size(); ++i) {
      if (is_forbidden_domain(static_cast<unsigned char>(out[i]))) return false;
    }
  }
  return true;
}

bool parse_host(std::string_view input, bool special, std::string& out) {
  if (!input.empty() && input.front() == '[') {
    // A lone "[" is rejected as well as a missing "]".
    if (input.size() < 2 || input.back() != ']') return false;
    Ipv6 a;
    if (!parse_ipv6(input.substr(1, input.size() - 2), a)) return false;
    out += '[';
    serialize_ipv6(a, out);
    out += ']';
    return true;
  }
  if (!special) return parse_opaque_host(input, out);

  std::string decoded;
  std::string_view domain = input;
  // The decode copy is made only when a '%' could change the input.
  if (input.find('%') != std::string_view::npos) {
    percent_decode(input, decoded);
    domain = decoded;
  }
  const std::size_t start = out.size();
  if (!domain_to_ascii(domain, false, out)) return false;
  const std::string_view ascii(out.data() + start, out.size() - start);
  if (ends_in_number(ascii)) {
    const auto v4 = parse_ipv4(ascii);
    if (!v4) return false;
    out.resize(start);
    serialize_ipv4(*v4, out);
  }
  return true;
}

}  // namespace url::detail

namespace url {

// Wraps the appending form; an empty-string start lets the result be returned directly.
std::optional<std::string> domain_to_ascii(std::string_view domain, bool be_strict) {
  std::string out;
  if (!detail::domain_to_ascii(domain, be_strict, out)) return std::nullopt;
  return out;
}

}  // namespace url
