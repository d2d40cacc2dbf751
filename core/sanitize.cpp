#include "core/sanitize.h"

#include <gumbo.h>

#include <algorithm>
#include <cctype>
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/byte_block.h"
#include "core/char_refs.h"
#include "core/feed.h"
#include "core/gumbo_arena.h"
#include "core/html_depth.h"
#include "core/utf8.h"

namespace core {

SanitizedHtml SanitizedHtml::clean(std::string_view html, const url::Url& base) {
  return SanitizedHtml(sanitize::clean(html, base));
}

std::optional<std::string> SanitizedHtml::excerpt(std::size_t max) const {
  return sanitize::excerpt(html_, max);
}

std::pair<SanitizedHtml, std::optional<std::string>> SanitizedHtml::clean_with_excerpt(
    std::string_view html, const url::Url& base, std::size_t max) {
  sanitize::Cleaned c = sanitize::clean_with_excerpt(html, base, max);
  return {SanitizedHtml(std::move(c.html)), std::move(c.excerpt)};
}

namespace sanitize {

namespace {

// ---------------------------------------------------------------------------------------
// Parsing

// An HTML5 parse of `html` as the content of a body element. It is parsed as the body of a
// document, not as a fragment: gumbo's fragment parsing keeps an old rule that leaves a p,
// div or heading after an unclosed svg or math inside it, where browsers end the foreign
// content first. The doctype keeps the document out of quirks mode, and the second body start
// tag has a frameset ignored as in a fragment, so that the body is read as a fragment would be.
class Fragment {
 public:
  explicit Fragment(std::string_view html) {
    static constexpr std::string_view kBody = "<!DOCTYPE html><body><body>";
    input_.reserve(kBody.size() + html.size());
    input_ = kBody;
    input_ += html;
    GumboOptions options = arena_.options();
    options.max_errors = 0;
    const GumboOutput* output = arena_.parse(options, input_);
    body_ = output->root;
    const GumboVector& children = output->root->v.element.children;
    for (unsigned i = 0; i < children.length; ++i) {
      const auto* node = static_cast<const GumboNode*>(children.data[i]);
      if (node->type == GUMBO_NODE_ELEMENT && node->v.element.tag == GUMBO_TAG_BODY) body_ = node;
    }
  }
  Fragment(const Fragment&) = delete;
  Fragment& operator=(const Fragment&) = delete;

  // The body element whose children are the fragment's nodes.
  const GumboNode& root() const { return *body_; }

 private:
  GumboArena arena_;  // holds every node; gumbo_destroy_output would only walk the tree
  std::string input_;
  const GumboNode* body_;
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
  // Dropped with everything inside: active content, embedded documents and media, form
  // controls, foreign content, and the document-level elements. A form itself is unwrapped.
  for (GumboTag t :
       {GUMBO_TAG_SCRIPT, GUMBO_TAG_STYLE, GUMBO_TAG_TEMPLATE, GUMBO_TAG_NOSCRIPT,
        GUMBO_TAG_IFRAME, GUMBO_TAG_FRAME, GUMBO_TAG_FRAMESET, GUMBO_TAG_NOFRAMES,
        GUMBO_TAG_NOEMBED, GUMBO_TAG_OBJECT, GUMBO_TAG_EMBED, GUMBO_TAG_APPLET, GUMBO_TAG_PARAM,
        GUMBO_TAG_VIDEO, GUMBO_TAG_AUDIO, GUMBO_TAG_SOURCE, GUMBO_TAG_TRACK, GUMBO_TAG_AREA,
        GUMBO_TAG_BGSOUND, GUMBO_TAG_INPUT, GUMBO_TAG_BUTTON, GUMBO_TAG_SELECT,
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
// special may be listed: one too few only unwraps more (and leaves more to the parser in
// the well-formed reader, which asks the same questions of the parser's open elements).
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

// Code points that the parser turns into U+FFFD when it meets them raw.
constexpr bool replaced_on_reparse(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0xFDD0 && c <= 0xFDEF) ||
         (c & 0xFFFE) == 0xFFFE;
}

// One code point from UTF-8 at s[i], advancing i; a stray byte stands for itself.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  char32_t cp;
  const std::size_t n = utf8::sequence_at(s, i, cp);
  if (n == 0) return static_cast<unsigned char>(s[i++]);
  i += n;
  return cp;
}

// Unicode's White_Space property.
constexpr bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Whether the code point at s[i] is white space, advancing i past it.
inline bool next_is_space(std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    ++i;
    return b == ' ' || (b >= 0x09 && b <= 0x0D);
  }
  return is_unicode_space(next_code_point(s, i));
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
        if (byte >= 0x80) len = std::max<std::size_t>(utf8::sequence_at(s, i, cp), 1);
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

// Escapes only the characters that would be read as markup in text.
void append_markup_escaped(std::string& out, std::string_view s) {
  for (std::size_t i = 0;;) {
    const std::size_t j = find_any(s, i, '&', '<', '>');
    out.append(s, i, j - i);
    if (j == s.size()) return;
    out += s[j] == '&' ? "&amp;" : s[j] == '<' ? "&lt;" : "&gt;";
    i = j + 1;
  }
}

constexpr bool is_html_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// The elements written and not yet closed, with what a parser reading the output would
// have on its stack of open elements at that point. It refuses every start tag and text
// that the parser would close something for, move, or ignore, so that the output parses
// back into exactly the tree that was written.
class OpenElements {
 public:
  OpenElements() {
    open_.reserve(64);
    open_.push_back({GUMBO_TAG_HTML});
  }

  GumboTag current() const { return open_.back().tag; }
  std::size_t depth() const { return open_.size() - 1; }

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

  // Text in a table section would be moved out in front of the table, unless it is blank.
  bool text_fits(std::string_view s) const {
    return !is_table_section(current()) || std::all_of(s.begin(), s.end(), is_html_space);
  }

  // Notes that something was written into the current element; true when it is the first.
  bool fill() { return std::exchange(open_.back().empty, false); }

  // A start tag that fits; void elements are not pushed.
  void push(GumboTag tag) {
    const Open& parent = open_.back();
    open_.back().empty = false;
    if (is_void(tag)) return;
    Open o{tag};
    o.p_in_scope = tag == GUMBO_TAG_P || (!ends_button_scope(tag) && parent.p_in_scope);
    o.li_in_scope = tag == GUMBO_TAG_LI || (!stops_item_search(tag) && parent.li_in_scope);
    o.dl_in_scope = tag == GUMBO_TAG_DD || tag == GUMBO_TAG_DT ||
                    (!stops_item_search(tag) && parent.dl_in_scope);
    o.in_link = tag == GUMBO_TAG_A || parent.in_link;
    open_.push_back(o);
  }

  void pop() { open_.pop_back(); }

 private:
  struct Open {
    GumboTag tag;
    bool p_in_scope = false;   // an open p within button scope
    bool li_in_scope = false;  // an open li that an li start tag would close
    bool dl_in_scope = false;  // likewise dd or dt
    bool in_link = false;
    bool empty = true;
  };
  std::vector<Open> open_;
};

// The text that `excerpt` reads back from the cleaner's output (a space for each tag, the
// text between them), gathered as it is written instead. Only as much is kept as an excerpt
// of `max` characters can depend on: up to the (max + 1)th character that is not white
// space, since the word that it falls in already makes the excerpt longer than `max`.
class ExcerptText {
 public:
  explicit ExcerptText(std::size_t max) : wanted_(max + 1) {}

  void add(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && wanted_ > 0)
      if (!next_is_space(s, i)) --wanted_;
    text_.append(s, 0, i);
  }

  const std::string& text() const { return text_; }

 private:
  std::size_t wanted_;
  std::string text_;
};

// Writes the allowed part of a tree handed to it in document order: start tags, their
// attributes, text and end tags.
class Cleaner {
 public:
  Cleaner(const url::Url& base, std::size_t size_hint) : base_(base) {
    out_.reserve(size_hint + size_hint / 8 + 64);
  }

  // Begins the start tag of an element the policy keeps, if it fits where it is; false
  // when the element is unwrapped instead. Its attributes follow, then end_start.
  bool start(GumboTag tag) {
    if (kActions[tag] != Action::Keep || !open_.fits(tag)) return false;
    out_ += '<';
    out_ += gumbo_normalized_tagname(tag);
    if (excerpt_) excerpt_->add(" ");
    return true;
  }

  void attribute(GumboTag tag, std::string_view name, std::string_view value) {
    const std::optional<Value> kind = attribute_kind(tag, name);
    if (!kind) return;
    std::optional<url::Url> resolved;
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
    out_ += name;
    out_ += "=\"";
    append_escaped(out_, value, true);
    out_ += '"';
  }

  // Ends the start tag; true when the element stays open for its children.
  bool end_start(GumboTag tag) {
    out_ += '>';
    open_.push(tag);
    return !is_void(tag);
  }

  // Closes the innermost element that start and end_start kept open.
  void close() {
    out_ += "</";
    out_ += gumbo_normalized_tagname(open_.current());
    out_ += '>';
    open_.pop();
    if (excerpt_) excerpt_->add(" ");
  }

  // One text node, or consecutive pieces of one. `checked` text is known to be UTF-8 of
  // characters that a parser keeps as they are, with no CR: only markup needs escaping.
  void text(std::string_view s, bool checked = false) {
    if (s.empty() || !open_.text_fits(s)) return;
    // The parser drops a line feed right after <pre>; write one more so that it keeps ours.
    if (open_.fill() && open_.current() == GUMBO_TAG_PRE && s.front() == '\n') {
      out_ += '\n';
      if (excerpt_) excerpt_->add("\n");
    }
    if (checked) append_markup_escaped(out_, s);
    else append_escaped(out_, s, false);
    if (excerpt_) {
      // Unchecked text can be written otherwise than given (U+FFFD for what the parser
      // would replace): then only reading the output back tells the text.
      if (checked) excerpt_->add(s);
      else excerpt_.reset();
    }
  }

  // Gathers the text for an excerpt of at most `max` characters from here on.
  void gather_excerpt(std::size_t max) { excerpt_.emplace(max); }
  // The text gathered for an excerpt; nothing when it could not be gathered.
  const ExcerptText* gathered() const { return excerpt_ ? &*excerpt_ : nullptr; }

  std::string take() { return std::move(out_); }

 private:
  const url::Url& base_;
  std::string out_;
  OpenElements open_;
  std::optional<ExcerptText> excerpt_;
};

// The cleaned HTML of a parse.
std::string clean_tree(const GumboNode& root, Cleaner cleaner) {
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
      if (top.emitted) cleaner.close();
      frames.pop_back();
      continue;
    }
    const GumboNode& node = child(*top.children, top.next++);
    switch (node.type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_WHITESPACE:
      case GUMBO_NODE_CDATA:
        cleaner.text(node.v.text.text);
        break;
      case GUMBO_NODE_ELEMENT: {
        const GumboElement& e = node.v.element;
        const Action action =
            e.tag_namespace == GUMBO_NAMESPACE_HTML ? kActions[e.tag] : Action::Drop;
        if (action == Action::Drop) break;
        bool emitted = false;
        if (action == Action::Keep && cleaner.start(e.tag)) {
          for (unsigned i = 0; i < e.attributes.length; ++i) {
            const auto& a = *static_cast<const GumboAttribute*>(e.attributes.data[i]);
            if (a.attr_namespace == GUMBO_ATTR_NAMESPACE_NONE)
              cleaner.attribute(e.tag, a.name, a.value);
          }
          emitted = cleaner.end_start(e.tag);
        }
        frames.push_back({&e.children, 0, emitted});
        break;
      }
      default:  // comments, and templates with their contents
        break;
    }
  }
  return cleaner.take();
}

// ---------------------------------------------------------------------------------------
// Shortcuts past the parser

// Valid UTF-8 whose every character the parser keeps as it is (raw controls and
// noncharacters excepted, which the serialiser turns into U+FFFD exactly as the parser
// would), with nothing that starts markup or a reference and no NUL (which it drops).
bool is_plain_text(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b == '<' || b == '&' || b == 0) return false;
    if (b < 0x80) {
      ++i;
      continue;
    }
    char32_t cp;
    const std::size_t n = utf8::sequence_at(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// CR and CR LF as the parser reads them: as LF.
std::string normalise_newlines(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\r') {
      out += s[i];
    } else {
      out += '\n';
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    }
  }
  return out;
}

// Plain text cleans to itself, escaped, with line breaks as the parser reads them.
std::string clean_plain_text(std::string_view s) {
  std::string normalised;
  if (s.find('\r') != std::string_view::npos) s = normalised = normalise_newlines(s);
  std::string out;
  out.reserve(s.size() + 16);
  append_escaped(out, s, false);
  return out;
}

// The text of HTML in exactly the shape the cleaner writes, read without a parser: the
// text runs between tags, joined by spaces (words never span a tag). Nothing when the
// input strays from that shape in any way, since a parser might then build another tree.
class OwnOutputReader {
 public:
  explicit OwnOutputReader(std::string_view html) : s_(html) { text_.reserve(html.size()); }

  std::optional<std::string> read() {
    while (i_ < s_.size()) {
      const char c = s_[i_];
      const bool ok = c == '<' ? tag() : c == '&' ? reference() : run();
      if (!ok) return std::nullopt;
    }
    if (open_.depth() != 0) return std::nullopt;
    return std::move(text_);
  }

 private:
  bool at(char c) const { return i_ < s_.size() && s_[i_] == c; }
  static bool lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

  bool tag() {
    ++i_;
    const bool end = at('/');
    if (end) ++i_;
    const std::size_t name_start = i_;
    while (i_ < s_.size() && lower_alnum(s_[i_])) ++i_;
    const std::string_view name = s_.substr(name_start, i_ - name_start);
    if (name.empty()) return false;
    const GumboTag t = gumbo_tagn_enum(name.data(), static_cast<unsigned>(name.size()));
    if (t == GUMBO_TAG_UNKNOWN || kActions[t] != Action::Keep) return false;
    text_ += ' ';
    if (end) {
      if (!at('>') || open_.depth() == 0 || open_.current() != t) return false;
      ++i_;
      open_.pop();
      return true;
    }
    while (at(' ')) {  // name="value", the value free of quotes
      ++i_;
      const std::size_t attr_start = i_;
      while (i_ < s_.size() && s_[i_] >= 'a' && s_[i_] <= 'z') ++i_;
      if (i_ == attr_start || !at('=')) return false;
      ++i_;
      if (!at('"')) return false;
      const std::size_t close = s_.find('"', i_ + 1);
      if (close == std::string_view::npos) return false;
      i_ = close + 1;
    }
    if (!at('>') || !open_.fits(t)) return false;
    ++i_;
    open_.push(t);
    return true;
  }

  bool reference() {
    static constexpr std::pair<std::string_view, std::string_view> kKnown[] = {
        {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#13;", "\r"}};
    for (const auto& [ref, ch] : kKnown) {
      if (s_.substr(i_, ref.size()) != ref) continue;
      if (!open_.text_fits(ch)) return false;
      text_ += ch;
      i_ += ref.size();
      return true;
    }
    return false;
  }

  bool run() {
    std::size_t end = i_;
    for (;;) {
      end = skip_printable(s_, end, '<', '&', '>');
      if (end == s_.size() || s_[end] == '<' || s_[end] == '&') break;
      const auto b = static_cast<unsigned char>(s_[end]);
      if (b < 0x80) {
        if (kNotPlain[b]) return false;  // '>', controls and CR are never written raw
        ++end;
        continue;
      }
      char32_t cp;
      const std::size_t n = utf8::sequence_at(s_, end, cp);
      if (n == 0 || replaced_on_reparse(cp)) return false;
      end += n;
    }
    const std::string_view r = s_.substr(i_, end - i_);
    if (!open_.text_fits(r)) return false;
    text_ += r;
    i_ = end;
    return true;
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::string text_;
  OpenElements open_;
};

// How the reader takes each byte of a text run or an attribute value: as it is, as the end
// of the run, as something it does not read (controls, and characters the tokenizer treats
// specially there), or as the start of a multi-byte sequence to check.
enum class ByteClass : std::uint8_t { Plain, Ends, Refused, Multi };
// `fast`: the printable ASCII bytes other than the two that end the run are all Plain, so
// runs of them can be skipped without looking at each.
struct ByteClasses {
  std::array<ByteClass, 256> of{};
  bool fast = false;
  char end1 = 0, end2 = 0;
  ByteClass operator[](char c) const { return of[static_cast<unsigned char>(c)]; }
};

constexpr ByteClasses byte_classes(std::string_view ends, std::string_view refused) {
  ByteClasses c{};
  for (int b = 0; b < 0x20; ++b) c.of[b] = ByteClass::Refused;
  c.of['\t'] = c.of['\n'] = c.of['\f'] = ByteClass::Plain;
  c.of[0x7F] = ByteClass::Refused;
  for (int b = 0x80; b < 0x100; ++b) c.of[b] = ByteClass::Multi;
  for (char e : ends) c.of[static_cast<unsigned char>(e)] = ByteClass::Ends;
  for (char r : refused) c.of[static_cast<unsigned char>(r)] = ByteClass::Refused;
  if (ends.size() == 2 && refused.empty()) {
    c.fast = true;
    c.end1 = ends[0];
    c.end2 = ends[1];
  }
  return c;
}

constexpr ByteClasses kTextBytes = byte_classes("<&", "");
constexpr ByteClasses kDoubleQuotedBytes = byte_classes("\"&", "");
constexpr ByteClasses kSingleQuotedBytes = byte_classes("'&", "");
constexpr ByteClasses kUnquotedBytes = byte_classes("\t\n\f >&", "\"'<=`");

constexpr bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_ascii_alnum(char c) { return is_ascii_alpha(c) || (c >= '0' && c <= '9'); }
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
constexpr bool is_tag_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f'; }
// Characters of the tag names the reader takes: known names, and custom elements.
constexpr bool is_tag_name_char(char c) {
  return is_ascii_alnum(c) || c == '-' || c == '_' || c == '.' || c == ':';
}

// What the parser's tree builder does with a start or end tag of an element, for the
// elements the reader follows; Unread for the rest, which are left to the parser.
enum class Role : std::uint8_t {
  Unread,
  Ordinary,    // inserted where it stands; its end tag closes the innermost one of its kind
  Formatting,  // the same, on the parser's list of active formatting elements as well
  Block,       // its start tag closes an open p
  Paragraph,
  ListItem,    // li
  TermItem,    // dd, dt
  Heading,
  Pre,         // a block that drops a line feed right after its start tag
  Void,        // no contents, no end tag
  VoidBlock,   // hr: void, and closes an open p
  RawText,     // script, style, iframe: text up to the end tag, dropped
  Table,
  TableSection,  // tbody, thead, tfoot
  Row,
  Cell,        // td, th
};

constexpr auto kRoles = [] {
  std::array<Role, GUMBO_TAG_LAST + 1> r{};
  for (GumboTag t :
       {GUMBO_TAG_SPAN, GUMBO_TAG_SUB, GUMBO_TAG_SUP, GUMBO_TAG_ABBR, GUMBO_TAG_CITE,
        GUMBO_TAG_DFN, GUMBO_TAG_Q, GUMBO_TAG_TIME, GUMBO_TAG_DATA, GUMBO_TAG_BDI, GUMBO_TAG_BDO,
        GUMBO_TAG_MARK, GUMBO_TAG_DEL, GUMBO_TAG_INS, GUMBO_TAG_KBD, GUMBO_TAG_SAMP,
        GUMBO_TAG_VAR, GUMBO_TAG_ACRONYM, GUMBO_TAG_VIDEO, GUMBO_TAG_AUDIO, GUMBO_TAG_UNKNOWN})
    r[t] = Role::Ordinary;
  for (GumboTag t : {GUMBO_TAG_A, GUMBO_TAG_B, GUMBO_TAG_BIG, GUMBO_TAG_CODE, GUMBO_TAG_EM,
                     GUMBO_TAG_FONT, GUMBO_TAG_I, GUMBO_TAG_S, GUMBO_TAG_SMALL, GUMBO_TAG_STRIKE,
                     GUMBO_TAG_STRONG, GUMBO_TAG_TT, GUMBO_TAG_U})
    r[t] = Role::Formatting;
  for (GumboTag t :
       {GUMBO_TAG_ADDRESS, GUMBO_TAG_ARTICLE, GUMBO_TAG_ASIDE, GUMBO_TAG_BLOCKQUOTE,
        GUMBO_TAG_CENTER, GUMBO_TAG_DETAILS, GUMBO_TAG_DIR, GUMBO_TAG_DIV, GUMBO_TAG_DL,
        GUMBO_TAG_FIGCAPTION, GUMBO_TAG_FIGURE, GUMBO_TAG_FOOTER, GUMBO_TAG_HEADER,
        GUMBO_TAG_HGROUP, GUMBO_TAG_MAIN, GUMBO_TAG_MENU, GUMBO_TAG_NAV, GUMBO_TAG_OL,
        GUMBO_TAG_SECTION, GUMBO_TAG_SUMMARY, GUMBO_TAG_UL})
    r[t] = Role::Block;
  r[GUMBO_TAG_P] = Role::Paragraph;
  r[GUMBO_TAG_LI] = Role::ListItem;
  r[GUMBO_TAG_DD] = r[GUMBO_TAG_DT] = Role::TermItem;
  for (GumboTag t : {GUMBO_TAG_H1, GUMBO_TAG_H2, GUMBO_TAG_H3, GUMBO_TAG_H4, GUMBO_TAG_H5,
                     GUMBO_TAG_H6})
    r[t] = Role::Heading;
  r[GUMBO_TAG_PRE] = Role::Pre;
  for (GumboTag t : {GUMBO_TAG_BR, GUMBO_TAG_IMG, GUMBO_TAG_WBR, GUMBO_TAG_SOURCE,
                     GUMBO_TAG_TRACK, GUMBO_TAG_EMBED, GUMBO_TAG_AREA, GUMBO_TAG_PARAM,
                     GUMBO_TAG_META, GUMBO_TAG_LINK, GUMBO_TAG_BASE})
    r[t] = Role::Void;
  r[GUMBO_TAG_HR] = Role::VoidBlock;
  r[GUMBO_TAG_SCRIPT] = r[GUMBO_TAG_STYLE] = r[GUMBO_TAG_IFRAME] = Role::RawText;
  r[GUMBO_TAG_TABLE] = Role::Table;
  r[GUMBO_TAG_TBODY] = r[GUMBO_TAG_THEAD] = r[GUMBO_TAG_TFOOT] = Role::TableSection;
  r[GUMBO_TAG_TR] = Role::Row;
  r[GUMBO_TAG_TD] = r[GUMBO_TAG_TH] = Role::Cell;
  return r;
}();

constexpr bool is_table_part(GumboTag t) {
  const Role r = kRoles[t];
  return r == Role::Table || r == Role::TableSection || r == Role::Row || r == Role::Cell;
}

// The elements that the parser treats as special among those the reader keeps open (main is
// not one to this parser): an li, dd or dt start tag stops looking for one to close at them
// (address, div and p excepted), and an ordinary end tag stops looking for its element.
constexpr bool is_special(GumboTag t) {
  const Role r = kRoles[t];
  return t == GUMBO_TAG_HTML || (r == Role::Block && t != GUMBO_TAG_MAIN) ||
         r == Role::Paragraph || r == Role::ListItem || r == Role::TermItem ||
         r == Role::Heading || r == Role::Pre || is_table_part(t);
}

// Where the scopes of the tree builder end, among the elements the reader keeps open.
constexpr bool ends_scope(GumboTag t) {
  return t == GUMBO_TAG_TABLE || t == GUMBO_TAG_TD || t == GUMBO_TAG_TH;
}

// The elements that the exact reader follows: those the allow-list keeps outside tables, and
// the raw-text ones.
constexpr bool is_exact(GumboTag t) {
  if (kRoles[t] == Role::RawText) return true;
  return kActions[t] == Action::Keep && kRoles[t] != Role::Unread && !is_table_part(t);
}

// The tree the parser builds, read without it, for the markup that articles are written in,
// and handed to the same Cleaner as the parse would be. The reader follows the parser's
// rules where they are simple: implied end tags (an li closes the open li, a block the open
// p, an end tag everything open inside its element), void elements, end tags that match
// nothing, comments, and every character reference. It gives up as soon as the parser would
// do anything more (reopen a formatting element, run the adoption agency, build a table,
// switch to foreign content, insert an element no tag asked for), and on anything it does not
// know, since only the parser can tell the tree then.
//
// Exact, it also gives up on everything that the parser repairs: then it reads only markup
// whose tree is exactly what is written. Line breaks must already be normalised.
class TreeReader {
 public:
  enum class Mode : std::uint8_t { Exact, Repairing };

  TreeReader(std::string_view html, const url::Url& base, Mode mode)
      : s_(html), exact_(mode == Mode::Exact), out_(base, html.size()) {
    open_.reserve(64);
    open_.push_back({GUMBO_TAG_HTML, false, false});
  }

  // Gathers the text of an excerpt of at most `max` characters while reading.
  void gather_excerpt(std::size_t max) { out_.gather_excerpt(max); }
  const ExcerptText* gathered() const { return out_.gathered(); }

  std::optional<std::string> read() {
    if (s_.starts_with("\xEF\xBB\xBF")) return std::nullopt;  // a byte-order mark
    while (i_ < s_.size()) {
      if (!(s_[i_] == '<' ? markup() : text())) return std::nullopt;
    }
    pop_to(1);  // the parser closes them at the end as well
    return out_.take();
  }

 private:
  struct Open {
    GumboTag tag;
    bool emitted;  // written by the Cleaner
    bool dropped;  // its contents are left out
  };

  bool at(char c) const { return i_ < s_.size() && s_[i_] == c; }
  void skip_spaces() {
    while (i_ < s_.size() && is_tag_space(s_[i_])) ++i_;
  }
  GumboTag current() const { return open_.back().tag; }

  // Moves past bytes the class table passes, stopping at one that ends the run; false at a
  // refused byte or a sequence that is not UTF-8 of a character the parser keeps.
  bool scan(const ByteClasses& classes) {
    while (i_ < s_.size()) {
      switch (classes[s_[i_]]) {
        case ByteClass::Plain:
          ++i_;
          if (classes.fast) i_ = skip_printable(s_, i_, classes.end1, classes.end2, classes.end2);
          break;
        case ByteClass::Ends:
          return true;
        case ByteClass::Refused:
          return false;
        case ByteClass::Multi: {
          char32_t cp;
          const std::size_t n = utf8::sequence_at(s_, i_, cp);
          if (n == 0 || replaced_on_reparse(cp)) return false;
          i_ += n;
          break;
        }
      }
    }
    return true;
  }

  // Text that scan() or a reference gave, and so is checked.
  void write_text(std::string_view s) {
    if (dropped_ == 0) out_.text(s, true);
  }

  bool text() {
    const std::size_t start = i_;
    if (!scan(kTextBytes)) return false;
    const std::string_view run = s_.substr(start, i_ - start);
    // In a table, section or row the parser moves all but white space out of the table.
    if (in_table_section() &&
        (at('&') || !std::all_of(run.begin(), run.end(), is_tag_space)))
      return false;
    write_text(run);
    if (!at('&')) return true;
    const std::size_t at_reference = i_;
    if (!reference(false)) return false;
    // The parser drops a line feed from a reference right after <pre> as well.
    if (at_reference == pre_content_ && ref_.starts_with('\n')) return false;
    write_text(ref_);
    return true;
  }

  // The reference at '&' into ref_, as the tokenizer reads it: the longest name it knows
  // followed by ';' is decoded; an ampersand that starts no known name stands for itself.
  // A legacy name without its ';' is left to the parser, except in an attribute value where
  // a letter, digit or '=' after it keeps it as written.
  bool reference(bool in_attribute) {
    std::size_t j = i_ + 1;
    if (j < s_.size() && s_[j] == '#') return numeric_reference();
    while (j < s_.size() && is_ascii_alnum(s_[j])) ++j;
    const std::string_view run = s_.substr(i_ + 1, j - i_ - 1);
    if (j < s_.size() && s_[j] == ';') {
      if (const auto known = html::named_reference(s_.substr(i_ + 1, j - i_))) {
        ref_ = *known;
        i_ = j + 1;
        return true;
      }
    }
    // The longest legacy name (at most 6 letters) at the start of the run.
    for (std::size_t n = std::min<std::size_t>(run.size(), 6); n >= 2; --n) {
      if (!html::named_reference(run.substr(0, n))) continue;
      if (!in_attribute) return false;
      const char after = n < run.size() ? run[n] : j < s_.size() ? s_[j] : '\0';
      if (!is_ascii_alnum(after) && after != '=') return false;
      break;
    }
    ref_ = "&";
    ++i_;
    return true;
  }

  // &#digits; or &#xdigits; for a character the parser keeps as it is.
  bool numeric_reference() {
    std::size_t j = i_ + 2;
    const bool hex = j < s_.size() && (s_[j] == 'x' || s_[j] == 'X');
    if (hex) ++j;
    std::uint32_t v = 0;
    std::size_t digits = 0;
    for (; j < s_.size() && digits < 8; ++j, ++digits) {
      const char c = ascii_lower(s_[j]);
      const int d = c >= '0' && c <= '9' ? c - '0' : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (d < 0) break;
      v = v * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
    }
    if (digits == 0 || j == s_.size() || s_[j] != ';') return false;  // also more than 8 digits
    if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF) || replaced_on_reparse(v)) return false;
    std::size_t n = 0;
    if (v < 0x80) {
      utf8_[n++] = static_cast<char>(v);
    } else if (v < 0x800) {
      utf8_[n++] = static_cast<char>(0xC0 | (v >> 6));
      utf8_[n++] = static_cast<char>(0x80 | (v & 0x3F));
    } else if (v < 0x10000) {
      utf8_[n++] = static_cast<char>(0xE0 | (v >> 12));
      utf8_[n++] = static_cast<char>(0x80 | ((v >> 6) & 0x3F));
      utf8_[n++] = static_cast<char>(0x80 | (v & 0x3F));
    } else {
      utf8_[n++] = static_cast<char>(0xF0 | (v >> 18));
      utf8_[n++] = static_cast<char>(0x80 | ((v >> 12) & 0x3F));
      utf8_[n++] = static_cast<char>(0x80 | ((v >> 6) & 0x3F));
      utf8_[n++] = static_cast<char>(0x80 | (v & 0x3F));
    }
    ref_ = std::string_view(utf8_.data(), n);
    i_ = j + 1;
    return true;
  }

  bool markup() {
    const char next = i_ + 1 < s_.size() ? s_[i_ + 1] : ' ';
    if (is_ascii_alpha(next)) return start_tag();
    if (next == '/') return end_tag();
    if (next == '!') return comment();
    if (next == '?' || in_table_section()) return false;  // a bogus comment; moved text
    write_text("<");  // not markup: the tokenizer keeps it as text
    ++i_;
    return true;
  }

  // <!-- ... -->, which the parser keeps as a comment node that the Cleaner leaves out.
  // The odd endings (<!-->, --!>, none at all) and doctypes and CDATA are the parser's.
  bool comment() {
    if (exact_ || s_.substr(i_, 4) != "<!--") return false;
    const std::size_t body = i_ + 4;
    if (s_.substr(body, 1) == ">" || s_.substr(body, 2) == "->") return false;
    const std::size_t end = s_.find("--", body);
    if (end == std::string_view::npos) return false;
    // The first "--" must end it: "--!>" or "--" before more text is left to the parser.
    if (s_.substr(end, 3) != "-->") return false;
    i_ = end + 3;
    return true;
  }

  // A tag name of the characters the reader takes; GUMBO_TAG_LAST for any it does not follow.
  GumboTag tag_name() {
    const std::size_t start = i_;
    while (i_ < s_.size() && is_tag_name_char(s_[i_])) ++i_;
    // The tokenizer's name runs on to a space, '/' or '>'.
    if (i_ == s_.size() || !(is_tag_space(s_[i_]) || s_[i_] == '/' || s_[i_] == '>'))
      return GUMBO_TAG_LAST;
    std::array<char, 16> lower;
    GumboTag t = GUMBO_TAG_UNKNOWN;
    if (i_ - start <= lower.size()) {
      for (std::size_t k = start; k < i_; ++k) lower[k - start] = ascii_lower(s_[k]);
      t = gumbo_tagn_enum(lower.data(), static_cast<unsigned>(i_ - start));
    }
    if (kRoles[t] == Role::Unread || (exact_ && !is_exact(t))) return GUMBO_TAG_LAST;
    return t;
  }

  bool start_tag() {
    ++i_;
    const GumboTag tag = tag_name();
    if (tag == GUMBO_TAG_LAST || !make_room_for(tag)) return false;
    return insert(tag);
  }

  // The element of a start tag at i_ (just past its name), with its attributes.
  bool insert(GumboTag tag) {
    const Role role = kRoles[tag];
    const bool raw = role == Role::RawText;
    const bool written = !raw && dropped_ == 0 && out_.start(tag);
    bool self_closing = false;
    if (!attributes(tag, written, self_closing)) return false;
    const bool is_void_element = role == Role::Void || role == Role::VoidBlock;
    if (self_closing && !is_void_element) return false;  // the parser ignores the slash
    if (raw) return raw_text(tag);
    if (written) out_.end_start(tag);
    if (is_void_element) return true;
    // Each start tag looks through the open elements: deep nesting is the parser's (which
    // has its own limit for it).
    if (open_.size() > html::kMaxDepth) return false;
    push(tag, written, kActions[tag] == Action::Drop);
    if (role == Role::Pre && at('\n')) ++i_;  // the parser drops it
    else if (role == Role::Pre) pre_content_ = i_;
    return true;
  }

  // Closes what the parser closes before inserting `tag`; false where it would do more
  // than close elements, or (exact) anything at all.
  bool make_room_for(GumboTag tag) {
    if (in_table_section()) return make_table_room_for(tag);
    if (is_table_part(tag) && tag != GUMBO_TAG_TABLE) {
      // Outside a cell the parser ignores them; in one, they close it first.
      if (exact_ || !in_cell()) return false;
      close_cell();
      return make_table_room_for(tag);
    }
    switch (kRoles[tag]) {
      case Role::Table:
      case Role::Block: case Role::Paragraph: case Role::Pre: case Role::VoidBlock:
        return close_p();
      case Role::ListItem: case Role::TermItem:
        return close_item(tag) && close_p();
      case Role::Heading:
        if (!close_p()) return false;
        if (kRoles[current()] != Role::Heading) return true;
        return !exact_ && pop_to(open_.size() - 1);
      case Role::Formatting:
        // Another link open, or a fourth open element of one name (which the parser would
        // forget, to reopen later): only the parser can tell the tree.
        return (tag != GUMBO_TAG_A || count_[tag] == 0) && count_[tag] < 3;
      default:
        return true;
    }
  }

  // An open p in button scope is closed, with everything inside it.
  bool close_p() {
    for (std::size_t k = open_.size() - 1; k > 0 && !ends_scope(open_[k].tag); --k)
      if (open_[k].tag == GUMBO_TAG_P) return !exact_ && pop_to(k);
    return true;
  }

  // Whether the current node is a table, or a section or row of one: the tree builder's
  // table modes, in which only table parts and white space stay where they are written.
  bool in_table_section() const {
    const Role r = kRoles[current()];
    return r == Role::Table || r == Role::TableSection || r == Role::Row;
  }

  // Whether the innermost open table part is a cell.
  bool in_cell() const { return !tables_.empty() && kRoles[open_[tables_.back()].tag] == Role::Cell; }

  // Ends the innermost cell with everything in it: the parser forgets the formatting
  // elements opened in a cell when it closes.
  void close_cell() {
    const std::size_t cell = tables_.back();
    while (open_.size() > cell) end_element();
  }

  // In a table, section or row: closes and implies the parts that the parser closes and
  // implies before a table part, leaving the current node the one `tag` goes into.
  bool make_table_room_for(GumboTag tag) {
    const Role role = kRoles[tag];
    if (role != Role::TableSection && role != Role::Row && role != Role::Cell) return false;
    for (;;) {
      const Role here = kRoles[current()];
      if (here == Role::Table) {
        if (role == Role::TableSection) return true;
        if (!imply(GUMBO_TAG_TBODY)) return false;
      } else if (here == Role::TableSection) {
        if (role == Role::Row) return true;
        if (role == Role::TableSection) {
          end_element();
        } else if (!imply(GUMBO_TAG_TR)) {
          return false;
        }
      } else {  // a row
        if (role == Role::Cell) return true;
        end_element();
      }
    }
  }

  // An element the parser inserts without a tag for it.
  bool imply(GumboTag tag) {
    if (open_.size() > html::kMaxDepth) return false;
    const bool written = dropped_ == 0 && out_.start(tag);
    if (written) out_.end_start(tag);
    push(tag, written, false);
    return true;
  }

  void push(GumboTag tag, bool written, bool dropped) {
    if (is_table_part(tag)) tables_.push_back(open_.size());
    open_.push_back({tag, written, dropped});
    dropped_ += dropped;
    ++count_[tag];
  }

  // An li start tag closes the nearest open li, looking no further than a special element
  // other than address, div and p; a dd or dt start tag likewise the nearest dd or dt.
  bool close_item(GumboTag tag) {
    const Role role = kRoles[tag];
    for (std::size_t k = open_.size() - 1; k > 0; --k) {
      const GumboTag t = open_[k].tag;
      if (kRoles[t] == role) return !exact_ && pop_to(k);
      if (is_special(t) && t != GUMBO_TAG_ADDRESS && t != GUMBO_TAG_DIV && t != GUMBO_TAG_P)
        return true;
    }
    return true;
  }

  // Closes open_[k] and everything inside it. A formatting element closed this way would
  // stay on the parser's list, to be reopened by what follows: that is left to the parser.
  bool pop_to(std::size_t k) {
    for (std::size_t j = k; j < open_.size(); ++j)
      if (kRoles[open_[j].tag] == Role::Formatting && i_ < s_.size()) return false;
    while (open_.size() > k) end_element();
    return true;
  }

  // The attributes up to and including the end of the start tag, handed to the Cleaner
  // when it writes the tag.
  bool attributes(GumboTag tag, bool written, bool& self_closing) {
    seen_.clear();
    for (;;) {
      skip_spaces();
      if (i_ == s_.size()) return false;
      if (s_[i_] == '>') {
        ++i_;
        return true;
      }
      if (s_[i_] == '/') {
        if (i_ + 1 == s_.size() || s_[i_ + 1] != '>') return false;
        i_ += 2;
        self_closing = true;
        return true;
      }
      const std::size_t name_start = i_;
      while (i_ < s_.size() && is_tag_name_char(s_[i_])) ++i_;
      if (i_ == name_start || i_ == s_.size()) return false;
      if (!is_tag_space(s_[i_]) && s_[i_] != '/' && s_[i_] != '>' && s_[i_] != '=') return false;
      const std::string_view raw_name = s_.substr(name_start, i_ - name_start);
      std::string_view value;
      skip_spaces();
      if (at('=')) {
        ++i_;
        skip_spaces();
        if (!attribute_value(value)) return false;
      }
      if (!written) continue;
      std::string& name = seen_.emplace_back(raw_name);
      for (char& c : name) c = ascii_lower(c);
      // The parser keeps the first of two attributes with one name, and (recording no
      // errors) runs the repeated name into the next one: leave that to it.
      if (std::find(seen_.begin(), seen_.end() - 1, name) != seen_.end() - 1) return false;
      out_.attribute(tag, name, value);
    }
  }

  // A quoted or unquoted value, its references decoded; a view of the input when it has
  // none, else of value_.
  bool attribute_value(std::string_view& value) {
    if (i_ == s_.size() || s_[i_] == '>') return false;
    const char quote = s_[i_] == '"' || s_[i_] == '\'' ? s_[i_] : '\0';
    const ByteClasses& classes =
        quote == '"' ? kDoubleQuotedBytes : quote == '\'' ? kSingleQuotedBytes : kUnquotedBytes;
    if (quote) ++i_;
    const std::size_t start = i_;
    bool decoded = false;
    for (;;) {
      const std::size_t run = i_;
      if (!scan(classes)) return false;
      if (decoded) value_.append(s_, run, i_ - run);
      if (!at('&')) break;
      if (!decoded) value_.assign(s_, start, i_ - start);
      decoded = true;
      if (!reference(true)) return false;
      value_ += ref_;
    }
    value = decoded ? std::string_view(value_) : s_.substr(start, i_ - start);
    if (i_ == s_.size()) return false;
    if (!quote) return true;  // at a space or '>'
    ++i_;
    // A quoted value runs straight into the next attribute only with a parse error.
    return i_ < s_.size() && (is_tag_space(s_[i_]) || s_[i_] == '/' || s_[i_] == '>');
  }

  // Past the contents of a raw-text element and its end tag, which must have no attributes;
  // `<!--` in a script could hide the end tag, so it is left to the parser in any of them.
  bool raw_text(GumboTag tag) {
    const std::string_view name = gumbo_normalized_tagname(tag);
    for (std::size_t j = s_.find("</", i_); j != std::string_view::npos; j = s_.find("</", j + 2)) {
      const std::size_t after = j + 2 + name.size();
      if (after >= s_.size()) return false;
      bool same = true;
      for (std::size_t k = 0; k < name.size() && same; ++k) same = ascii_lower(s_[j + 2 + k]) == name[k];
      if (!same) continue;
      if (is_tag_space(s_[after]) || s_[after] == '/') return false;
      if (s_[after] != '>') continue;  // a longer name
      if (s_.substr(i_, j - i_).find("<!--") != std::string_view::npos) return false;
      i_ = after + 1;
      return true;
    }
    return false;
  }

  bool end_tag() {
    i_ += 2;
    if (i_ == s_.size() || !is_ascii_alpha(s_[i_])) return false;
    const GumboTag tag = tag_name();
    if (tag == GUMBO_TAG_LAST || !at('>')) return false;
    ++i_;
    if (exact_) {
      if (current() != tag || open_.size() == 1) return false;
      end_element();
      return true;
    }
    if (in_table_section() || is_table_part(tag)) return table_end_tag(tag);
    switch (kRoles[tag]) {
      case Role::Block: case Role::Pre: case Role::ListItem: case Role::TermItem:
      case Role::Heading: case Role::Paragraph: {
        const std::size_t k = innermost(tag);
        if (k == 0) return kRoles[tag] != Role::Paragraph;  // ignored; a p would be inserted
        return pop_to(k);
      }
      case Role::Formatting: {
        // Closes its innermost element when nothing special or formatting is open inside it;
        // anything else is the adoption agency's.
        std::size_t k = open_.size() - 1;
        while (k > 0 && open_[k].tag != tag) {
          if (is_special(open_[k].tag) || kRoles[open_[k].tag] == Role::Formatting) return false;
          --k;
        }
        if (k == 0) return true;  // ignored
        while (open_.size() > k) end_element();
        return true;
      }
      case Role::Ordinary:
        // Closes the innermost element of its kind (unknown elements all count as one kind
        // to this parser) unless a special element comes first.
        for (std::size_t k = open_.size() - 1; k > 0; --k) {
          if (open_[k].tag == tag) return pop_to(k);
          if (is_special(open_[k].tag)) return true;
        }
        return true;
      case Role::Void: case Role::VoidBlock: case Role::RawText:
        return tag != GUMBO_TAG_BR;  // ignored; </br> is read as <br>
      case Role::Unread: case Role::Table: case Role::TableSection: case Role::Row:
      case Role::Cell:
        break;
    }
    return false;
  }

  // The end tag of a table part, or any end tag in a table, section or row: closes the
  // part it names and the ones inside it. Whatever else the parser would ignore or move is
  // left to it.
  bool table_end_tag(GumboTag tag) {
    if (!is_table_part(tag) || tables_.empty()) return false;
    // The part must be open within the innermost table.
    std::size_t t = tables_.size();
    do {
      --t;
      if (open_[tables_[t]].tag == tag) break;
      if (kRoles[open_[tables_[t]].tag] == Role::Table || t == 0) return false;
    } while (true);
    // In a cell only the cell's own end tag and those of the parts around it are read.
    if (in_cell() && kRoles[tag] == Role::Cell && t != tables_.size() - 1) return false;
    const std::size_t part = tables_[t];
    while (open_.size() > part) end_element();
    return true;
  }

  // The innermost open element that the end tag of `tag` closes (any heading for a heading;
  // an li not outside a list), 0 for none.
  std::size_t innermost(GumboTag tag) const {
    for (std::size_t k = open_.size() - 1; k > 0; --k) {
      const GumboTag t = open_[k].tag;
      if (t == tag || (kRoles[tag] == Role::Heading && kRoles[t] == Role::Heading)) return k;
      if (ends_scope(t) || (tag == GUMBO_TAG_LI && (t == GUMBO_TAG_UL || t == GUMBO_TAG_OL)))
        return 0;
    }
    return 0;
  }

  void end_element() {
    const Open o = open_.back();
    open_.pop_back();
    if (!tables_.empty() && tables_.back() == open_.size()) tables_.pop_back();
    dropped_ -= o.dropped;
    --count_[o.tag];
    if (o.emitted) out_.close();
  }

  std::string_view s_;
  std::size_t i_ = 0;
  bool exact_;
  Cleaner out_;
  std::vector<Open> open_;  // what the parser has open: every element, written or not
  std::vector<std::size_t> tables_;  // where open table parts are in open_
  std::size_t dropped_ = 0;  // open elements whose contents are left out
  std::array<std::uint32_t, GUMBO_TAG_LAST + 1> count_{};  // open elements by name
  std::vector<std::string> seen_;  // attribute names of the current tag
  std::string value_;
  std::array<char, 4> utf8_{};
  std::string_view ref_;
  std::size_t pre_content_ = std::string_view::npos;  // where a pre's contents start
};

// The text nodes of a parse, in document order, joined by spaces.
std::string text_by_parse(std::string_view html) {
  const Fragment fragment(html);
  std::string text;
  text.reserve(html.size());
  std::vector<std::pair<const GumboVector*, unsigned>> stack{
      {&fragment.root().v.element.children, 0}};
  while (!stack.empty()) {
    auto& [children, next] = stack.back();
    if (next == children->length) {
      stack.pop_back();
      continue;
    }
    const GumboNode& node = child(*children, next++);
    if (node.type == GUMBO_NODE_ELEMENT || node.type == GUMBO_NODE_TEMPLATE) {
      stack.emplace_back(&node.v.element.children, 0);
    } else if (node.type != GUMBO_NODE_COMMENT && node.type != GUMBO_NODE_DOCUMENT) {
      text += node.v.text.text;
      text += ' ';
    }
  }
  return text;
}

// ---------------------------------------------------------------------------------------
// Excerpts

// The bytes of the first n code points of s.
std::string_view first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (; n > 0 && i < s.size(); --n) next_code_point(s, i);
  return s.substr(0, i);
}

// The words of `text` joined by single spaces, while that takes at most `max` characters;
// else the words that fit in max - 1 (or as much of the first word) and "…".
std::optional<std::string> excerpt_of_text(std::string_view text, std::size_t max) {
  const std::size_t limit = max == 0 ? 0 : max - 1;
  std::string out;
  std::string_view first;
  std::size_t joined = 0;           // characters in out
  std::optional<std::size_t> cut;   // out.size() before the first word past `limit`
  for (std::size_t i = 0;;) {
    std::size_t start = i;
    while (start < text.size()) {
      std::size_t next = start;
      if (!next_is_space(text, next)) break;
      start = next;
    }
    if (start == text.size()) break;
    std::size_t end = start, chars = 0;
    while (end < text.size()) {
      std::size_t next = end;
      if (next_is_space(text, next)) break;
      end = next;
      ++chars;
    }
    i = end;
    const std::string_view word = text.substr(start, end - start);
    if (first.empty()) first = word;
    const std::size_t with = joined + (out.empty() ? 0 : 1) + chars;
    if (!cut && with > limit) cut = out.size();
    if (with > max) {
      if (*cut == 0) out = first_chars(first, limit);
      else out.resize(*cut);
      out += "\u2026";
      return out;
    }
    if (!out.empty()) out += ' ';
    out += word;
    joined = with;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// What the tokenizer does with the contents of an element whose start tag it has read.
enum class Contents : std::uint8_t { Markup, RawDropped, RawKept, RestKept };

constexpr Contents contents_of(GumboTag t) {
  switch (t) {
    case GUMBO_TAG_SCRIPT: case GUMBO_TAG_STYLE: case GUMBO_TAG_IFRAME: case GUMBO_TAG_NOEMBED:
    case GUMBO_TAG_NOFRAMES: case GUMBO_TAG_NOSCRIPT: case GUMBO_TAG_TEXTAREA: case GUMBO_TAG_TITLE:
      return Contents::RawDropped;
    case GUMBO_TAG_XMP:
      return Contents::RawKept;
    case GUMBO_TAG_PLAINTEXT:
      return Contents::RestKept;
    default:
      return Contents::Markup;
  }
}

// Dropped elements that hold no contents, or that the parser ignores in a body.
constexpr bool drops_no_contents(GumboTag t) {
  switch (t) {
    case GUMBO_TAG_EMBED: case GUMBO_TAG_PARAM: case GUMBO_TAG_SOURCE: case GUMBO_TAG_TRACK:
    case GUMBO_TAG_AREA: case GUMBO_TAG_BGSOUND: case GUMBO_TAG_INPUT: case GUMBO_TAG_KEYGEN:
    case GUMBO_TAG_ISINDEX: case GUMBO_TAG_BASE: case GUMBO_TAG_LINK: case GUMBO_TAG_META:
    case GUMBO_TAG_FRAME: case GUMBO_TAG_FRAMESET: case GUMBO_TAG_HEAD:
      return true;
    default:
      return false;
  }
}

// Start tags that end foreign content (svg, math) outside its HTML integration points.
constexpr bool ends_foreign_content(GumboTag t) {
  switch (t) {
    case GUMBO_TAG_B: case GUMBO_TAG_BIG: case GUMBO_TAG_BLOCKQUOTE: case GUMBO_TAG_BODY:
    case GUMBO_TAG_BR: case GUMBO_TAG_CENTER: case GUMBO_TAG_CODE: case GUMBO_TAG_DD:
    case GUMBO_TAG_DIV: case GUMBO_TAG_DL: case GUMBO_TAG_DT: case GUMBO_TAG_EM:
    case GUMBO_TAG_EMBED: case GUMBO_TAG_HEAD: case GUMBO_TAG_HR: case GUMBO_TAG_I:
    case GUMBO_TAG_IMG: case GUMBO_TAG_LI: case GUMBO_TAG_LISTING: case GUMBO_TAG_MENU:
    case GUMBO_TAG_META: case GUMBO_TAG_NOBR: case GUMBO_TAG_OL: case GUMBO_TAG_P:
    case GUMBO_TAG_PRE: case GUMBO_TAG_RUBY: case GUMBO_TAG_S: case GUMBO_TAG_SMALL:
    case GUMBO_TAG_SPAN: case GUMBO_TAG_STRONG: case GUMBO_TAG_STRIKE: case GUMBO_TAG_SUB:
    case GUMBO_TAG_SUP: case GUMBO_TAG_TABLE: case GUMBO_TAG_TT: case GUMBO_TAG_U:
    case GUMBO_TAG_UL: case GUMBO_TAG_VAR:
      return true;
    default:
      return is_heading(t);
  }
}

// Elements inside svg or math whose contents are HTML again.
constexpr bool is_integration_point(GumboTag t) {
  switch (t) {
    case GUMBO_TAG_FOREIGNOBJECT: case GUMBO_TAG_DESC: case GUMBO_TAG_TITLE: case GUMBO_TAG_MI:
    case GUMBO_TAG_MO: case GUMBO_TAG_MN: case GUMBO_TAG_MS: case GUMBO_TAG_MTEXT:
    case GUMBO_TAG_ANNOTATION_XML:
      return true;
    default:
      return false;
  }
}

// The text of markup too deep to parse, read without the parser as the tokenizer reads it:
// what lies between the tags, with nothing of what the cleaner drops with its contents (the
// raw text of script, style and the like; other dropped elements up to their end tag, svg and
// math also up to a tag that ends foreign content), and each run of white space and tags as
// one space. References are left for a parse of the text to decode.
class DeepText {
 public:
  explicit DeepText(std::string_view html) : s_(html) { out_.reserve(html.size() / 2); }

  std::string read() {
    while (i_ < s_.size()) {
      const std::size_t lt = s_.find('<', i_);
      text(s_.substr(i_, lt == std::string_view::npos ? std::string_view::npos : lt - i_));
      if (lt == std::string_view::npos) break;
      i_ = lt;
      markup();
    }
    if (!out_.empty() && out_.back() == ' ') out_.pop_back();
    return std::move(out_);
  }

 private:
  void text(std::string_view t) {
    if (dropping_ != GUMBO_TAG_LAST) return;
    for (char c : t) {
      if (is_html_space(c)) space();
      else out_ += c;
    }
  }
  void space() {
    if (!out_.empty() && out_.back() != ' ') out_ += ' ';
  }
  // Text the tokenizer takes literally, for the parse of the result to read as written.
  void literal(std::string_view t) {
    for (char c : t) {
      if (is_html_space(c)) space();
      else if (c == '<') out_ += "&lt;";
      else if (c == '&') out_ += "&amp;";
      else out_ += c;
    }
  }

  // At '<': a comment, tag or lone '<'.
  void markup() {
    const char next = i_ + 1 < s_.size() ? s_[i_ + 1] : '\0';
    if (is_ascii_alpha(next)) return start_tag();
    if (next == '/' && i_ + 2 < s_.size() && is_ascii_alpha(s_[i_ + 2])) return end_tag();
    if (next == '!' && s_.substr(i_, 4) == "<!--") {
      const std::size_t end = s_.find("-->", i_ + 4);
      i_ = end == std::string_view::npos ? s_.size() : end + 3;
      return;
    }
    if (next == '!' || next == '?' || next == '/') {  // bogus comments, and `</>`
      skip_past('>');
      return;
    }
    text("<");
    ++i_;
  }

  void skip_past(char c) {
    const std::size_t at = s_.find(c, i_);
    i_ = at == std::string_view::npos ? s_.size() : at + 1;
  }

  // The name at i_, lower-cased into a tag, and i_ past the rest of the tag, quoted
  // attribute values included.
  GumboTag tag() {
    const std::size_t start = i_;
    while (i_ < s_.size() && !is_tag_space(s_[i_]) && s_[i_] != '/' && s_[i_] != '>') ++i_;
    std::array<char, 16> lower;
    GumboTag t = GUMBO_TAG_UNKNOWN;
    if (i_ - start <= lower.size()) {
      for (std::size_t k = start; k < i_; ++k) lower[k - start] = ascii_lower(s_[k]);
      t = gumbo_tagn_enum(lower.data(), static_cast<unsigned>(i_ - start));
    }
    bool after_equals = false;
    while (i_ < s_.size() && s_[i_] != '>') {
      const char c = s_[i_++];
      if (after_equals && (c == '"' || c == '\'')) {
        skip_past(c);
        after_equals = false;
      } else if (!is_tag_space(c)) {
        after_equals = c == '=';
      }
    }
    if (i_ < s_.size()) ++i_;
    space();
    return t;
  }

  void start_tag() {
    ++i_;
    const GumboTag t = tag();
    if (dropping_ != GUMBO_TAG_LAST) {
      if (foreign_) {
        if (is_integration_point(t)) ++integration_;
        if (integration_ == 0 && ends_foreign_content(t)) {
          dropping_ = GUMBO_TAG_LAST;  // and the tag is read as HTML below
        } else {
          if (t == dropping_) ++depth_;
          return;
        }
      } else {
        if (contents_of(t) != Contents::Markup) skip_raw_text(t, false);
        else if (t == dropping_ && nests(t)) ++depth_;
        return;
      }
    }
    switch (contents_of(t)) {
      case Contents::RawDropped: skip_raw_text(t, false); return;
      case Contents::RawKept: skip_raw_text(t, true); return;
      case Contents::RestKept:
        literal(s_.substr(i_));
        i_ = s_.size();
        return;
      case Contents::Markup: break;
    }
    if (t == GUMBO_TAG_UNKNOWN || kActions[t] != Action::Drop || drops_no_contents(t)) return;
    dropping_ = t;
    depth_ = 1;
    foreign_ = t == GUMBO_TAG_SVG || t == GUMBO_TAG_MATH;
    integration_ = 0;
  }

  void end_tag() {
    i_ += 2;
    const GumboTag t = tag();
    if (dropping_ == GUMBO_TAG_LAST) return;
    if (foreign_ && is_integration_point(t) && integration_ > 0) --integration_;
    if (t == dropping_ && --depth_ == 0) dropping_ = GUMBO_TAG_LAST;
  }

  // Elements whose start tag inside one of them opens another (an option or a button closes
  // the open one instead; a select in a select closes it).
  static bool nests(GumboTag t) {
    return t != GUMBO_TAG_OPTION && t != GUMBO_TAG_OPTGROUP && t != GUMBO_TAG_BUTTON &&
           t != GUMBO_TAG_SELECT;
  }

  // Past the raw text of `t` and its end tag (to the end when it has none), writing the text
  // when it is `kept`.
  void skip_raw_text(GumboTag t, bool kept) {
    const std::string_view name = gumbo_normalized_tagname(t);
    for (std::size_t j = s_.find("</", i_); j != std::string_view::npos; j = s_.find("</", j + 2)) {
      const std::size_t after = j + 2 + name.size();
      if (after > s_.size()) break;
      bool same = true;
      for (std::size_t k = 0; k < name.size() && same; ++k) same = ascii_lower(s_[j + 2 + k]) == name[k];
      if (!same || (after < s_.size() && !is_tag_space(s_[after]) && s_[after] != '/' && s_[after] != '>'))
        continue;
      if (kept && dropping_ == GUMBO_TAG_LAST) literal(s_.substr(i_, j - i_));
      i_ = j + 2;
      tag();
      return;
    }
    if (kept && dropping_ == GUMBO_TAG_LAST) literal(s_.substr(i_));
    i_ = s_.size();
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::string out_;
  GumboTag dropping_ = GUMBO_TAG_LAST;  // the dropped element whose contents are being skipped
  std::size_t depth_ = 0;               // open elements of its kind
  bool foreign_ = false;                // it is svg or math
  std::size_t integration_ = 0;         // open integration points inside it
};

// What `clean` does with markup that the tree reader leaves to the parser.
std::string clean_left_to_parser(std::string_view html, const url::Url& base) {
  if (html::too_deep_at(html) != std::string_view::npos) {
    // Too deep for the parser in reasonable time: keep the text alone.
    const std::string text = DeepText(html).read();
    if (is_plain_text(text)) return clean_plain_text(text);
    return clean_by_parse(text, base);
  }
  return clean_by_parse(html, base);
}

// The tree reader wants line breaks as the parser reads them.
std::string_view without_cr(std::string_view html, std::string& normalised) {
  if (html.find('\r') == std::string_view::npos) return html;
  normalised = normalise_newlines(html);
  return normalised;
}

std::optional<std::string> read_tree(std::string_view html, const url::Url& base,
                                     TreeReader::Mode mode) {
  std::string normalised;
  return TreeReader(without_cr(html, normalised), base, mode).read();
}

}  // namespace

std::string clean(std::string_view html, const url::Url& base) {
  if (is_plain_text(html)) return clean_plain_text(html);
  if (std::optional<std::string> out = clean_without_parser(html, base)) return std::move(*out);
  return clean_left_to_parser(html, base);
}

Cleaned clean_with_excerpt(std::string_view html, const url::Url& base, std::size_t max) {
  Cleaned c;
  if (is_plain_text(html)) {
    c.html = clean_plain_text(html);
  } else {
    std::string normalised;
    TreeReader reader(without_cr(html, normalised), base, TreeReader::Mode::Repairing);
    reader.gather_excerpt(max);
    if (std::optional<std::string> out = reader.read()) {
      c.html = std::move(*out);
      if (const ExcerptText* text = reader.gathered()) {
        c.excerpt = excerpt_of_text(text->text(), max);
        return c;
      }
    } else {
      c.html = clean_left_to_parser(html, base);
    }
  }
  c.excerpt = excerpt(c.html, max);
  return c;
}

std::optional<std::string> clean_well_formed(std::string_view html, const url::Url& base) {
  return read_tree(html, base, TreeReader::Mode::Exact);
}

std::optional<std::string> clean_without_parser(std::string_view html, const url::Url& base) {
  return read_tree(html, base, TreeReader::Mode::Repairing);
}

std::string clean_by_parse(std::string_view html, const url::Url& base) {
  const Fragment fragment(html);
  return clean_tree(fragment.root(), Cleaner(base, html.size()));
}

std::optional<std::string> excerpt(std::string_view html, std::size_t max) {
  if (std::optional<std::string> text = OwnOutputReader(html).read())
    return excerpt_of_text(*text, max);
  return excerpt_by_parse(html, max);
}

std::optional<std::string> excerpt_by_parse(std::string_view html, std::size_t max) {
  return excerpt_of_text(text_by_parse(html), max);
}

}  // namespace sanitize
}  // namespace core
