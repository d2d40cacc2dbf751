// Strict JSON read in runs of plain bytes; what it takes and leaves is in json_scan.h.
#include "core/parse/json_scan.h"

#include <array>
#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "core/parse/text.h"

namespace core::parse::json_scan {

namespace {

// The bytes that stand for themselves inside a string.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

// The high bit of each of eight bytes that is a quote, a backslash, a control or non-ASCII.
// The lowest bit set is exact; the tricks may flag bytes above it as well.
std::uint64_t special_bytes(std::uint64_t w) {
  constexpr std::uint64_t ones = 0x0101010101010101, highs = ones * 0x80;
  auto has_zero = [](std::uint64_t v) { return (v - ones) & ~v; };
  auto quote = has_zero(w ^ (ones * '"')), backslash = has_zero(w ^ (ones * '\\'));
  auto control = (w - ones * 0x20) & ~w;
  return (w | quote | backslash | control) & highs;
}

// The end of the run of plain bytes from p: prose goes eight bytes at a time.
const char* plain_run(const char* p, const char* end) {
  for (std::uint64_t w; end - p >= 8; p += 8) {
    std::memcpy(&w, p, 8);
    if (std::uint64_t special = special_bytes(w)) {
      if constexpr (std::endian::native == std::endian::little)
        return p + std::countr_zero(special) / 8;  // the first byte is the lowest
      break;
    }
  }
  while (p < end && kPlain[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

class Scanner {
 public:
  Scanner(std::string_view json, Events& events)
      : p_(json.data()), end_(json.data() + json.size()), events_(events) {}

  bool document();

 private:
  bool scalar();
  bool member_key();
  bool string(std::string_view& out);
  bool escape();
  bool hex4(std::uint32_t& out);
  void append_code_point(std::uint32_t cp);
  bool number();
  bool literal(std::string_view word);

  bool at(char c) const { return p_ < end_ && *p_ == c; }
  void skip_space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  const char* p_;
  const char* end_;
  Events& events_;
  std::string unescaped_;   // a string that had escapes, decoded
  std::vector<bool> open_;  // the containers around the value: true for an array
};

bool Scanner::document() {
  for (;;) {
    skip_space();
    if (at('{') || at('[')) {
      bool array = *p_++ == '[';
      events_.start(array);
      skip_space();
      if (!at(array ? ']' : '}')) {
        open_.push_back(array);
        if (!array && !member_key()) return false;
        continue;  // to its first value
      }
      ++p_;
      events_.end();
    } else if (!scalar()) {
      return false;
    }
    // After a value: close what ends here, then on to the next value.
    for (;;) {
      skip_space();
      if (open_.empty()) return p_ == end_ || *p_ == '\0';  // the full parser stops at a NUL
      if (at(',')) {
        ++p_;
        if (!open_.back() && !member_key()) return false;
        break;
      }
      if (!at(open_.back() ? ']' : '}')) return false;
      ++p_;
      open_.pop_back();
      events_.end();
    }
  }
}

bool Scanner::member_key() {
  skip_space();
  std::string_view k;
  if (!at('"') || !string(k)) return false;
  events_.key(k);
  skip_space();
  if (!at(':')) return false;
  ++p_;
  return true;
}

bool Scanner::scalar() {
  if (p_ == end_) return false;
  switch (*p_) {
    case '"': {
      std::string_view s;
      if (!string(s)) return false;
      events_.string(s);
      return true;
    }
    case 't': return literal("true");
    case 'f': return literal("false");
    case 'n': return literal("null");
    default: return number();
  }
}

bool Scanner::literal(std::string_view word) {
  if (static_cast<std::size_t>(end_ - p_) < word.size() ||
      std::memcmp(p_, word.data(), word.size()) != 0)
    return false;
  p_ += word.size();
  return true;
}

// Numbers that surely convert: at most 18 digits before any fraction, at most two in any
// exponent. The rest, overflow included, is the full parser's.
bool Scanner::number() {
  const char* start = p_;
  auto digits = [this] {
    const char* from = p_;
    while (p_ < end_ && is_digit(*p_)) ++p_;
    return p_ - from;
  };
  bool negative = at('-');
  if (negative) ++p_;
  const char* whole = p_;
  if (at('0')) ++p_;
  else if (digits() == 0) return false;
  if (p_ - whole > 18) return false;
  bool integral = true;
  if (at('.')) {
    ++p_;
    if (digits() == 0) return false;
    integral = false;
  }
  if (at('e') || at('E')) {
    ++p_;
    if (at('+') || at('-')) ++p_;
    auto n = digits();
    if (n == 0 || n > 2) return false;
    integral = false;
  }
  if (!integral) {
    events_.decimal(std::string_view(start, p_ - start));
    return true;
  }
  std::int64_t n = 0;
  for (const char* d = whole; d < p_; ++d) n = n * 10 + (*d - '0');
  events_.integer(negative ? -n : n);
  return true;
}

// From the opening quote. Strings without escapes are views of the document.
bool Scanner::string(std::string_view& out) {
  const char* start = ++p_;
  bool unescaped = false;
  for (;;) {
    const char* run = p_;
    p_ = plain_run(p_, end_);
    if (unescaped) unescaped_.append(run, p_);
    if (p_ == end_) return false;
    auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      out = unescaped ? std::string_view(unescaped_) : std::string_view(start, p_ - start);
      ++p_;
      return true;
    }
    if (c < 0x20) return false;
    if (c == '\\') {
      if (!unescaped) unescaped_.assign(start, p_);
      unescaped = true;
      ++p_;
      if (!escape()) return false;
      continue;
    }
    std::size_t len = text::utf8_sequence_at(std::string_view(p_, end_ - p_), 0);
    if (len == 0) return false;
    if (unescaped) unescaped_.append(p_, len);
    p_ += len;
  }
}

// After a backslash.
bool Scanner::escape() {
  if (p_ == end_) return false;
  switch (char c = *p_++) {
    case '"': case '\\': case '/': unescaped_ += c; return true;
    case 'b': unescaped_ += '\b'; return true;
    case 'f': unescaped_ += '\f'; return true;
    case 'n': unescaped_ += '\n'; return true;
    case 'r': unescaped_ += '\r'; return true;
    case 't': unescaped_ += '\t'; return true;
    case 'u': break;
    default: return false;
  }
  std::uint32_t cp;
  if (!hex4(cp) || (cp >= 0xDC00 && cp <= 0xDFFF)) return false;
  if (cp >= 0xD800 && cp <= 0xDBFF) {  // a surrogate pair, else an error
    std::uint32_t low;
    if (!at('\\') || end_ - p_ < 2 || p_[1] != 'u') return false;
    p_ += 2;
    if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
  }
  append_code_point(cp);
  return true;
}

bool Scanner::hex4(std::uint32_t& out) {
  if (end_ - p_ < 4) return false;
  out = 0;
  for (int i = 0; i < 4; ++i) {
    char c = *p_++;
    std::uint32_t v;
    if (is_digit(c)) v = static_cast<std::uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f') v = static_cast<std::uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') v = static_cast<std::uint32_t>(c - 'A' + 10);
    else return false;
    out = out << 4 | v;
  }
  return true;
}

// Every code point as UTF-8, noncharacters and U+0000 included, as the full parser writes them.
void Scanner::append_code_point(std::uint32_t cp) {
  auto byte = [this](std::uint32_t b) { unescaped_ += static_cast<char>(b); };
  if (cp < 0x80) {
    byte(cp);
  } else if (cp < 0x800) {
    byte(0xC0 | cp >> 6);
    byte(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    byte(0xE0 | cp >> 12);
    byte(0x80 | (cp >> 6 & 0x3F));
    byte(0x80 | (cp & 0x3F));
  } else {
    byte(0xF0 | cp >> 18);
    byte(0x80 | (cp >> 12 & 0x3F));
    byte(0x80 | (cp >> 6 & 0x3F));
    byte(0x80 | (cp & 0x3F));
  }
}

}  // namespace

bool scan(std::string_view json, Events& events) { return Scanner(json, events).document(); }

}  // namespace core::parse::json_scan
