// The sanitiser's readers that skip the parser, against the full parse, on article markup
// built from the input: its bytes choose tags, attributes, values, text, comments and end
// tags, nested well or left open or closed out of turn as real markup is, so that most
// inputs take a shortcut and the others stray from it by a step. Whatever a reader writes
// must also be what the parser builds again from it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sanitize.h"
#include "core/url.h"

namespace {

// pick takes entries by index, so a name listed twice, such as "table", "tr" or "td", is chosen
// more often. Mixed case and custom names test tag matching.
constexpr std::string_view kTags[] = {
    "p", "a", "b", "i", "em", "strong", "code", "pre", "ul", "ol", "li", "dl", "dt", "dd",
    "h1", "h2", "h3", "blockquote", "div", "span", "figure", "figcaption", "img", "br", "hr",
    "wbr", "script", "style", "iframe", "q", "del", "ins", "time", "data", "abbr", "sub",
    "sup", "small", "s", "u", "section", "article", "aside", "header", "footer", "nav", "main",
    "address", "details", "summary", "hgroup", "kbd", "samp", "var", "dfn", "cite", "bdi",
    "bdo", "mark", "table", "td", "font", "x-y", "P", "DIV", "Em", "SCRIPT", "listing", "xmp",
    "LI", "Li", "BR", "Img", "video", "audio", "source", "track", "embed", "center", "big",
    "tt", "strike", "acronym", "x-a", "picture", "meta", "link", "base", "area", "param",
    "menu", "dir", "tr", "form", "svg", "math", "button", "nobr", "textarea", "title",
    "noscript", "select", "object", "marquee", "ruby", "rt", "body", "html", "template",
    "table", "tbody", "thead", "tfoot", "tr", "td", "th", "TD", "caption", "col", "colgroup"};
constexpr std::string_view kAttributes[] = {
    "href", "src", "alt", "title", "lang", "dir", "width", "height", "cite", "datetime",
    "value", "start", "class", "style", "onclick", "HREF", "Title", "srcset", "xml:lang",
    "loading", "data-x"};
// Values mix entity forms with and without semicolons, quotes, whitespace, an empty string and
// script-like schemes, to exercise attribute decoding and URL filtering.
constexpr std::string_view kValues[] = {
    "/x", "https://ok.example/a?b=1&amp;c=2", "?a=1&b=2&c", "javascript:alert(1)",
    "mailto:me@example.com", "a&quot;b", "&#x6A;avascript:x", "x&amp=1&not=2", " spaced ",
    "caf\xC3\xA9", "data:x", "&nbsp;&hellip;", "", "a>b", "a'b", "../up", "a\tb\nc", "&#38;",
    "?a&copy", "?x&notit=1", "&check;&lang;", "?utm_source=x&utm_medium=y", "&ampx=1", "&AMP"};
constexpr std::string_view kTexts[] = {
    "word", " ", "\n", "\r\n", "\r", "&amp;", "&lt;", "&gt;", "&quot;", "&nbsp;", "&#169;",
    "&#x1F600;", "&#0;", "&#x80;", "&copy", "& ", "<3", "a < b", ">", "\"", "'",
    "caf\xC3\xA9", "\xEF\xBF\xBE", "\t", "\f", "&#13;", "&#10;", "<!-- c -->", "\xC2\x85",
    "&mdash;", "&apos;", "</", "<", "&#xD800;", "<!---->", "<!-->", "<!--->", "<!-- a -- b -->",
    "<!-- x --!>", "<!-- <!-- -->", "<!DOCTYPE html>", "<![CDATA[x]]>", "<?x?>", "&check;",
    "&notin;", "&not", "&notit;", "&copyx", "&Tab;", "&NewLine;", "&nbsp", "&lang;", "&AMP;",
    "&fjlig;", "&acE;", "&;", "&#;", "&unknown;", "\n  ", "\t", "\xF0\x9F\x99\x82", "\xD0\xBD\xD0\xBE"};
// Content written inside raw text elements, including end-tag look-alikes that must not close
// them.
constexpr std::string_view kRawTexts[] = {"var s = \"</p><div>\";", "<!-- x", "p{}", "a</scriptx>b",
                                          "</SCRIPT >", ""};

// A cursor over the fuzzer's bytes; every choice markup makes takes the next byte.
class Choices {
 public:
  Choices(const std::uint8_t* data, std::size_t size) : p_(data), n_(size) {}
  bool done() const { return n_ == 0; }
  std::uint8_t next() {
    // Past the end, every choice reads 0, so pick returns the first entry; markup stops on done()
    // anyway.
    if (n_ == 0) return 0;
    --n_;
    return *p_++;
  }
  template <class T, std::size_t N>
  const T& pick(const T (&from)[N]) {
    // Modulo skews toward early entries when N does not divide 256: kValues has 24 entries, 256 %
    // 24 = 16, so its first 16 get 11 byte values each and the others 10.
    return from[next() % N];
  }

 private:
  const std::uint8_t* p_;
  std::size_t n_;
};

// These tags get their content and end tag written at once, spelled as picked, and never enter
// `open`.
bool is_raw_text(std::string_view tag) {
  return tag == "script" || tag == "SCRIPT" || tag == "style" || tag == "iframe";
}

// The low three bits of each op byte choose the step: 0 and 1 write a start tag, 2 and 3 an end
// tag, 4 to 7 text, so half the steps are text. The higher bits choose variants.
std::string markup(Choices& c) {
  std::string html;
  std::vector<std::string_view> open;
  while (!c.done()) {
    const std::uint8_t op = c.next();
    switch (op % 8) {
      case 0:
      case 1: {
        const std::string_view tag = c.pick(kTags);
        html += '<';
        html += tag;
        // Zero to three attributes.
        for (int k = c.next() % 4; k > 0; --k) {
          const std::uint8_t how = c.next();
          // Bit 0 picks a newline or space before the name; bits 1 and 2 pick no value,
          // double-quoted, single-quoted or unquoted.
          html += how & 1 ? "\n" : " ";
          html += c.pick(kAttributes);
          const std::string_view value = c.pick(kValues);
          switch ((how >> 1) % 4) {
            case 0: break;
            case 1: html += "=\""; html += value; html += '"'; break;
            case 2: html += "='"; html += value; html += '\''; break;
            case 3: html += '='; html += value; break;
          }
        }
        // A self-closing slash when the top three bits are set (op 0xE0 and above); the element is
        // still pushed onto `open`.
        if ((op & 0xE0) == 0xE0) html += '/';
        html += '>';
        // Closing raw text at once keeps `open` limited to elements whose end tags the end-tag
        // step writes.
        if (is_raw_text(tag)) {
          html += c.pick(kRawTexts);
          html += "</";
          html += tag;
          html += '>';
        } else {
          open.push_back(tag);
        }
        break;
      }
      case 2:
      case 3:
        // With nothing open, the op byte is used up and nothing is written.
        if (open.empty()) break;
        // Mostly the innermost open element's end tag; else one out of turn, or none at all.
        if (!(op & 0x40)) {
          html += "</";
          // Bit 7 picks a random tag instead of the innermost. In all three cases the innermost
          // entry is popped, so `open` follows the generator's plan, not the parser's tree.
          html += op & 0x80 ? c.pick(kTags) : open.back();
          html += '>';
        }
        open.pop_back();
        break;
      default:
        // Text may itself hold stray "<", comments, CDATA or a doctype.
        html += c.pick(kTexts);
        break;
    }
  }
  // Elements still in `open` are left unclosed.
  return html;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Parsed once per process and dereferenced unchecked.
  static const url::Url base = *url::Url::parse("https://example.com/feeds/a/index.xml");
  Choices choices(data, size);
  const std::string html = markup(choices);
  const std::string by_parse = core::sanitize::clean_by_parse(html, base);
  // A reader that returns nothing has declined the input, which is allowed. Otherwise its output
  // must equal the full parse and be a fixed point of it.
  const auto check = [&](const char* what, const std::optional<std::string>& fast) {
    if (!fast) return;
    if (*fast != by_parse) {
      std::fprintf(stderr, "%s differs\ninput:    %s\nshortcut: %s\nparse:    %s\n", what,
                   html.c_str(), fast->c_str(), by_parse.c_str());
      std::abort();
    }
    // Parsing the reader's output again must give the same bytes.
    if (const std::string again = core::sanitize::clean_by_parse(*fast, base); again != *fast) {
      std::fprintf(stderr, "%s output parses into another tree\ninput:  %s\nonce:   %s\ntwice:  %s\n",
                   what, html.c_str(), fast->c_str(), again.c_str());
      std::abort();
    }
  };
  const auto exact = core::sanitize::clean_well_formed(html, base);
  const auto repairing = core::sanitize::clean_without_parser(html, base);
  // Whatever the exact reader takes, the repairing one takes as well.
  if (exact && !repairing) {
    std::fprintf(stderr, "repairing reader refuses\ninput: %s\n", html.c_str());
    std::abort();
  }
  check("well-formed reader", exact);
  check("repairing reader", repairing);
  // Cleaning with an excerpt cleans as `clean` does, and the excerpt gathered meanwhile is
  // the one a parser reads from the output.
  const std::string cleaned = core::sanitize::clean(html, base);
  // A five code point limit cuts short most texts; 280 often keeps them whole.
  for (std::size_t max : {std::size_t{5}, std::size_t{280}}) {
    const core::sanitize::Cleaned both = core::sanitize::clean_with_excerpt(html, base, max);
    const auto by_parse_excerpt = core::sanitize::excerpt_by_parse(cleaned, max);
    // The expected excerpt comes from the cleaned output, not from the raw markup.
    if (both.html != cleaned || both.excerpt != by_parse_excerpt) {
      std::fprintf(stderr, "cleaning with an excerpt differs\ninput:   %s\nexcerpt: %s\nparse:   %s\n",
                   html.c_str(), both.excerpt.value_or("(none)").c_str(), by_parse_excerpt.value_or("(none)").c_str());
      std::abort();
    }
  }
  return 0;
}
