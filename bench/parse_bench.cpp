// Feed parsing throughput and memory over a corpus shaped like real feeds: every document
// kind (RSS with escaped HTML or CDATA, Atom type="html" and type="xhtml", RSS 1.0, JSON
// Feed) in sizes from 2 KB to 10 MB, articles written the ways publishing systems write
// them. Prints MB/s per kind and style, the worst tenth of documents, the peak of heap in
// use during a 10 MB parse (every malloc of the process is counted, libxml2's and gumbo's
// included) against the document's size, and how much HTML needs the full HTML5 parse.
// Then the same XML documents with one slip each (an HTML named reference, an unescaped
// <br>, a stray end tag, a bare '<'), as hand-edited feeds carry them: their rate, and
// whether every entry is still read.
//
// `parse_bench --dump FILE [ADDRESS]` prints what the parser reads from one document as
// JSON, for bench/parse_differential.py.
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cctype>
#include <cstdint>
#include <iterator>
#include <string_view>
#include <string>
#include <vector>

#include <fstream>
#include <iostream>
#include <sstream>

#include <libxml/parser.h>
#include <nlohmann/json.hpp>
#include <memory>

#include "core/parse.h"
#include "core/parse/formats.h"
#include "core/sanitize.h"

// --- Counting allocator: the process's malloc family, forwarded to glibc. ---

extern "C" {
// glibc's own allocator entry points; the replacements below forward to these names so that they
// never call themselves.
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);
}

namespace {

// Bytes held by counted blocks, by malloc_usable_size, and the highest total reached since g_peak
// was last stored. Relaxed order is enough because main reads the totals only after the parse that
// moves them has returned on the same thread.
std::atomic<std::size_t> g_in_use{0};
std::atomic<std::size_t> g_peak{0};
// Counting stops once the memory figures are taken, so that the throughput is that of the
// allocator the program runs with.
std::atomic<bool> g_counting{true};

// fetch_add returns the total before the add, so the block's size is added once more to get the
// new total. The loop raises g_peak only while that total is above it; each failed
// compare_exchange_weak reloads peak, for instance after another thread raised it.
void count_in(void* p) {
  if (!p || !g_counting.load(std::memory_order_relaxed)) return;
  std::size_t now = g_in_use.fetch_add(malloc_usable_size(p), std::memory_order_relaxed) + malloc_usable_size(p);
  std::size_t peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}
// Blocks freed after counting stops are not subtracted, so g_in_use only has meaning while
// g_counting is true.
void count_out(void* p) {
  if (p && g_counting.load(std::memory_order_relaxed)) g_in_use.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
}

}  // namespace

extern "C" {
// Every allocation in the process goes through these, the C++ runtime's and the libraries'
// included, so the count covers all the work a parse does.
void* malloc(std::size_t n) {
  void* p = __libc_malloc(n);
  count_in(p);
  return p;
}
void* calloc(std::size_t a, std::size_t b) {
  void* p = __libc_calloc(a, b);
  count_in(p);
  return p;
}
// The old block is counted out before the call, while malloc_usable_size can still read it. If
// realloc fails with n above zero, the old block is still live and is counted back in; with n zero
// and a null result nothing is counted.
void* realloc(void* old, std::size_t n) {
  count_out(old);
  void* p = __libc_realloc(old, n);
  count_in(p ? p : (n == 0 ? nullptr : old));
  return p;
}
void free(void* p) {
  count_out(p);
  __libc_free(p);
}
void* memalign(std::size_t align, std::size_t n) {
  void* p = __libc_memalign(align, n);
  count_in(p);
  return p;
}
// Forwarded to memalign, so each aligned block is counted exactly once.
void* aligned_alloc(std::size_t align, std::size_t n) { return memalign(align, n); }
// On failure this returns ENOMEM and leaves *out untouched.
int posix_memalign(void** out, std::size_t align, std::size_t n) {
  void* p = memalign(align, n);
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}
}

// --- A corpus shaped like real feeds. ---
//
// Each feed comes from one kind of publishing system and writes its articles its way: block
// editors with comments and srcset, hand-written pages with upper-case tags and unclosed
// paragraphs, newsletters with picture wrappers and emoji, static sites with code, tables and
// footnotes, news sites in other scripts with embedded posts and their scripts. Each document
// kind embeds that HTML as feeds do: escaped or in CDATA in RSS, Atom type="html" and
// type="xhtml", JSON Feed.

namespace {

// A xorshift generator, so a given seed builds the same corpus on every run. The state must not be
// zero, because shifts and xors keep zero at zero; the +1 makes seed 0 start from 1.
struct Rng {
  std::uint64_t s;
  explicit Rng(std::uint64_t seed) : s(seed * 0x9E3779B97F4A7C15ull + 1) {}
  std::uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  // Reduces a 64-bit draw modulo n, so n must be above zero.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
  bool one_in(std::size_t n) { return below(n) == 0; }
  template <class T, std::size_t N>
  const T& pick(const T (&from)[N]) {
    return from[below(N)];
  }
};

// Appends every part; builds the documents without operator+ chains.
template <class... Parts>
void cat(std::string& out, const Parts&... parts) {
  (out += ... += parts);
}

enum class Style { BlockEditor, HandWritten, Newsletter, StaticSite, News };
constexpr Style kStyles[] = {Style::BlockEditor, Style::HandWritten, Style::Newsletter, Style::StaticSite,
                             Style::News};

// The words for every style except News. The accented ones put multibyte UTF-8 into all the text.
constexpr const char* kLatin[] = {
    "the",    "reader", "feed",    "morning", "garden", "river",  "quiet",   "station", "harbour", "letters",
    "winter", "lantern", "orchard", "market", "a",      "of",     "and",     "with",    "under",   "across",
    "little", "bridge", "window",  "évidemment", "naïve", "straße", "über", "café", "to", "in", "is", "that"};
// News takes two words in three from this table (see words): several scripts, emoji (one with a
// skin-tone modifier), punctuation and symbols.
constexpr const char* kOther[] = {
    "новости", "город",  "сегодня", "東京",   "ニュース", "記事",   "北京",    "新闻",   "报道",
    "الأخبار", "اليوم",  "Αθήνα",   "είδηση", "서울",     "뉴스",   "🙂",      "🎉",     "👍🏽",
    "the",     "of",     "—",       "«",      "»",        "2024",   "€",       "№",      "日本語"};
// Named references as editors and hand-written pages use them, across the whole set.
constexpr const char* kNamed[] = {
    "&nbsp;",  "&mdash;", "&ndash;", "&hellip;", "&rsquo;", "&lsquo;", "&ldquo;",  "&rdquo;", "&eacute;",
    "&ouml;",  "&uuml;",  "&szlig;", "&copy;",   "&reg;",   "&trade;", "&rarr;",   "&larr;",  "&frac12;",
    "&times;", "&deg;",   "&plusmn;", "&micro;", "&sect;",  "&euro;",  "&pound;",  "&yen;",   "&alpha;",
    "&pi;",    "&Omega;", "&hearts;", "&laquo;", "&raquo;", "&bull;",  "&middot;", "&amp;",   "&quot;",
    "&apos;",  "&check;", "&star;",  "&nbsp;",   "&mdash;", "&rsquo;", "&hellip;", "&shy;",   "&zwnj;"};
// Decimal and hexadecimal forms, with and without a leading zero, and one code point outside the
// Basic Multilingual Plane.
constexpr const char* kNumeric[] = {"&#8217;", "&#8220;", "&#8221;", "&#8211;", "&#8212;", "&#x2019;",
                                    "&#39;",   "&#039;",  "&#160;",  "&#x201C;", "&#8230;", "&#x1F600;"};

// Builds n words separated by single spaces, and after each word a one-in-nine chance of a
// character reference attached to it. For example, n=3 might give "river&rsquo; of café".
// Block-editor text takes numeric references only, as XHTML does.
std::string words(Rng& r, std::size_t n, Style s, bool xhtml) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ' ';
    out += s == Style::News && r.below(3) != 0 ? r.pick(kOther) : r.pick(kLatin);
    if (r.one_in(9)) {
      // XHTML content holds numeric references only: its document declares no HTML names.
      out += xhtml || s == Style::BlockEditor ? r.pick(kNumeric) : r.pick(kNamed);
    }
  }
  return out;
}

// Tag names as the style writes them: hand-written pages in upper and mixed case.
std::string tag(Rng& r, Style s, const char* name) {
  // For hand-written pages, two tags in three are changed: half of those fully upper-cased
  // ("STRONG"), half with only the first letter raised ("Strong"). Opening and closing tags are
  // drawn separately, so an element may open as "EM" and close as "em".
  std::string t = name;
  if (s == Style::HandWritten && !r.one_in(3)) {
    const bool all = r.one_in(2);
    for (std::size_t i = 0; i < t.size(); ++i)
      if (all || i == 0) t[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(t[i])));
  }
  return t;
}

// An attribute as the style quotes it: hand-written pages leave simple values bare or use
// single quotes.
std::string attr(Rng& r, Style s, bool xhtml, const char* name, const std::string& value) {
  std::string a = " ";
  a += name;
  a += '=';
  // A value is simple when it is non-empty and has none of the characters that would end or break
  // an unquoted value: "320" is simple, "margin:0 0 1em" is not.
  const bool simple = value.find_first_of(" \"'=<>`") == std::string::npos && !value.empty();
  if (!xhtml && s == Style::HandWritten && simple && r.one_in(2)) return a + value;
  // XHTML always gets double quotes. Outside XHTML, hand-written and newsletter attributes take
  // single quotes one time in three.
  const char q = !xhtml && (s == Style::HandWritten || s == Style::Newsletter) && r.one_in(3) ? '\'' : '"';
  cat(a, std::string(1, q), value, std::string(1, q));
  return a;
}

std::string paragraph(Rng& r, Style s, bool xhtml, std::size_t n) {
  // Half of hand-written paragraphs are left without an end tag, but never in XHTML, which must
  // stay well-formed.
  const bool open_only = !xhtml && s == Style::HandWritten && r.one_in(2);
  std::string p = "<" + tag(r, s, "p");
  if (s == Style::Newsletter && r.one_in(4)) p += attr(r, s, xhtml, "style", "margin:0 0 1em; font-size:16px");
  if (s == Style::StaticSite && r.one_in(6)) p += attr(r, s, xhtml, "class", "lead");
  p += '>';
  p += words(r, 8 + r.below(20), s, xhtml);
  const std::string id = std::to_string(n);
  // Six cases for an inline addition; case 5 adds nothing, so one paragraph in six has none.
  switch (r.below(6)) {
    case 0:
      // The href carries "&amp;" already escaped, as it would appear in HTML source.
      cat(p, " <", tag(r, s, "a"), attr(r, s, xhtml, "href", "/posts/" + id + "/more?utm_source=feed&amp;utm_medium=rss"),
          s == Style::News ? attr(r, s, xhtml, "target", "_blank") : "", ">", words(r, 3, s, xhtml), "</",
          tag(r, s, "a"), ">");
      break;
    case 1: cat(p, " <", tag(r, s, "strong"), ">", words(r, 3, s, xhtml), "</", tag(r, s, "strong"), ">"); break;
    case 2: cat(p, " <", tag(r, s, "em"), ">", words(r, 4, s, xhtml), "</", tag(r, s, "em"), ">"); break;
    case 3:
      // In the hand-written style this is a line break, self-closed in XHTML; other styles get
      // inline code instead.
      if (s == Style::HandWritten) cat(p, xhtml ? "<br/>" : "<BR>", words(r, 5, s, xhtml));
      else cat(p, " <code>", words(r, 2, s, xhtml), "</code>");
      break;
    case 4:
      // The popup link with its onclick handler appears only in hand-written HTML outside XHTML.
      if (s == Style::HandWritten && !xhtml && r.one_in(2))
        cat(p, " <a href=\"#\" onclick=\"window.open('/popup/", id, "');return false\">", words(r, 2, s, xhtml), "</a>");
      else cat(p, " <span", attr(r, s, xhtml, "class", "highlight"), ">", words(r, 3, s, xhtml), "</span>");
      break;
    default: break;
  }
  cat(p, " ", words(r, 6 + r.below(14), s, xhtml), ".");
  if (!open_only) cat(p, "</", tag(r, s, "p"), ">");
  p += '\n';
  return p;
}

std::string image(Rng& r, Style s, bool xhtml, std::size_t n) {
  const std::string id = std::to_string(n);
  // Void elements close with " />" in XHTML and in the block-editor style, and with a bare ">"
  // elsewhere.
  const std::string end = xhtml ? " />" : s == Style::BlockEditor ? " />" : ">";
  switch (s) {
    case Style::BlockEditor: {
      // The block-editor comment markers wrap the figure only outside XHTML.
      std::string h = xhtml ? "" : "<!-- wp:image {\"id\":" + id + ",\"sizeSlug\":\"large\"} -->\n";
      cat(h, "<figure class=\"wp-block-image size-large\"><img loading=\"lazy\" decoding=\"async\" width=\"1024\" "
             "height=\"683\" src=\"https://bench.example/wp-content/uploads/2024/06/photo-", id,
          "-1024x683.jpg\" alt=\"", words(r, 3, s, xhtml), "\" class=\"wp-image-", id,
          "\" srcset=\"https://bench.example/wp-content/uploads/2024/06/photo-", id,
          "-1024x683.jpg 1024w, https://bench.example/wp-content/uploads/2024/06/photo-", id,
          "-300x200.jpg 300w\" sizes=\"(max-width: 1024px) 100vw, 1024px\"", end,
          "<figcaption class=\"wp-element-caption\">", words(r, 6, s, xhtml), "</figcaption></figure>\n");
      if (!xhtml) h += "<!-- /wp:image -->\n";
      return h;
    }
    case Style::HandWritten:
      return "<" + tag(r, s, "img") + attr(r, s, xhtml, "src", "images/" + id + ".jpg") +
             attr(r, s, xhtml, "width", "320") + attr(r, s, xhtml, "height", "240") +
             attr(r, s, xhtml, "border", "0") + attr(r, s, xhtml, "alt", "photo " + id) + end + "\n";
    case Style::Newsletter:
      return "<div class=\"captioned-image-container\"><figure><a class=\"image-link\" target=\"_blank\" "
             "href=\"https://cdn.bench.example/i/" + id + ".png\"><div class=\"image2-inset\"><picture><source "
             "type=\"image/webp\" srcset=\"https://cdn.bench.example/w_424/" + id + ".webp 424w, "
             "https://cdn.bench.example/w_848/" + id + ".webp 848w\" sizes=\"100vw\"" + (xhtml ? "/>" : ">") +
             "<img src=\"https://cdn.bench.example/i/" + id + ".png\" width=\"1456\" height=\"816\" "
             "data-attrs=\"{&quot;src&quot;:&quot;https://cdn.bench.example/i/" + id + ".png&quot;}\" "
             "class=\"sizing-normal\" alt=\"\" loading=\"lazy\"" + end +
             "</picture></div></a><figcaption class=\"image-caption\">" + words(r, 5, s, xhtml) +
             "</figcaption></figure></div>\n";
    case Style::StaticSite:
      return "<p><img src=\"/img/" + id + ".svg\" alt=\"diagram\" loading=\"lazy\" width=\"600\" height=\"400\"" +
             end + "</p>\n";
    case Style::News:
      return "<figure><img src=\"//static.bench.example/photos/" + id + ".jpg\" style=\"max-width:100%\" alt=\"" +
             words(r, 3, s, xhtml) + "\"" + end + "<figcaption>" + words(r, 6, s, xhtml) + " &copy; Agency</figcaption></figure>\n";
  }
  // Reached only for a value outside the five styles, which then gets an empty string.
  return {};
}

std::string list(Rng& r, Style s, bool xhtml) {
  const bool ordered = r.one_in(3);
  // Hand-written lists outside XHTML leave every li open. The ul or ol end tag is always written.
  const bool unclosed = !xhtml && s == Style::HandWritten;
  std::string h = "<" + tag(r, s, ordered ? "ol" : "ul") + ">";
  // Two to six items, each of four to eleven words.
  for (std::size_t i = 0, n = 2 + r.below(5); i < n; ++i) {
    cat(h, "<", tag(r, s, "li"), ">", words(r, 4 + r.below(8), s, xhtml));
    if (!unclosed) cat(h, "</", tag(r, s, "li"), ">");
  }
  cat(h, "</", tag(r, s, ordered ? "ol" : "ul"), ">\n");
  return h;
}

std::string table(Rng& r, Style s, bool xhtml) {
  std::string h = s == Style::BlockEditor ? "<figure class=\"wp-block-table\"><table>" : "<table>";
  h += "<thead><tr><th>Name</th><th>Value</th><th>Note</th></tr></thead><tbody>";
  // Two to seven rows; the middle cell holds a number from 0 to 999.
  for (std::size_t i = 0, n = 2 + r.below(6); i < n; ++i)
    cat(h, "<tr><td>", words(r, 2, s, xhtml), "</td><td>", std::to_string(r.below(1000)), "</td><td>",
        words(r, 3, s, xhtml), "</td></tr>");
  h += "</tbody></table>";
  if (s == Style::BlockEditor) h += "</figure>";
  h += '\n';
  return h;
}

// The static site gets a syntax-highlighted block with inline colours and escaped "<" and "&&";
// every other caller gets a plain pre block. article calls this only for the static-site and
// block-editor styles.
std::string code(Rng& r, Style s) {
  if (s == Style::StaticSite)
    return "<div class=\"highlight\"><pre tabindex=\"0\" style=\"color:#f8f8f2;background-color:#272822\"><code "
           "class=\"language-cpp\" data-lang=\"cpp\"><span style=\"display:flex;\"><span><span "
           "style=\"color:#66d9ef\">if</span> (a <span style=\"color:#f92672\">&lt;</span> b "
           "<span style=\"color:#f92672\">&amp;&amp;</span> c) {\n</span></span><span style=\"display:flex;\"><span>"
           "  <span style=\"color:#a6e22e\">run</span>(" + std::to_string(r.below(100)) + ");\n}</span></span></code></pre></div>\n";
  return "<pre class=\"wp-block-code\"><code>for (int i = 0; i &lt; n; ++i) {\n  total += v[i];\n}</code></pre>\n";
}

std::string embed(Rng& r, Style s, bool xhtml) {
  // XHTML bodies get a plain iframe with an explicit end tag. The social post, with its "&mdash;"
  // and script, appears only in news bodies outside XHTML, and only half the time.
  if (xhtml) return "<p><iframe width=\"560\" height=\"315\" src=\"https://video.example/embed/x\"></iframe></p>\n";
  if (s == Style::News && r.one_in(2))
    return "<blockquote class=\"social-post\"><p lang=\"en\" dir=\"ltr\">" + words(r, 12, s, xhtml) +
           " <a href=\"https://t.example/x\">pic.example/x</a></p>&mdash; Someone (@someone) <a "
           "href=\"https://social.example/someone/status/1\">June 1, 2024</a></blockquote> <script async "
           "src=\"https://platform.social.example/widgets.js\" charset=\"utf-8\"></script>\n";
  return "<figure class=\"wp-block-embed is-type-video\"><div class=\"wp-block-embed__wrapper\">\n<iframe "
         "title=\"Video\" width=\"640\" height=\"360\" src=\"https://video.example/embed/" +
         std::to_string(r.below(1000)) + "?feature=oembed\" frameborder=\"0\" allow=\"autoplay; encrypted-media\" "
         "allowfullscreen></iframe>\n</div></figure>\n";
}

// Always written as HTML (a void <hr>, non-XHTML words), so article adds it only outside XHTML.
std::string footnotes(Rng& r, Style s) {
  return "<div class=\"footnotes\" role=\"doc-endnotes\">\n<hr>\n<ol>\n<li id=\"fn:1\">\n<p>" + words(r, 10, s, false) +
         "&#160;<a href=\"#fnref:1\" class=\"footnote-backref\" role=\"doc-backlink\">&#x21a9;&#xfe0e;</a></p>\n"
         "</li>\n</ol>\n</div>\n";
}

// One article body in the style; `xhtml` for bodies that must be well-formed XML.
std::string article(Rng& r, Style s, bool xhtml, std::size_t n) {
  std::string h;
  if (s == Style::Newsletter) h += "<div class=\"body markup\" dir=\"auto\">";
  // Three to eight paragraphs for news, three to fourteen for the other styles.
  const std::size_t paragraphs = 3 + r.below(s == Style::News ? 6 : 12);
  for (std::size_t p = 0; p < paragraphs; ++p) {
    if (s == Style::BlockEditor && !xhtml) h += "<!-- wp:paragraph -->\n";
    // From the second paragraph on, one in five is preceded by an h2; static-site headings get an
    // id such as section-2.
    if (p > 0 && r.one_in(5)) {
      cat(h, "<", tag(r, s, "h2"), s == Style::StaticSite ? attr(r, s, xhtml, "id", "section-" + std::to_string(p)) : "",
          ">", words(r, 4, s, xhtml), "</", tag(r, s, "h2"), ">\n");
    }
    h += paragraph(r, s, xhtml, n);
    if (s == Style::BlockEditor && !xhtml) h += "<!-- /wp:paragraph -->\n";
    // One of fourteen outcomes after each paragraph, and half of them add nothing. Some are gated
    // further: a table comes from case 5 only one time in three, so it appears about once in 42
    // paragraphs.
    switch (r.below(14)) {
      // The image number n*100+p keeps numbers distinct within an article while p stays below 100;
      // here p is below 14.
      case 0: case 1: h += image(r, s, xhtml, n * 100 + p); break;
      case 2: h += list(r, s, xhtml); break;
      case 3: cat(h, "<blockquote><p>", words(r, 20, s, xhtml), "</p></blockquote>\n"); break;
      case 4: if (s == Style::StaticSite || s == Style::BlockEditor) h += code(r, s); break;
      case 5: if (r.one_in(3)) h += table(r, s, xhtml); break;
      case 6: if (r.one_in(2)) h += embed(r, s, xhtml); break;
      case 7: if (s == Style::Newsletter || s == Style::HandWritten) h += xhtml ? "<hr/>\n" : "<hr>\n"; break;
      default: break;
    }
  }
  // Footnotes, the tracking script and the block editor's closing line are all HTML-only, so none
  // of them appears in XHTML bodies.
  if (s == Style::StaticSite && r.one_in(3) && !xhtml) h += footnotes(r, s);
  if (s == Style::HandWritten && !xhtml && r.one_in(8)) h += "<script type=\"text/javascript\">var _q = _q || []; _q.push(['track']);</script>\n";
  // Closes the newsletter wrapper div opened at the start.
  if (s == Style::Newsletter) h += "</div>";
  if (s == Style::BlockEditor && !xhtml)
    cat(h, "<p>The post <a href=\"https://bench.example/", std::to_string(n), "/\">", words(r, 5, s, xhtml),
        "</a> appeared first on <a href=\"https://bench.example\">Bench Blog</a>.</p>\n");
  return h;
}

std::string summary(Rng& r, Style s) {
  // Block-editor summaries end with a bracketed numeric ellipsis. Other styles wrap half of their
  // summaries in <p>.
  if (s == Style::BlockEditor) return words(r, 40, s, false) + " [&#8230;]";
  if (r.one_in(2)) return "<p>" + words(r, 30, s, false) + "</p>";
  return words(r, 30, s, false);
}

// Escapes &, < and > for element text. Quotes are left as they are, since every caller here places
// the result between tags. The reserve allows for about a quarter of growth.
std::string xml_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size() * 5 / 4);
  for (char c : s) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
  return out;
}

// Escapes the characters of a JSON string value that occur in this corpus's text; '/' is written
// as "\/", which JSON allows.
std::string json_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 32);
  for (char c : s) {
    if (c == '"') out += "\\\"";
    else if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '/') out += "\\/";
    else out += c;
  }
  return out;
}

// Derives a valid date from n, with the day at most 28. For example, n=30 gives "Tue, 03 Jun 2024
// 06:30:00 +0200".
std::string date_rfc822(std::size_t n) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "Tue, %02zu Jun 2024 %02zu:%02zu:00 +0200", 1 + n % 28, n % 24, n % 60);
  return buf;
}
std::string date_rfc3339(std::size_t n) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "2024-06-%02zuT%02zu:%02zu:00+02:00", 1 + n % 28, n % 24, n % 60);
  return buf;
}

enum class Kind { RssEscaped, RssCdata, AtomHtml, AtomXhtml, Rdf, Json };
constexpr Kind kKinds[] = {Kind::RssEscaped, Kind::RssCdata, Kind::AtomHtml, Kind::AtomXhtml, Kind::Rdf, Kind::Json};
const char* name_of(Kind k) {
  switch (k) {
    case Kind::RssEscaped: return "RSS escaped";
    case Kind::RssCdata: return "RSS CDATA";
    case Kind::AtomHtml: return "Atom html";
    case Kind::AtomXhtml: return "Atom xhtml";
    case Kind::Rdf: return "RSS 1.0";
    case Kind::Json: return "JSON Feed";
  }
  return "";
}

// A feed of about `target` bytes. Small feeds carry summaries only, like many sites do.
std::string make_feed(Kind k, Style s, std::size_t target, std::uint64_t seed) {
  Rng r(seed);
  std::string d;
  d.reserve(target + 65536);
  // Chosen once, before any item, so a document is either all full articles or all summaries.
  // Above 4,000 bytes it is always full; the 2 KB feeds are full half the time.
  const bool full = target > 4000 || r.one_in(2);
  switch (k) {
    case Kind::RssEscaped:
    case Kind::RssCdata:
      d = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rss version=\"2.0\" xmlns:content=\"http://purl.org/rss/1.0/modules/content/\" "
          "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:atom=\"http://www.w3.org/2005/Atom\">\n<channel>\n"
          "<title>Bench Blog</title><link>https://bench.example/</link>"
          "<atom:link href=\"https://bench.example/feed.xml\" rel=\"self\" type=\"application/rss+xml\"/>"
          "<description>Notes &amp; news</description><language>en</language>\n";
      break;
    case Kind::AtomHtml:
    case Kind::AtomXhtml:
      d = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<feed xmlns=\"http://www.w3.org/2005/Atom\" xml:lang=\"en\">\n"
          "<title type=\"html\">Bench &amp;amp; Blog</title><link href=\"https://bench.example/\"/><link rel=\"self\" href=\"/atom.xml\"/>"
          "<id>urn:bench</id><updated>2024-06-01T00:00:00Z</updated><author><name>Bench</name></author>\n";
      break;
    case Kind::Rdf:
      d = "<?xml version=\"1.0\"?>\n<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\" xmlns=\"http://purl.org/rss/1.0/\" "
          "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:content=\"http://purl.org/rss/1.0/modules/content/\">\n"
          "<channel rdf:about=\"https://bench.example/\"><title>Bench Blog</title><link>https://bench.example/</link></channel>\n";
      break;
    case Kind::Json:
      d = "{\"version\":\"https://jsonfeed.org/version/1.1\",\"title\":\"Bench Blog\",\"home_page_url\":\"https://bench.example/\",\"items\":[\n";
      break;
  }
  // Items are appended until the size reaches target, so a document ends past target by up to one
  // item plus its closing tags; the reserve leaves 64 KiB of room for that.
  for (std::size_t n = 0; d.size() < target; ++n) {
    const std::string title = words(r, 6, s, false);
    const std::string sum = summary(r, s);
    // Bodies for Atom xhtml are built well-formed, because they go into the XML unescaped.
    const std::string body = full ? article(r, s, k == Kind::AtomXhtml, n) : std::string();
    const std::string id = std::to_string(n);
    const std::string link = "/posts/" + id;
    // Author names use the block-editor style, so they carry numeric references only and go into
    // the XML unescaped.
    const std::string author = words(r, 2, Style::BlockEditor, false);
    switch (k) {
      case Kind::RssEscaped:
        // Escaped RSS puts the full body, or else the summary, into description. The CDATA kind
        // below writes the raw HTML and adds content:encoded only for full articles.
        cat(d, "<item><title>", xml_escape(title), "</title><link>https://bench.example", link,
            "</link><guid isPermaLink=\"false\">post-", id, "</guid><pubDate>", date_rfc822(n),
            "</pubDate><dc:creator>", author, "</dc:creator><description>", xml_escape(full ? body : sum),
            "</description></item>\n");
        break;
      case Kind::RssCdata:
        cat(d, "<item><title><![CDATA[", title, "]]></title><link>https://bench.example", link,
            "</link><guid>https://bench.example", link, "</guid><pubDate>", date_rfc822(n),
            "</pubDate><dc:creator><![CDATA[", author, "]]></dc:creator><description><![CDATA[", sum, "]]></description>");
        if (full) cat(d, "<content:encoded><![CDATA[", body, "]]></content:encoded>");
        d += "</item>\n";
        break;
      case Kind::AtomHtml:
        // The link is relative, and the content carries xml:base for resolving the body's relative
        // URLs.
        cat(d, "<entry><id>urn:bench:", id, "</id><title type=\"html\">", xml_escape(title), "</title><link href=\"", link,
            "\"/><published>", date_rfc3339(n), "</published><updated>", date_rfc3339(n + 1),
            "</updated><author><name>", author, "</name></author><summary type=\"html\">", xml_escape(sum), "</summary>");
        if (full) cat(d, "<content type=\"html\" xml:base=\"https://bench.example/posts/\">", xml_escape(body), "</content>");
        d += "</entry>\n";
        break;
      case Kind::AtomXhtml:
        cat(d, "<entry><id>urn:bench:", id, "</id><title>", xml_escape(title), "</title><link href=\"", link,
            "\"/><updated>", date_rfc3339(n + 1), "</updated><summary>", xml_escape(words(r, 30, s, true)), "</summary>");
        if (full) cat(d, "<content type=\"xhtml\"><div xmlns=\"http://www.w3.org/1999/xhtml\">", body, "</div></content>");
        d += "</entry>\n";
        break;
      case Kind::Rdf:
        cat(d, "<item rdf:about=\"https://bench.example", link, "\"><title>", xml_escape(title),
            "</title><link>https://bench.example", link, "</link><dc:date>", date_rfc3339(n),
            "</dc:date><dc:creator>", author, "</dc:creator><description>", xml_escape(sum), "</description>");
        if (full) cat(d, "<content:encoded>", xml_escape(body), "</content:encoded>");
        d += "</item>\n";
        break;
      case Kind::Json:
        // A comma goes before every item except the first, keeping the JSON array valid.
        if (n) d += ",\n";
        cat(d, "{\"id\":\"", id, "\",\"url\":\"", link, "\",\"title\":\"", json_escape(title),
            "\",\"date_published\":\"", date_rfc3339(n), "\",\"authors\":[{\"name\":\"", author, "\"}],\"summary\":\"",
            json_escape(sum), "\"");
        if (full) cat(d, ",\"content_html\":\"", json_escape(body), "\"");
        d += "}";
        break;
    }
  }
  // Closes the document with the elements, or the JSON array and object, opened by the header.
  switch (k) {
    case Kind::RssEscaped: case Kind::RssCdata: d += "</channel>\n</rss>\n"; break;
    case Kind::AtomHtml: case Kind::AtomXhtml: d += "</feed>\n"; break;
    case Kind::Rdf: d += "</rdf:RDF>\n"; break;
    case Kind::Json: d += "]}\n"; break;
  }
  return d;
}

const char* name_of(Style s) {
  switch (s) {
    case Style::BlockEditor: return "block editor";
    case Style::HandWritten: return "hand-written";
    case Style::Newsletter: return "newsletter";
    case Style::StaticSite: return "static site";
    case Style::News: return "news";
  }
  return "";
}

// ru_maxrss is the high-water mark of the process, in kilobytes on Linux, so a difference of two
// readings shows only growth beyond the earlier peak.
long max_rss_kb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// seconds is left at zero by the corpus builder and filled in by main with the parse time per run.
struct Doc {
  Kind kind;
  Style style;
  std::string bytes;
  double seconds = 0;
};

// Every kind in every size from 2 KB to 10 MB, many more small feeds than large ones, the
// publishing styles taking turns.
std::vector<Doc> make_corpus() {
  struct Size {
    std::size_t bytes;
    int count;
  };
  // 5×6 + 3 + 2 + 2 + 1 + 1 gives 39 documents per kind, so 234 across the six kinds.
  constexpr Size kSizes[] = {{2'000, 5},    {5'000, 5},     {10'000, 5},    {20'000, 5},
                             {50'000, 5},   {100'000, 5},   {200'000, 3},   {500'000, 2},
                             {1'000'000, 2}, {2'000'000, 1}, {10'000'000, 1}};
  std::vector<Doc> docs;
  // Each document gets its own seed. Its style is kStyles[seed % 5], so seed 1 gives hand-written
  // and seed 2 newsletter, and the five styles rotate across all kinds and sizes.
  std::uint64_t seed = 1;
  for (Kind k : kKinds)
    for (const Size& size : kSizes)
      for (int i = 0; i < size.count; ++i, ++seed) {
        const Style s = kStyles[seed % std::size(kStyles)];
        docs.push_back({k, s, make_feed(k, s, size.bytes, seed)});
      }
  return docs;
}

}  // namespace

namespace {

// The CPU time of this thread: the figure is per core, and on a shared machine the wall
// clock also counts the time other processes held the core.
double cpu_seconds() {
  // Uses the thread's CPU clock, so time spent descheduled is not counted.
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Best of three rounds, each repeating the run for at least 50 ms of CPU.
template <class F>
double seconds_per_run(F&& run) {
  // A round repeats the run until at least 0.05 s of CPU has passed and yields the time per run;
  // the lowest of the three rounds is kept. For example, a 20 ms parse runs three times in a
  // round, giving 0.02 s.
  double best = 1e30;
  for (int round = 0; round < 3; ++round) {
    int runs = 0;
    const double start = cpu_seconds();
    double elapsed;
    do {
      run();
      ++runs;
      elapsed = cpu_seconds() - start;
    } while (elapsed < 0.05);
    best = std::min(best, elapsed / runs);
  }
  return best;
}

// Whether the sanitiser needs the full HTML5 parse for this fragment.
bool takes_full_parse(std::string_view html, const url::Url& base) {
  // Text with no '<' or '&' has no markup or references, so it is counted as not needing the full
  // parse.
  if (html.find_first_of("<&") == std::string_view::npos) return false;  // plain text
  // Any fragment that clean_without_parser rejects (returns false or empty for) is counted as
  // needing the full HTML5 parse.
  return !core::sanitize::clean_without_parser(html, base);
}

struct Tally {
  std::size_t bytes = 0;
  double seconds = 0;
  void add(const Doc& d) {
    bytes += d.bytes.size();
    seconds += d.seconds;
  }
  // Combined rate: total bytes over total seconds, not the mean of per-document rates. Zero when
  // no time has been recorded.
  double mb_per_s() const { return seconds > 0 ? bytes / 1e6 / seconds : 0; }
};

const char* verdict(bool ok) { return ok ? "ok" : "MISSED"; }

// The document with one slip put in at about a third of its length, inside the element
// text there; the slips take turns with the seed.
std::string slipped(const std::string& doc, std::uint64_t seed) {
  // The slip is chosen by seed % 5; seed 7, for example, gives "</p>".
  static constexpr std::string_view kSlips[] = {"&eacute;", "<br>", "</p>", " < ", "&nbsp;&rsquo;"};
  const std::string_view slip = kSlips[seed % std::size(kSlips)];
  // Inside the text of an element: after the first '>' at a third that a '<' follows later.
  std::size_t at = doc.find("<title>", doc.size() / 3);
  if (at == std::string::npos) at = doc.find("<title", doc.size() / 3);
  if (at == std::string::npos) return doc;
  // The slip goes right after that tag's '>', so it becomes the first text of the title.
  at = doc.find('>', at) + 1;
  std::string out = doc;
  out.insert(at, slip);
  return out;
}

int dump(const char* file, const char* address) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", file);
    return 2;
  }
  std::stringstream bytes;
  bytes << in.rdbuf();
  // The base address is dereferenced without a check, so the address given must parse as a URL.
  const url::Url base = *url::Url::parse(address ? address : "https://bench.example/feed.xml");
  // Instant{0,0} is passed as the time of the parse; "dated" below compares each entry's
  // published_at with that same value.
  auto feed = core::parse::parse(bytes.str(), base, core::Instant{0, 0});
  // ordered_json keeps keys in insertion order, so every entry prints its fields in the same
  // order.
  nlohmann::ordered_json out;
  if (!feed) {
    out["error"] = feed.error().message();
  } else {
    out["title"] = feed->title;
    out["entries"] = nlohmann::ordered_json::array();
    for (const core::NewItem& i : feed->items) {
      nlohmann::ordered_json e;
      e["guid"] = i.guid;
      e["title"] = i.title ? nlohmann::ordered_json(*i.title) : nullptr;
      e["link"] = i.url ? nlohmann::ordered_json(i.url->href()) : nullptr;
      e["content_html"] = i.content_html ? nlohmann::ordered_json(i.content_html->str()) : nullptr;
      e["dated"] = i.published_at != core::Instant{0, 0};
      out["entries"].push_back(std::move(e));
    }
  }
  // Compact output. The replace handler substitutes invalid UTF-8 instead of throwing partway
  // through the dump.
  std::cout << out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // --dump needs at least a file; the address is optional.
  if (argc >= 3 && std::string_view(argv[1]) == "--dump") return dump(argv[2], argc >= 4 ? argv[3] : nullptr);
  const url::Url base = *url::Url::parse("https://bench.example/feed.xml");
  // A fixed time for every parse, so runs are comparable.
  const core::Instant now{1'717'200'000, 0};
  // Goals: 95 MB/s over the corpus, 60 MB/s for its worst tenth, and a peak heap under four times
  // the document's size.
  constexpr double kGoalMbps = 95, kGoalWorstMbps = 60, kGoalHeap = 4;

  // Memory first, while the process is small: a 10 MB document of each kind, one parse each.
  std::printf("peak heap during one parse of a 10 MB document (document itself excluded); goal under %.0fx\n",
              kGoalHeap);
  std::printf("%-12s %-12s %8s %8s %10s %8s %12s\n", "kind", "style", "doc MB", "items", "peak MB", "x doc",
              "maxrss +MB");
  double worst_heap = 0;
  // One 10 MB document per kind, with style i % 5, so JSON Feed, the sixth kind, gets the block
  // editor. Seeds from 1000 keep these apart from the corpus, which uses seeds 1 to 234.
  for (std::size_t i = 0; i < std::size(kKinds); ++i) {
    const Kind k = kKinds[i];
    const Style s = kStyles[i % std::size(kStyles)];
    const std::string doc = make_feed(k, s, 10'000'000, 1000 + i);
    // Hands freed memory back first, so the RSS reading starts from as low as possible.
    malloc_trim(0);
    const long rss_before = max_rss_kb();
    // The peak is reset to the bytes already held, including the document, so the figure is only
    // what the parse adds on top.
    const std::size_t base_bytes = g_in_use.load();
    g_peak.store(base_bytes);
    std::size_t items = 0;
    {
      auto feed = core::parse::parse(doc, base, now);
      if (!feed) {
        std::printf("%s: %s\n", name_of(k), feed.error().message().c_str());
        return 1;
      }
      items = feed->items.size();
    }
    const double peak = static_cast<double>(g_peak.load() - base_bytes);
    worst_heap = std::max(worst_heap, peak / static_cast<double>(doc.size()));
    std::printf("%-12s %-12s %8.2f %8zu %10.2f %8.2f %12.2f\n", name_of(k), name_of(s), doc.size() / 1e6, items,
                peak / 1e6, peak / static_cast<double>(doc.size()), (max_rss_kb() - rss_before) / 1024.0);
  }

  // From here on allocations are no longer counted, so the throughput figures run at the plain
  // allocator's speed.
  g_counting = false;

  std::vector<Doc> corpus = make_corpus();
  std::size_t fragments = 0, full_fragments = 0, fragment_bytes = 0, full_bytes = 0, full_docs = 0;
  // For each document, its HTML fragments are first sorted by whether they need the full parse,
  // using read alone; then parse, which also sanitises, is timed.
  for (Doc& d : corpus) {
    bool any = false;
    auto read = core::parse::read(d.bytes, base);
    if (!read) {
      std::printf("%s: %s\n", name_of(d.kind), read.error().message().c_str());
      return 1;
    }
    for (const core::parse::Entry& e : read->entries)
      for (const auto* html : {&e.content, &e.summary}) {
        if (!*html) continue;
        ++fragments;
        fragment_bytes += (*html)->size();
        if (!takes_full_parse(**html, base)) continue;
        any = true;
        ++full_fragments;
        full_bytes += (*html)->size();
      }
    // A document counts once, however many of its fragments need the full parse.
    full_docs += any;
    d.seconds = seconds_per_run([&] {
      auto feed = core::parse::parse(d.bytes, base, now);
      // A corpus document that fails to parse aborts the run, so every timing is of a successful
      // parse.
      if (!feed) std::abort();
    });
  }

  std::printf("\nthroughput on one core, parse and sanitise, %zu documents of 2 KB to 10 MB\n", corpus.size());
  std::printf("%-12s %6s %10s %10s %12s\n", "kind", "docs", "MB", "MB/s", "slowest MB/s");
  Tally all;
  for (Kind k : kKinds) {
    Tally t;
    double slowest = 1e30;
    std::size_t n = 0;
    for (const Doc& d : corpus)
      if (d.kind == k) {
        t.add(d);
        ++n;
        // The slowest document of this kind, by its own rate.
        slowest = std::min(slowest, d.bytes.size() / 1e6 / d.seconds);
      }
    all.bytes += t.bytes;
    all.seconds += t.seconds;
    std::printf("%-12s %6zu %10.2f %10.1f %12.1f\n", name_of(k), n, t.bytes / 1e6, t.mb_per_s(), slowest);
  }
  std::printf("\n%-12s %6s %10s %10s\n", "style", "docs", "MB", "MB/s");
  for (Style s : kStyles) {
    Tally t;
    std::size_t n = 0;
    for (const Doc& d : corpus)
      if (d.style == s) {
        t.add(d);
        ++n;
      }
    std::printf("%-12s %6zu %10.2f %10.1f\n", name_of(s), n, t.bytes / 1e6, t.mb_per_s());
  }

  // The worst tenth: the documents with the lowest rate, taken together.
  std::vector<const Doc*> by_rate;
  for (const Doc& d : corpus) by_rate.push_back(&d);
  // Ascending by rate, so the slowest documents come first.
  std::sort(by_rate.begin(), by_rate.end(), [](const Doc* a, const Doc* b) {
    return a->bytes.size() / a->seconds < b->bytes.size() / b->seconds;
  });
  Tally worst;
  // A tenth of the corpus (23 of 234 documents), and at least one.
  const std::size_t tenth = std::max<std::size_t>(1, by_rate.size() / 10);
  for (std::size_t i = 0; i < tenth; ++i) worst.add(*by_rate[i]);

  std::printf("\n%-44s %12s %12s\n", "", "figure", "goal");
  std::printf("%-44s %10.1f   %8.0f  %s\n", "corpus MB/s", all.mb_per_s(), kGoalMbps, verdict(all.mb_per_s() >= kGoalMbps));
  std::printf("%-44s %10.1f   %8.0f  %s\n", "worst tenth of documents MB/s", worst.mb_per_s(), kGoalWorstMbps,
              verdict(worst.mb_per_s() >= kGoalWorstMbps));
  std::printf("%-44s %10.2f   %8.0f  %s\n", "peak heap x document, 10 MB documents", worst_heap, kGoalHeap,
              verdict(worst_heap < kGoalHeap));
  std::printf("%-44s %9.1f%%   %8s\n", "HTML fragments taking the full parse", 100.0 * full_fragments / fragments,
              "as few");
  std::printf("%-44s %9.1f%%\n", "  their share of the fragments' bytes", 100.0 * full_bytes / fragment_bytes);
  std::printf("%-44s %9.1f%%\n", "documents with a fragment taking it", 100.0 * full_docs / corpus.size());
  std::printf("(%zu fragments, %.1f MB of HTML)\n", fragments, fragment_bytes / 1e6);

  // Documents of the corpus that are not well-formed (HTML's named references in XHTML,
  // for one) are read through the mend: they are no longer read as libxml2 recovers them.
  std::size_t not_well_formed = 0;
  for (const Doc& d : corpus) {
    if (d.kind == Kind::Json) continue;
    // A fresh libxml2 context for each document, released by the unique_ptr. Errors and warnings
    // are silenced, and the document is only checked for well-formedness.
    std::unique_ptr<xmlParserCtxt, decltype(&xmlFreeParserCtxt)> ctxt(xmlNewParserCtxt(), xmlFreeParserCtxt);
    if (xmlDoc* x = xmlCtxtReadMemory(ctxt.get(), d.bytes.data(), static_cast<int>(d.bytes.size()), nullptr, nullptr,
                                      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING))
      xmlFreeDoc(x);
    // wellFormed is read from the context even when no document was returned.
    not_well_formed += !ctxt->wellFormed;
  }
  std::printf("%-44s %10zu\n", "corpus documents not well-formed", not_well_formed);

  // The XML documents again, each with one slip.
  Tally clean, slips;
  std::size_t docs = 0, whole = 0;
  for (const Doc& d : corpus) {
    if (d.kind == Kind::Json) continue;
    // The running count serves as the seed, so the five slips take turns over the 195 XML
    // documents in order.
    Doc s{d.kind, d.style, slipped(d.bytes, docs), 0};
    auto want = core::parse::read(d.bytes, base);
    auto got = core::parse::read(s.bytes, base);
    // A document is whole when both versions are read and have the same number of entries; if
    // either read fails, it is not.
    if (want && got && want->entries.size() == got->entries.size()) ++whole;
    s.seconds = seconds_per_run([&] {
      auto feed = core::parse::parse(s.bytes, base, now);
      if (!feed) std::abort();
    });
    clean.add(d);
    slips.add(s);
    ++docs;
  }
  std::printf("\n%zu XML documents with one slip each\n", docs);
  std::printf("%-44s %10.1f\n", "well-formed MB/s", clean.mb_per_s());
  // The goal column says "half": a slipped document should parse at no less than half the
  // well-formed rate.
  std::printf("%-44s %10.1f   %8s\n", "with one slip MB/s", slips.mb_per_s(), "half");
  std::printf("%-44s %10zu   %8zu  %s\n", "documents that keep every entry", whole, docs, verdict(whole == docs));
  return 0;
}
