#include "core/parse/mend.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/ascii.h"
#include "core/char_refs.h"

namespace core::parse::xml {

namespace {

// Nesting deeper than this is flattened; libxml2 gives up at 256.
constexpr std::size_t kMaxDepth = 128;
// Attributes of one tag beyond this many are dropped; the duplicate check is quadratic.
constexpr std::size_t kMaxAttributes = 64;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool name_start(char c) { return is_alpha(c) || c == '_' || c == ':' || static_cast<unsigned char>(c) >= 0x80; }
bool name_char(char c) { return name_start(c) || is_digit(c) || c == '-' || c == '.'; }

int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool allowed_in_xml(std::uint32_t cp) {
  return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) ||
         (cp >= 0x10000 && cp <= 0x10FFFF);
}

bool predefined(std::string_view name) {
  return name == "amp" || name == "lt" || name == "gt" || name == "quot" || name == "apos";
}

// HTML's elements without content. link, meta, source and base are not among them here:
// RSS and Atom have elements of those names that hold content.
bool empty_in_html(std::string_view n) {
  static constexpr std::array<std::string_view, 10> kEmpty{"area", "br",    "col",   "embed", "hr",
                                                           "img",  "input", "param", "track", "wbr"};
  for (std::string_view e : kEmpty)
    if (n == e) return true;
  return false;
}

// HTML's paragraphs and list items, which a second one opened directly inside closes.
bool closed_by_sibling(std::string_view n) { return n == "p" || n == "li"; }

// Where a feed's entries belong: an entry that starts inside anything else (an unclosed
// entry, or markup left open in one) closes what is open inside the nearest of these, or
// it and every entry after it would be lost inside that element.
bool holds_entries(std::string_view entry, std::string_view n) {
  if (entry == "item") return n == "channel" || n == "rss" || n == "rdf:RDF" || n == "RDF";
  if (entry == "entry") return n == "feed";
  return false;
}

// The next place of a pattern at or after a position, remembered: an unterminated comment
// repeated all over a document would otherwise cost a search to the end each time.
class Finder {
 public:
  explicit Finder(std::string_view pattern) : pattern_(pattern) {}
  std::size_t find(std::string_view s, std::size_t from) {
    if (!known_ || (at_ != std::string_view::npos && at_ < from)) {
      at_ = s.find(pattern_, from);
      known_ = true;
    }
    return at_;
  }

 private:
  std::string_view pattern_;
  bool known_ = false;
  std::size_t at_ = 0;
};

class Mender {
 public:
  explicit Mender(std::string_view in) : in_(in) { out_.reserve(in.size() + in.size() / 8 + 64); }

  std::string run() {
    if (in_.starts_with("\xEF\xBB\xBF")) {
      out_ += in_.substr(0, 3);
      i_ = 3;
    }
    if (in_.substr(i_).starts_with("<?xml") && i_ + 5 < in_.size() && is_space(in_[i_ + 5])) {
      const std::size_t end = in_.find("?>", i_);
      if (end != std::string_view::npos) {
        out_ += in_.substr(i_, end + 2 - i_);
        i_ = end + 2;
      }
    }
    while (i_ < in_.size() && !(root_seen_ && open_.empty())) {
      const void* lt = std::memchr(in_.data() + i_, '<', in_.size() - i_);
      const std::size_t at = lt ? static_cast<std::size_t>(static_cast<const char*>(lt) - in_.data()) : in_.size();
      if (!open_.empty()) chars(in_.substr(i_, at - i_), false);
      i_ = at;
      if (i_ < in_.size()) markup();
    }
    while (!open_.empty()) close_top();
    return std::move(out_);
  }

 private:
  struct Attribute {
    std::string_view name, value;
  };

  std::string_view in_;
  std::size_t i_ = 0;
  std::string out_;
  std::vector<std::string_view> open_;      // names of the open elements, root first
  std::vector<std::string_view> declared_;  // entities the internal subset declares
  std::vector<Attribute> attributes_;       // of the tag being read
  bool root_seen_ = false;
  bool doctype_seen_ = false;
  Finder comment_end_{"-->"}, cdata_end_{"]]>"}, instruction_end_{"?>"};

  // Text or an attribute value, with its references, made fit for XML.
  void chars(std::string_view s, bool attribute) {
    std::size_t run = 0;
    auto flush = [&](std::size_t k) { out_.append(s, run, k - run); };
    for (std::size_t k = 0; k < s.size();) {
      const char c = s[k];
      if (c == '&') {
        flush(k);
        k = reference(s, k, attribute);
        run = k;
      } else if (c == '<' || c == '>' || (c == '"' && attribute)) {
        flush(k);
        out_ += c == '<' ? "&lt;" : c == '>' ? "&gt;" : "&quot;";
        run = ++k;
      } else if (c == '\xEF' && k + 2 < s.size() && s[k + 1] == '\xBF' && (s[k + 2] == '\xBE' || s[k + 2] == '\xBF')) {
        // U+FFFE and U+FFFF are no XML characters.
        flush(k);
        out_ += "\uFFFD";
        run = k += 3;
      } else {
        ++k;
      }
    }
    flush(s.size());
  }

  // Text of a named character, escaped as `chars` escapes.
  void literal(std::string_view text, bool attribute) {
    for (char c : text) {
      if (c == '&') out_ += "&amp;";
      else if (c == '<') out_ += "&lt;";
      else if (c == '>') out_ += "&gt;";
      else if (c == '"' && attribute) out_ += "&quot;";
      else out_ += c;
    }
  }

  bool is_declared(std::string_view name) const {
    for (std::string_view d : declared_)
      if (d == name) return true;
    return false;
  }

  // The reference at s[k] ('&'); where reading goes on.
  std::size_t reference(std::string_view s, std::size_t k, bool attribute) {
    std::size_t j = k + 1;
    if (j < s.size() && s[j] == '#') {
      const bool hex = j + 1 < s.size() && s[j + 1] == 'x';
      j += hex ? 2 : 1;
      const std::size_t digits = j;
      std::uint64_t cp = 0;
      for (; j < s.size(); ++j) {
        const int d = hex ? hex_value(s[j]) : is_digit(s[j]) ? s[j] - '0' : -1;
        if (d < 0) break;
        if (cp <= 0x10FFFF) cp = cp * (hex ? 16 : 10) + static_cast<std::uint64_t>(d);
      }
      if (j > digits && j < s.size() && s[j] == ';') {
        if (allowed_in_xml(static_cast<std::uint32_t>(cp > 0x10FFFF ? 0 : cp))) out_ += s.substr(k, j + 1 - k);
        else out_ += "\uFFFD";
        return j + 1;
      }
    } else if (j < s.size() && name_start(s[j])) {
      while (j < s.size() && name_char(s[j])) ++j;
      if (j < s.size() && s[j] == ';') {
        const std::string_view name = s.substr(k + 1, j - k - 1);
        if (predefined(name) || is_declared(name)) {
          out_ += s.substr(k, j + 1 - k);
        } else if (auto text = html::named_reference(s.substr(k + 1, j - k))) {
          literal(*text, attribute);
        } else {
          out_ += "&amp;";
          out_ += s.substr(k + 1, j - k);
        }
        return j + 1;
      }
    }
    out_ += "&amp;";
    return k + 1;
  }

  void close_top() {
    out_ += "</";
    out_ += open_.back();
    out_ += '>';
    open_.pop_back();
  }

  // For an entry about to start: closes what is open inside the element that holds entries.
  void close_inside_holder(std::string_view entry) {
    if (entry != "item" && entry != "entry") return;
    for (std::size_t n = open_.size(); n-- > 0;)
      if (holds_entries(entry, open_[n])) {
        while (open_.size() > n + 1) close_top();
        return;
      }
  }

  // A '<' that starts no markup.
  void lone_angle() {
    if (!open_.empty()) out_ += "&lt;";
    ++i_;
  }

  void skip_spaces(std::size_t& k) const {
    while (k < in_.size() && is_space(in_[k])) ++k;
  }

  void markup() {
    const std::string_view rest = in_.substr(i_);
    if (rest.starts_with("<!--")) {
      const std::size_t end = comment_end_.find(in_, i_ + 4);
      if (end == std::string_view::npos) return lone_angle();
      i_ = end + 3;
    } else if (rest.starts_with("<![CDATA[")) {
      const std::size_t end = cdata_end_.find(in_, i_ + 9);
      const std::size_t stop = end == std::string_view::npos ? in_.size() : end + 3;
      if (!open_.empty()) {
        out_ += in_.substr(i_, stop - i_);
        if (end == std::string_view::npos) out_ += "]]>";
      }
      i_ = stop;
    } else if (const std::size_t cut = cut_cdata_start(rest)) {
      i_ += cut;
    } else if (rest.starts_with("<!DOCTYPE") && !root_seen_ && !doctype_seen_) {
      doctype();
    } else if (rest.starts_with("<!")) {
      // Other declarations mean nothing here.
      const std::size_t end = in_.find_first_of("<>", i_ + 2);
      if (end == std::string_view::npos || in_[end] == '<') return lone_angle();
      i_ = end + 1;
    } else if (rest.starts_with("<?")) {
      const std::size_t end = instruction_end_.find(in_, i_ + 2);
      if (end == std::string_view::npos) return lone_angle();
      i_ = end + 2;
    } else if (rest.starts_with("</")) {
      if (!end_tag()) lone_angle();
    } else if (rest.size() < 2 || !name_start(rest[1]) || !start_tag()) {
      lone_angle();
    }
  }

  // The length of a CDATA section's start cut short ("<![CD"), with the spaces after it, when
  // the document or the next tag follows: markup left over, nothing of it text. 0 for none.
  static std::size_t cut_cdata_start(std::string_view rest) {
    constexpr std::string_view kStart = "<![CDATA[";
    std::size_t k = 0;
    while (k < rest.size() && k < kStart.size() && rest[k] == kStart[k]) ++k;
    if (k < 3 || k == kStart.size()) return 0;
    while (k < rest.size() && is_space(rest[k])) ++k;
    return k == rest.size() || rest[k] == '<' ? k : 0;
  }

  // Kept as written, with the names of the general entities its internal subset declares.
  void doctype() {
    std::size_t j = i_ + 9;
    bool subset = false;
    while (j < in_.size()) {
      const char c = in_[j];
      if (c == '"' || c == '\'') {
        j = in_.find(c, j + 1);
        if (j == std::string_view::npos) break;
      } else if (subset && in_.substr(j).starts_with("<!--")) {
        j = in_.find("-->", j + 4);
        if (j == std::string_view::npos) break;
        j += 2;
      } else if (subset && in_.substr(j).starts_with("<!ENTITY")) {
        std::size_t k = j + 8;
        skip_spaces(k);
        const std::size_t name = k;
        while (k < in_.size() && name_char(in_[k])) ++k;
        if (k > name) declared_.push_back(in_.substr(name, k - name));
        j = k - 1;
      } else if (c == '[') {
        subset = true;
      } else if (c == ']') {
        subset = false;
      } else if (c == '>' && !subset) {
        out_ += in_.substr(i_, j + 1 - i_);
        doctype_seen_ = true;
        i_ = j + 1;
        return;
      }
      ++j;
    }
    // Unterminated: nothing of it is kept.
    ++i_;
  }

  // False when the tag is not well-formed enough to be one.
  bool end_tag() {
    std::size_t k = i_ + 2;
    if (k >= in_.size() || !name_start(in_[k])) return false;
    while (k < in_.size() && name_char(in_[k])) ++k;
    const std::string_view name = in_.substr(i_ + 2, k - i_ - 2);
    skip_spaces(k);
    if (k >= in_.size() || in_[k] != '>') return false;
    i_ = k + 1;
    std::size_t match = open_.size();
    for (std::size_t n = open_.size(); n-- > 0 && match == open_.size();)
      if (open_[n] == name) match = n;
    for (std::size_t n = open_.size(); n-- > 0 && match == open_.size();)
      if (core::ascii_iequals(open_[n], name)) match = n;
    // One that closes nothing open is dropped.
    while (match < open_.size()) close_top();
    return true;
  }

  bool start_tag() {
    std::size_t k = i_ + 1;
    while (k < in_.size() && name_char(in_[k])) ++k;
    const std::string_view name = in_.substr(i_ + 1, k - i_ - 1);
    attributes_.clear();
    bool empty = false;
    while (true) {
      skip_spaces(k);
      if (k >= in_.size()) return false;
      const char c = in_[k];
      if (c == '>') {
        ++k;
        break;
      }
      if (c == '/') {
        if (k + 1 < in_.size() && in_[k + 1] == '>') {
          k += 2;
          empty = true;
          break;
        }
        ++k;  // a stray slash, as HTML reads it
        continue;
      }
      if (!name_start(c)) return false;
      const std::size_t a = k;
      while (k < in_.size() && name_char(in_[k])) ++k;
      const std::string_view attr = in_.substr(a, k - a);
      std::string_view value;
      std::size_t after = k;
      skip_spaces(after);
      if (after < in_.size() && in_[after] == '=') {
        k = after + 1;
        skip_spaces(k);
        if (k >= in_.size()) return false;
        const char q = in_[k];
        if (q == '"' || q == '\'') {
          // A value never holds a '<': a missing quote would swallow what follows.
          const std::size_t end = in_.find_first_of(q == '"' ? std::string_view("\"<") : std::string_view("'<"), k + 1);
          if (end == std::string_view::npos || in_[end] == '<') return false;
          value = in_.substr(k + 1, end - k - 1);
          k = end + 1;
        } else {
          const std::size_t v = k;
          while (k < in_.size() && !is_space(in_[k]) && in_[k] != '>' && in_[k] != '<') ++k;
          if (k == v || (k < in_.size() && in_[k] == '<')) return false;
          value = in_.substr(v, k - v);
        }
      }
      bool again = attributes_.size() >= kMaxAttributes;
      for (const Attribute& seen : attributes_) again = again || seen.name == attr;
      if (!again) attributes_.push_back(Attribute{attr, value});
    }
    i_ = k;
    if (!open_.empty() && closed_by_sibling(name) && open_.back() == name) close_top();
    close_inside_holder(name);
    out_ += '<';
    out_ += name;
    for (const Attribute& a : attributes_) {
      out_ += ' ';
      out_ += a.name;
      out_ += "=\"";
      chars(a.value, true);
      out_ += '"';
    }
    root_seen_ = true;
    if (empty || empty_in_html(name) || open_.size() >= kMaxDepth) {
      out_ += "/>";
    } else {
      out_ += '>';
      open_.push_back(name);
    }
    return true;
  }
};

}  // namespace

std::string mend(std::string_view doc) { return Mender(doc).run(); }

}  // namespace core::parse::xml
