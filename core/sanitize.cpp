#include "core/sanitize.h"

#include <gumbo.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/feed.h"

namespace core {

SanitizedHtml SanitizedHtml::clean(std::string_view html, const url::Url& base) {
  return SanitizedHtml(sanitize::clean(html, base));
}

std::optional<std::string> SanitizedHtml::excerpt(std::size_t max) const {
  return sanitize::excerpt(html_, max);
}

namespace sanitize {

namespace {

// ---------------------------------------------------------------------------------------
// Parsing

// Gumbo makes many small allocations and frees them all at the end; a bump arena makes
// both nearly free. Freeing returns nothing early: the blocks go with the arena.
class Arena {
 public:
  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  static void* allocate(void* self, std::size_t n) { return static_cast<Arena*>(self)->take(n); }
  static void release(void*, void*) {}

 private:
  void* take(std::size_t n) {
    n = (n + 15) & ~std::size_t{15};  // operator new[] blocks are 16-aligned
    if (n > kBlock / 4) return fresh(n).get();
    if (n > left_) {
      next_ = fresh(kBlock).get();
      left_ = kBlock;
    }
    void* p = next_;
    next_ += n;
    left_ -= n;
    return p;
  }
  std::unique_ptr<std::byte[]>& fresh(std::size_t n) {
    return blocks_.emplace_back(std::make_unique_for_overwrite<std::byte[]>(n));
  }

  static constexpr std::size_t kBlock = 64 * 1024;
  std::vector<std::unique_ptr<std::byte[]>> blocks_;
  std::byte* next_ = nullptr;
  std::size_t left_ = 0;
};

// An HTML5 parse of `html` as the content of a body element.
class Fragment {
 public:
  explicit Fragment(std::string_view html) {
    GumboOptions options = kGumboDefaultOptions;
    options.allocator = &Arena::allocate;
    options.deallocator = &Arena::release;
    options.userdata = &arena_;
    options.max_errors = 0;
    options.fragment_context = GUMBO_TAG_BODY;
    options.fragment_namespace = GUMBO_NAMESPACE_HTML;
    output_ = gumbo_parse_with_options(&options, html.empty() ? "" : html.data(), html.size());
  }
  Fragment(const Fragment&) = delete;
  Fragment& operator=(const Fragment&) = delete;

  // The html element whose children are the fragment's nodes.
  const GumboNode& root() const { return *output_->root; }

 private:
  Arena arena_;  // holds every node; gumbo_destroy_output would only walk the tree
  GumboOutput* output_;
};

const GumboNode& child(const GumboVector& children, unsigned i) {
  return *static_cast<const GumboNode*>(children.data[i]);
}

// ---------------------------------------------------------------------------------------
// Policy

enum class Action : std::uint8_t { Unwrap, Keep, Drop };

// Elements not listed are unwrapped: their text stays, their tags go.
constexpr auto kActions = [] {
  std::array<Action, GUMBO_TAG_LAST + 1> a{};
  for (GumboTag t :
       {GUMBO_TAG_P, GUMBO_TAG_BR, GUMBO_TAG_A, GUMBO_TAG_IMG, GUMBO_TAG_H1, GUMBO_TAG_H2,
        GUMBO_TAG_H3, GUMBO_TAG_H4, GUMBO_TAG_H5, GUMBO_TAG_H6, GUMBO_TAG_UL, GUMBO_TAG_OL,
        GUMBO_TAG_LI, GUMBO_TAG_DL, GUMBO_TAG_DT, GUMBO_TAG_DD, GUMBO_TAG_BLOCKQUOTE,
        GUMBO_TAG_PRE, GUMBO_TAG_CODE, GUMBO_TAG_KBD, GUMBO_TAG_SAMP, GUMBO_TAG_VAR,
        GUMBO_TAG_EM, GUMBO_TAG_STRONG, GUMBO_TAG_B, GUMBO_TAG_I, GUMBO_TAG_U, GUMBO_TAG_S,
        GUMBO_TAG_SUB, GUMBO_TAG_SUP, GUMBO_TAG_SMALL, GUMBO_TAG_MARK, GUMBO_TAG_DEL,
        GUMBO_TAG_INS, GUMBO_TAG_ABBR, GUMBO_TAG_CITE, GUMBO_TAG_DFN, GUMBO_TAG_Q,
        GUMBO_TAG_TIME, GUMBO_TAG_DATA, GUMBO_TAG_BDI, GUMBO_TAG_BDO, GUMBO_TAG_SPAN,
        GUMBO_TAG_WBR, GUMBO_TAG_HR, GUMBO_TAG_DIV, GUMBO_TAG_FIGURE, GUMBO_TAG_FIGCAPTION,
        GUMBO_TAG_ARTICLE, GUMBO_TAG_SECTION, GUMBO_TAG_ASIDE, GUMBO_TAG_HEADER,
        GUMBO_TAG_FOOTER, GUMBO_TAG_NAV, GUMBO_TAG_MAIN, GUMBO_TAG_ADDRESS, GUMBO_TAG_HGROUP,
        GUMBO_TAG_DETAILS, GUMBO_TAG_SUMMARY, GUMBO_TAG_TABLE, GUMBO_TAG_CAPTION,
        GUMBO_TAG_COLGROUP, GUMBO_TAG_COL, GUMBO_TAG_THEAD, GUMBO_TAG_TBODY, GUMBO_TAG_TFOOT,
        GUMBO_TAG_TR, GUMBO_TAG_TD, GUMBO_TAG_TH})
    a[t] = Action::Keep;
  // Dropped with everything inside: active content, embedded documents and media, forms,
  // foreign content, and the document-level elements.
  for (GumboTag t :
       {GUMBO_TAG_SCRIPT, GUMBO_TAG_STYLE, GUMBO_TAG_TEMPLATE, GUMBO_TAG_NOSCRIPT,
        GUMBO_TAG_IFRAME, GUMBO_TAG_FRAME, GUMBO_TAG_FRAMESET, GUMBO_TAG_NOFRAMES,
        GUMBO_TAG_NOEMBED, GUMBO_TAG_OBJECT, GUMBO_TAG_EMBED, GUMBO_TAG_APPLET, GUMBO_TAG_PARAM,
        GUMBO_TAG_VIDEO, GUMBO_TAG_AUDIO, GUMBO_TAG_SOURCE, GUMBO_TAG_TRACK, GUMBO_TAG_AREA,
        GUMBO_TAG_BGSOUND, GUMBO_TAG_FORM, GUMBO_TAG_INPUT, GUMBO_TAG_BUTTON, GUMBO_TAG_SELECT,
        GUMBO_TAG_DATALIST, GUMBO_TAG_OPTGROUP, GUMBO_TAG_OPTION, GUMBO_TAG_TEXTAREA,
        GUMBO_TAG_KEYGEN, GUMBO_TAG_OUTPUT, GUMBO_TAG_ISINDEX, GUMBO_TAG_SVG, GUMBO_TAG_MATH,
        GUMBO_TAG_HEAD, GUMBO_TAG_TITLE, GUMBO_TAG_BASE, GUMBO_TAG_LINK, GUMBO_TAG_META})
    a[t] = Action::Drop;
  return a;
}();

constexpr bool is_void(GumboTag t) {
  return t == GUMBO_TAG_BR || t == GUMBO_TAG_IMG || t == GUMBO_TAG_WBR || t == GUMBO_TAG_HR ||
         t == GUMBO_TAG_COL;
}

constexpr bool is_heading(GumboTag t) { return t >= GUMBO_TAG_H1 && t <= GUMBO_TAG_H6; }

// Kept elements whose start tag closes an open p (in button scope).
constexpr bool closes_p(GumboTag t) {
  switch (t) {
    case GUMBO_TAG_ADDRESS: case GUMBO_TAG_ARTICLE: case GUMBO_TAG_ASIDE:
    case GUMBO_TAG_BLOCKQUOTE: case GUMBO_TAG_DETAILS: case GUMBO_TAG_DIV: case GUMBO_TAG_DL:
    case GUMBO_TAG_FIGCAPTION: case GUMBO_TAG_FIGURE: case GUMBO_TAG_FOOTER:
    case GUMBO_TAG_HEADER: case GUMBO_TAG_HGROUP: case GUMBO_TAG_MAIN: case GUMBO_TAG_NAV:
    case GUMBO_TAG_OL: case GUMBO_TAG_P: case GUMBO_TAG_SECTION: case GUMBO_TAG_SUMMARY:
    case GUMBO_TAG_UL: case GUMBO_TAG_PRE: case GUMBO_TAG_LI: case GUMBO_TAG_DD:
    case GUMBO_TAG_DT: case GUMBO_TAG_TABLE: case GUMBO_TAG_HR:
      return true;
    default:
      return is_heading(t);
  }
}

// Kept elements that end the button scope in which a p start tag looks for an open p.
constexpr bool ends_button_scope(GumboTag t) {
  return t == GUMBO_TAG_TABLE || t == GUMBO_TAG_TD || t == GUMBO_TAG_TH ||
         t == GUMBO_TAG_CAPTION;
}

// Kept "special" elements (other than address, div and p) at which an li, dd or dt start
// tag stops looking for an open one to close. Only elements that the parser treats as
// special may be listed: one too few only unwraps more.
constexpr bool stops_item_search(GumboTag t) {
  switch (t) {
    case GUMBO_TAG_ARTICLE: case GUMBO_TAG_ASIDE: case GUMBO_TAG_BLOCKQUOTE:
    case GUMBO_TAG_CAPTION: case GUMBO_TAG_COLGROUP: case GUMBO_TAG_DD: case GUMBO_TAG_DETAILS:
    case GUMBO_TAG_DL: case GUMBO_TAG_DT: case GUMBO_TAG_FIGCAPTION: case GUMBO_TAG_FIGURE:
    case GUMBO_TAG_FOOTER: case GUMBO_TAG_HEADER: case GUMBO_TAG_HGROUP: case GUMBO_TAG_LI:
    case GUMBO_TAG_NAV: case GUMBO_TAG_OL: case GUMBO_TAG_PRE: case GUMBO_TAG_SECTION:
    case GUMBO_TAG_SUMMARY: case GUMBO_TAG_TABLE: case GUMBO_TAG_TBODY: case GUMBO_TAG_TD:
    case GUMBO_TAG_TFOOT: case GUMBO_TAG_TH: case GUMBO_TAG_THEAD: case GUMBO_TAG_TR:
    case GUMBO_TAG_UL:
      return true;
    default:
      return is_heading(t);
  }
}

// Table sections hold only their own parts (and white space): anything else would be moved
// out in front of the table.
constexpr bool is_table_section(GumboTag t) {
  return t == GUMBO_TAG_TABLE || t == GUMBO_TAG_THEAD || t == GUMBO_TAG_TBODY ||
         t == GUMBO_TAG_TFOOT || t == GUMBO_TAG_TR || t == GUMBO_TAG_COLGROUP;
}

// The one parent a table part stays in; GUMBO_TAG_LAST for elements that are no table part.
constexpr GumboTag table_parent(GumboTag t, GumboTag parent) {
  switch (t) {
    case GUMBO_TAG_CAPTION: case GUMBO_TAG_COLGROUP: case GUMBO_TAG_THEAD:
    case GUMBO_TAG_TBODY: case GUMBO_TAG_TFOOT:
      return GUMBO_TAG_TABLE;
    case GUMBO_TAG_TR:
      return parent == GUMBO_TAG_THEAD || parent == GUMBO_TAG_TFOOT ? parent : GUMBO_TAG_TBODY;
    case GUMBO_TAG_TD: case GUMBO_TAG_TH:
      return GUMBO_TAG_TR;
    case GUMBO_TAG_COL:
      return GUMBO_TAG_COLGROUP;
    default:
      return GUMBO_TAG_LAST;
  }
}

enum class Value : std::uint8_t { Text, Link, Source };

// Which attributes survive, and how their values are checked: links may go to http, https
// and mailto addresses, sources (images, citations) only to http and https ones.
std::optional<Value> attribute_kind(GumboTag tag, std::string_view name) {
  if (name == "title" || name == "lang" || name == "dir") return Value::Text;
  switch (tag) {
    case GUMBO_TAG_A:
      if (name == "href") return Value::Link;
      break;
    case GUMBO_TAG_IMG:
      if (name == "src") return Value::Source;
      if (name == "alt" || name == "width" || name == "height") return Value::Text;
      break;
    case GUMBO_TAG_TD: case GUMBO_TAG_TH:
      if (name == "colspan" || name == "rowspan") return Value::Text;
      break;
    case GUMBO_TAG_COL: case GUMBO_TAG_COLGROUP:
      if (name == "span") return Value::Text;
      break;
    case GUMBO_TAG_OL:
      if (name == "start") return Value::Text;
      break;
    case GUMBO_TAG_BLOCKQUOTE: case GUMBO_TAG_Q:
      if (name == "cite") return Value::Source;
      break;
    case GUMBO_TAG_DEL: case GUMBO_TAG_INS:
      if (name == "cite") return Value::Source;
      if (name == "datetime") return Value::Text;
      break;
    case GUMBO_TAG_TIME:
      if (name == "datetime") return Value::Text;
      break;
    case GUMBO_TAG_DATA:
      if (name == "value") return Value::Text;
      break;
    default:
      break;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------
// Serialising

// Bytes that may need more than copying: markup characters, controls, and every byte of
// a multi-byte sequence (which gets checked).
constexpr auto kNotPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = c != '\t' && c != '\n' && c != '\f';
  for (unsigned char c : {'&', '<', '>', '"', '\x7F'}) t[c] = true;
  for (int c = 0x80; c < 0x100; ++c) t[c] = true;
  return t;
}();

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The length of the well-formed UTF-8 sequence at s[i], 0 when there is none.
std::size_t sequence_length(std::string_view s, std::size_t i, char32_t& cp) {
  const auto at = [&](std::size_t k) {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0;
  };
  const unsigned char b = at(0);
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;  // no surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (at(1) < lo || at(1) > hi) return 0;
  cp = b & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    if ((at(k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (at(k) & 0x3F);
  }
  return n;
}

// Code points that the parser turns into U+FFFD when it meets them raw.
constexpr bool replaced_on_reparse(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0xFDD0 && c <= 0xFDEF) ||
         (c & 0xFFFE) == 0xFFFE;
}

// Escapes for text (quote false) and double-quoted attribute values (quote true), such
// that the parser reads back exactly these characters: CR is written as a reference (raw,
// it would become LF); controls, noncharacters and malformed UTF-8 (which the parser can
// produce from an overflowing reference) as the U+FFFD they would become when read again.
void append_escaped(std::string& out, std::string_view s, bool quote) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size();) {
    const auto byte = static_cast<unsigned char>(s[i]);
    if (!kNotPlain[byte] || (byte == '"' && !quote)) {
      ++i;
      continue;
    }
    std::string_view rep;
    std::size_t len = 1;
    switch (byte) {
      case '&': rep = "&amp;"; break;
      case '<': rep = "&lt;"; break;
      case '>': rep = "&gt;"; break;
      case '"': rep = "&quot;"; break;
      case '\r': rep = "&#13;"; break;
      default: {
        char32_t cp = byte;
        if (byte >= 0x80) len = std::max<std::size_t>(sequence_length(s, i, cp), 1);
        if (byte >= 0x80 && len > 1 && !replaced_on_reparse(cp)) {
          i += len;
          continue;
        }
        rep = kReplacement;
        break;
      }
    }
    out.append(s, start, i - start);
    out += rep;
    i += len;
    start = i;
  }
  out.append(s, start);
}

constexpr bool is_html_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

class Cleaner {
 public:
  Cleaner(const url::Url& base, std::size_t size_hint) : base_(base) {
    out_.reserve(size_hint + size_hint / 8 + 64);
    open_.reserve(64);
    open_.push_back({GUMBO_TAG_HTML});
  }

  std::string run(const GumboNode& root) {
    struct Frame {
      const GumboVector* children;
      unsigned next;
      bool emitted;
    };
    std::vector<Frame> frames{{&root.v.element.children, 0, false}};
    frames.reserve(64);
    while (!frames.empty()) {
      Frame& top = frames.back();
      if (top.next == top.children->length) {
        if (top.emitted) close();
        frames.pop_back();
        continue;
      }
      const GumboNode& node = child(*top.children, top.next++);
      switch (node.type) {
        case GUMBO_NODE_TEXT:
        case GUMBO_NODE_WHITESPACE:
        case GUMBO_NODE_CDATA:
          text(node.v.text.text);
          break;
        case GUMBO_NODE_ELEMENT: {
          const GumboElement& e = node.v.element;
          const Action action =
              e.tag_namespace == GUMBO_NAMESPACE_HTML ? kActions[e.tag] : Action::Drop;
          if (action == Action::Drop) break;
          const bool emitted = action == Action::Keep && fits(e.tag) && open(e);
          frames.push_back({&e.children, 0, emitted});
          break;
        }
        default:  // comments, and templates with their contents
          break;
      }
    }
    return std::move(out_);
  }

 private:
  // An element written and not yet closed, with what a parser of the output would find
  // on its stack of open elements at that point.
  struct Open {
    GumboTag tag;
    bool p_in_scope = false;   // an open p within button scope
    bool li_in_scope = false;  // an open li that an li start tag would close
    bool dl_in_scope = false;  // likewise dd or dt
    bool in_link = false;
    bool empty = true;
  };

  // Whether the parser, reading this start tag where it is written, would leave the
  // elements open so far as they are.
  bool fits(GumboTag tag) const {
    const Open& parent = open_.back();
    const GumboTag needed = table_parent(tag, parent.tag);
    if (needed != GUMBO_TAG_LAST || is_table_section(parent.tag)) return needed == parent.tag;
    if (parent.p_in_scope && closes_p(tag)) return false;
    if (is_heading(tag) && is_heading(parent.tag)) return false;
    if (tag == GUMBO_TAG_LI && parent.li_in_scope) return false;
    if ((tag == GUMBO_TAG_DD || tag == GUMBO_TAG_DT) && parent.dl_in_scope) return false;
    if (tag == GUMBO_TAG_A && parent.in_link) return false;
    return true;
  }

  // Writes the start tag; true when the element stays open for its children.
  bool open(const GumboElement& e) {
    Open& parent = open_.back();
    parent.empty = false;
    out_ += '<';
    out_ += gumbo_normalized_tagname(e.tag);
    for (unsigned i = 0; i < e.attributes.length; ++i)
      attribute(e.tag, *static_cast<const GumboAttribute*>(e.attributes.data[i]));
    out_ += '>';
    if (is_void(e.tag)) return false;

    Open o{e.tag};
    o.p_in_scope = e.tag == GUMBO_TAG_P || (!ends_button_scope(e.tag) && parent.p_in_scope);
    o.li_in_scope = e.tag == GUMBO_TAG_LI || (!stops_item_search(e.tag) && parent.li_in_scope);
    o.dl_in_scope = e.tag == GUMBO_TAG_DD || e.tag == GUMBO_TAG_DT ||
                    (!stops_item_search(e.tag) && parent.dl_in_scope);
    o.in_link = e.tag == GUMBO_TAG_A || parent.in_link;
    open_.push_back(o);
    return true;
  }

  void close() {
    out_ += "</";
    out_ += gumbo_normalized_tagname(open_.back().tag);
    out_ += '>';
    open_.pop_back();
  }

  void attribute(GumboTag tag, const GumboAttribute& a) {
    if (a.attr_namespace != GUMBO_ATTR_NAMESPACE_NONE) return;
    const std::optional<Value> kind = attribute_kind(tag, a.name);
    if (!kind) return;
    std::optional<url::Url> resolved;
    std::string_view value = a.value;
    if (*kind != Value::Text) {
      // The URL parser undoes every disguise (entities are already decoded; tabs and
      // newlines inside, surrounding spaces, letter case) before the scheme is judged.
      resolved = url::Url::parse(value, &base_);
      if (!resolved) return;
      const std::string_view scheme = resolved->scheme();
      if (scheme != "http" && scheme != "https" && (*kind == Value::Source || scheme != "mailto"))
        return;
      value = resolved->href();
    }
    out_ += ' ';
    out_ += a.name;
    out_ += "=\"";
    append_escaped(out_, value, true);
    out_ += '"';
  }

  void text(std::string_view s) {
    if (s.empty()) return;
    Open& parent = open_.back();
    if (is_table_section(parent.tag) && !std::all_of(s.begin(), s.end(), is_html_space)) return;
    // The parser drops a line feed right after <pre>; write one more so that it keeps ours.
    if (parent.tag == GUMBO_TAG_PRE && parent.empty && s.front() == '\n') out_ += '\n';
    parent.empty = false;
    append_escaped(out_, s, false);
  }

  const url::Url& base_;
  std::string out_;
  std::vector<Open> open_;
};

// ---------------------------------------------------------------------------------------
// Excerpts

// One code point from valid UTF-8 at s[i], advancing i; a stray byte stands for itself.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i++]);
  if (b < 0x80) return b;
  int extra = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : 0;
  char32_t c = b & (0x3F >> extra);
  for (; extra > 0 && i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; --extra)
    c = (c << 6) | (static_cast<unsigned char>(s[i++]) & 0x3F);
  return c;
}

// Unicode's White_Space property.
constexpr bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

struct Word {
  std::string_view text;
  std::size_t chars;
};

void split_words(std::string_view s, std::vector<Word>& words) {
  std::size_t start = 0, chars = 0, i = 0;
  while (i < s.size()) {
    const std::size_t at = i;
    if (is_unicode_space(next_code_point(s, i))) {
      if (chars > 0) words.push_back({s.substr(start, at - start), chars});
      start = i;
      chars = 0;
    } else {
      ++chars;
    }
  }
  if (chars > 0) words.push_back({s.substr(start), chars});
}

// The bytes of the first n code points of s.
std::string_view first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (; n > 0 && i < s.size(); --n) next_code_point(s, i);
  return s.substr(0, i);
}

}  // namespace

std::string clean(std::string_view html, const url::Url& base) {
  const Fragment fragment(html);
  return Cleaner(base, html.size()).run(fragment.root());
}

std::optional<std::string> excerpt(std::string_view html, std::size_t max) {
  const Fragment fragment(html);
  std::vector<Word> words;
  // Text nodes one by one, in document order: markup between two runs of letters
  // separates them.
  std::vector<std::pair<const GumboVector*, unsigned>> stack{
      {&fragment.root().v.element.children, 0}};
  while (!stack.empty()) {
    auto& [children, next] = stack.back();
    if (next == children->length) {
      stack.pop_back();
      continue;
    }
    const GumboNode& node = child(*children, next++);
    if (node.type == GUMBO_NODE_ELEMENT || node.type == GUMBO_NODE_TEMPLATE)
      stack.emplace_back(&node.v.element.children, 0);
    else if (node.type != GUMBO_NODE_COMMENT && node.type != GUMBO_NODE_DOCUMENT)
      split_words(node.v.text.text, words);
  }
  if (words.empty()) return std::nullopt;

  std::size_t total = words.size() - 1;
  for (const Word& w : words) total += w.chars;
  std::string out;
  if (total <= max) {
    for (const Word& w : words) {
      if (!out.empty()) out += ' ';
      out += w.text;
    }
    return out;
  }

  const std::size_t limit = max == 0 ? 0 : max - 1;
  std::size_t taken = 0;
  for (const Word& w : words) {
    const std::size_t with = taken + (taken > 0 ? 1 : 0) + w.chars;
    if (with > limit) break;
    if (taken > 0) out += ' ';
    out += w.text;
    taken = with;
  }
  if (taken == 0) out = first_chars(words.front().text, limit);
  out += "\u2026";
  return out;
}

}  // namespace sanitize
}  // namespace core
