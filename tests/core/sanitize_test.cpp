#include "core/sanitize.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/char_refs.h"
#include "core/feed.h"
#include "core/gumbo_arena.h"
#include "support/html_check.h"

namespace {

const url::Url& base() {
  static const url::Url b = *url::Url::parse("https://blog.example/posts/2024/entry.html");
  return b;
}

std::string clean(std::string_view html) { return core::sanitize::clean(html, base()); }

struct Case {
  std::string_view in;
  std::string_view out;
};

TEST(Sanitize, KeepsHarmlessMarkupExactly) {
  const Case cases[] = {
      {"<p>Hello <b>world</b> &amp; &lt;friends&gt;</p>",
       "<p>Hello <b>world</b> &amp; &lt;friends&gt;</p>"},
      {"<h2 title=\"T\" lang=\"en\">Head</h2><ul><li>one<li>two</ul>",
       "<h2 title=\"T\" lang=\"en\">Head</h2><ul><li>one</li><li>two</li></ul>"},
      {"<figure><img src=\"https://img.example/a.png\" alt=\"A\" width=\"10\" height=\"5\">"
       "<figcaption>cap</figcaption></figure>",
       "<figure><img src=\"https://img.example/a.png\" alt=\"A\" width=\"10\" height=\"5\">"
       "<figcaption>cap</figcaption></figure>"},
      {"<table><tr><th colspan=2>h<tr><td>a<td rowspan=\"3\">b</table>",
       "<table><tbody><tr><th colspan=\"2\">h</th></tr><tr><td>a</td><td rowspan=\"3\">b</td>"
       "</tr></tbody></table>"},
      {"line<br/>break<hr><wbr>", "line<br>break<hr><wbr>"},
      {"<blockquote cite=\"https://src.example/q\"><p>q</p></blockquote><q>s</q>",
       "<blockquote cite=\"https://src.example/q\"><p>q</p></blockquote><q>s</q>"},
      {"<p><del datetime=\"2024-01-01\">old</del><ins>new</ins> <time datetime=\"2024\">"
       "then</time> <abbr title=\"HyperText\">HT</abbr></p>",
       "<p><del datetime=\"2024-01-01\">old</del><ins>new</ins> <time datetime=\"2024\">"
       "then</time> <abbr title=\"HyperText\">HT</abbr></p>"},
      // Attribute values are re-quoted and escaped.
      {"<img alt='a\"b<c>&amp;'>", "<img alt=\"a&quot;b&lt;c&gt;&amp;\">"},
      // The parser eats a line feed right after <pre>; the output keeps the second one.
      {"<pre>\n\nindented\n</pre>", "<pre>\n\nindented\n</pre>"},
      {"<pre>\nfirst</pre>", "<pre>first</pre>"},
      // Unknown and obsolete elements are unwrapped; raw-text elements become text.
      {"<x-card>kept <i>text</i></x-card><font color=red>f</font><center>c</center>",
       "kept <i>text</i>fc"},
      {"<xmp><b>x</b></xmp>", "&lt;b&gt;x&lt;/b&gt;"},
      {"<p class=\"c\" id=\"i\" style=\"color:red\" onclick=\"x()\" data-x=\"1\">t</p>",
       "<p>t</p>"},
      {"<!-- note --><p>x</p><!---->", "<p>x</p>"},
  };
  for (const Case& c : cases) EXPECT_EQ(clean(c.in), c.out) << c.in;
}

TEST(Sanitize, RepairsWhatAParserWouldRestructure) {
  // Each output is what the parser builds again from it, so nothing moves in the browser.
  const Case cases[] = {
      // Foster parenting puts a link inside a link; the inner one is unwrapped.
      {"<a href=\"https://x.example/1\"><table><a href=\"https://x.example/2\">q</a></table></a>",
       "<a href=\"https://x.example/1\">q<table></table></a>"},
      // An unwrapped element must not leave a heading inside a heading...
      {"<h1><x-y><h2>z</h2></x-y></h1>", "<h1>z</h1>"},
      // ... an item inside an item, or a block inside a paragraph.
      {"<li>a<listing><li>b</listing>", "<li>ab</li>"},
      {"<p>a<marquee><div>b</div></marquee></p>", "<p>ab</p>"},
      // Table sections hold only their parts: content of dropped parts does not leak.
      {"<table><tr><td>1</td></tr><input type=hidden><form></form> </table>",
       "<table><tbody><tr><td>1</td></tr> </tbody></table>"},
      // Characters that a second parse would change are written so that it does not:
      // CR as a reference; controls, noncharacters and broken UTF-8 as U+FFFD.
      {"x&#13;y&#1;z&#x81;&#xFDD0;&#x1FFFE;", "x&#13;y\uFFFDz\uFFFD\uFFFD\uFFFD"},
      {"jd&#1222222222222222222222222>*", "jd\uFFFD&gt;*"},
      {"a\xFF\xC0\x80" "b\xED\xA0\x80", "a\uFFFD\uFFFD\uFFFDb\uFFFD\uFFFD\uFFFD"},
  };
  for (const Case& c : cases) {
    const std::string once = clean(c.in);
    EXPECT_EQ(once, c.out) << c.in;
    EXPECT_EQ(clean(once), once) << c.in;
  }
}

TEST(Sanitize, ShowsWhatBrowsersShowAroundForeignContentAndForms) {
  const Case cases[] = {
      // A browser ends an unclosed svg or math at a start tag that cannot be in it.
      {"<svg><rect/><h2>Heading</h2><p>Body</p>", "<h2>Heading</h2><p>Body</p>"},
      {"<math><mi>x</mi><div>d</div></math>after", "<div>d</div>after"},
      {"<svg><font color=red>f</font></svg>", "f"},
      {"<p>a<svg><g><img src=\"/i.png\"></g></svg>", "<p>a<img src=\"https://blog.example/i.png\"></p>"},
      // Not at one that can, nor inside the parts of svg or math whose contents are HTML.
      {"<svg><font>f</font></svg>x", "x"},
      {"<p>a<svg><desc><p>in</p></desc></svg>b</p>", "<p>ab</p>"},
      {"<math><mtext><div>in</div></mtext></math>x", "x"},
      // A form is unwrapped and only its controls are dropped.
      {"<form><p>in form</p></form>", "<p>in form</p>"},
      {"<form>x</form>", "x"},
      {"<form action=\"/s\"><label>Name <input name=n></label><button>Go</button>"
       "<select><option>o</select><textarea>t</textarea></form>after",
       "Name after"},
  };
  for (const Case& c : cases) {
    const std::string once = clean(c.in);
    EXPECT_EQ(once, c.out) << c.in;
    EXPECT_EQ(clean(once), once) << c.in;
  }
}

TEST(Sanitize, ResolvesRelativeAddresses) {
  const Case cases[] = {
      {"<a href=\"../x?q=1#f\">a</a>", "<a href=\"https://blog.example/posts/x?q=1#f\">a</a>"},
      {"<a href=\"//cdn.example/y\">a</a>", "<a href=\"https://cdn.example/y\">a</a>"},
      {"<a href=\"#top\">a</a>", "<a href=\"https://blog.example/posts/2024/entry.html#top\">a</a>"},
      {"<a href=\"?page=2\">a</a>",
       "<a href=\"https://blog.example/posts/2024/entry.html?page=2\">a</a>"},
      {"<a href=\" HTTPS://Other.Example/P \">a</a>", "<a href=\"https://other.example/P\">a</a>"},
      {"<img src=\"/img/a b.png\">", "<img src=\"https://blog.example/img/a%20b.png\">"},
      {"<img src=\"pic.jpg?w=1&amp;h=2\">",
       "<img src=\"https://blog.example/posts/2024/pic.jpg?w=1&amp;h=2\">"},
      {"<q cite=\"/source\">s</q>", "<q cite=\"https://blog.example/source\">s</q>"},
      {"<a href=\"mailto:me@example.com\">m</a>", "<a href=\"mailto:me@example.com\">m</a>"},
      // Only links may be mailto; other schemes and unparseable addresses lose the attribute.
      {"<img src=\"mailto:me@example.com\" alt=\"x\">", "<img alt=\"x\">"},
      {"<a href=\"ftp://files.example/f\">f</a>", "<a>f</a>"},
      {"<a href=\"http://[bad\">b</a>", "<a>b</a>"},
  };
  for (const Case& c : cases) EXPECT_EQ(clean(c.in), c.out) << c.in;

  const auto http_base = *url::Url::parse("http://plain.example/feed.xml");
  EXPECT_EQ(core::sanitize::clean("<img src=\"i.png\">", http_base),
            "<img src=\"http://plain.example/i.png\">");
}

// Tags that must never reach the page, looked for in the text as written.
constexpr std::string_view kDeadTags[] = {
    "<script", "<style", "<iframe", "<frame", "<object", "<embed", "<applet", "<svg", "<math",
    "<form", "<input", "<button", "<select", "<textarea", "<option", "<template", "<noscript",
    "<base", "<meta", "<link", "<title", "<video", "<audio", "<source", "<!--", "<![cdata"};

TEST(Sanitize, CdataSectionsCannotAbortTheParser) {
  // The parser asserts (and aborts the process) on a CDATA section in foreign content inside
  // a table; it is read as a bogus comment instead, as it is anywhere else in HTML.
  const auto base = *url::Url::parse("https://blog.example/");
  EXPECT_EQ(core::sanitize::clean("<table><svg><title><![CDATA[x]]> <b>y</b>", base), "<table></table>");
  EXPECT_EQ(core::sanitize::excerpt_by_parse("<table><svg><g><title><![CDATA[x]]> ", 280), std::nullopt);
  EXPECT_EQ(core::sanitize::clean("<p><![CDATA[x]]>y</p>", base), "<p>y</p>");
  EXPECT_EQ(core::sanitize::clean("<p><![CDATA[a>b]]></p>", base), "<p>b]]&gt;</p>");
  // Inside a tag it is part of an attribute, and stays as written.
  EXPECT_EQ(core::sanitize::clean_by_parse("<a href=\"x<![CDATA[y\" title='<![CDATA['>a</a>", base),
            "<a href=\"https://blog.example/x%3C![CDATA[y\" title=\"&lt;![CDATA[\">a</a>");
}

TEST(Sanitize, LeavesNothingLiveInHostileMarkup) {
  const std::string_view hostile[] = {
      // Scripts and handlers.
      "<script>alert(1)</script>after",
      "<SCRIPT SRC=//evil.example/x.js></SCRIPT>",
      "<scr<script>ipt>alert(1)</script>",
      "<img src=x onerror=alert(1)>",
      "<img src=x/onerror=alert(1) alt=\"\"onerror=alert(1)>",
      "<body onload=alert(1)><p onmouseover=\"alert(1)\">x</p>",
      "<a href=\"https://ok.example/\" onclick=alert(1) ONFOCUS=alert(1)>x</a>",
      "<details open ontoggle=alert(1)><summary>s</summary></details>",
      "<video><source onerror=alert(1)></video><audio src=x onerror=alert(1)></audio>",
      // Links in every disguise.
      "<a href=\"javascript:alert(1)\">a</a>",
      "<a href=\"JaVaScRiPt:alert(1)\">a</a>",
      "<a href=\"java\tscript:alert(1)\">a</a>",
      "<a href=\"java\nscr\ript:alert(1)\">a</a>",
      "<a href=\"java&#x09;script:alert(1)\">a</a>",
      "<a href=\"java&#10;script:alert(1)\">a</a>",
      "<a href=\"jav&#x0D;ascript:alert(1)\">a</a>",
      "<a href=\"&#x6A;&#x61;&#x76;&#x61;&#x73;&#x63;&#x72;&#x69;&#x70;&#x74;:alert(1)\">a</a>",
      "<a href=\"&#0000106&#0000097&#0000118&#0000097script&colon;alert(1)\">a</a>",
      "<a href=\"  \t javascript:alert(1)\">a</a>",
      "<a href=\"&#1;&#31;javascript:alert(1)\">a</a>",
      "<a href=\"javascript://%0aalert(1)\">a</a>",
      "<a href=javascript&colon;alert&lpar;1&rpar;>a</a>",
      "<a href=\"vbscript:msgbox(1)\">a</a><a href=\"VBScript:x\">b</a>",
      "<a href=\"data:text/html,<script>alert(1)</script>\">a</a>",
      "<a href=\" DATA:text/html;base64,PHNjcmlwdD4=\">a</a>",
      "<img src=\"javascript:alert(1)\"><img src=\"data:image/svg+xml,<svg onload=alert(1)>\">",
      "<img src=\" jAvAsCrIpT:alert(1)\"><q cite=\"javascript:alert(1)\">q</q>",
      // Style in every place.
      "<style>@import 'https://evil.example/x.css';</style><p>x</p>",
      "<div style=\"background:url(javascript:alert(1))\">x</div>",
      "<p style=\"x:expression(alert(1))\" class=\"big\" id=\"top\">x</p>",
      "<link rel=stylesheet href=\"https://evil.example/x.css\">",
      // Foreign content, and the namespace confusions that turn it live elsewhere.
      "<svg><script>alert(1)</script></svg>",
      "<svg onload=alert(1)><a xlink:href=\"javascript:alert(1)\"><text>x</text></a></svg>",
      "<math href=\"javascript:alert(1)\"><maction xlink:href=\"javascript:alert(1)\">x"
      "</maction></math>",
      "<math><mtext><table><mglyph><style><img src=x onerror=alert(1)>",
      "<svg></p><style><a id=\"</style><img src=1 onerror=alert(1)>\">",
      "<math><mi><mglyph><svg><mtext><textarea><path id=\"</textarea><img onerror=alert(1) "
      "src=1>\">",
      "<form><math><mtext></form><form><mglyph><style></math><img src onerror=alert(1)>",
      "<svg><foreignObject><p onclick=alert(1)>x</p></foreignObject></svg>",
      "<noscript><p title=\"</noscript><img src=x onerror=alert(1)>\"></noscript>",
      "<template><script>alert(1)</script></template><p>x</p>",
      // Forms and embedded documents.
      "<form action=\"javascript:alert(1)\"><input type=submit formaction=javascript:alert(1)>"
      "<button onclick=alert(1)>b</button><select><option>o</select><textarea>t</textarea>"
      "</form>",
      "<isindex action=\"javascript:alert(1)\">",
      "<iframe src=\"javascript:alert(1)\"></iframe><iframe srcdoc=\"<script>alert(1)"
      "</script>\"></iframe>",
      "<frameset><frame src=\"https://evil.example/\"></frameset>",
      "<object data=\"javascript:alert(1)\"><param name=x value=y></object>",
      "<embed src=\"javascript:alert(1)\"><applet code=\"X.class\"></applet>",
      // Document-level elements.
      "<base href=\"javascript:alert(1)//\"><a href=\"x\">a</a>",
      "<meta http-equiv=\"refresh\" content=\"0;url=javascript:alert(1)\">",
      "<head><title>t</title></head>",
      // Comments, CDATA and their lookalikes.
      "<!--<script>alert(1)</script>-->",
      "<!--><script>alert(1)</script>-->",
      "<![CDATA[<script>alert(1)</script>]]>",
      "<!--[if IE]><script>alert(1)</script><![endif]-->",
      "<? xml <script>alert(1)</script> ?>",
      "<p>a<!--b--!>c<script>alert(1)</script></p>",
      // Attributes that only carry risk.
      "<img src=\"https://ok.example/a.png\" srcset=\"javascript:alert(1) 2x\" "
      "style=\"x\" usemap=\"#m\"><map name=m><area href=\"javascript:alert(1)\"></map>",
      "<a href=\"https://ok.example/\" target=\"_blank\" ping=\"https://evil.example/\" "
      "formaction=\"javascript:alert(1)\">x</a>",
  };
  for (std::string_view in : hostile) {
    const std::string out = clean(in);
    std::string lower = out;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (std::string_view tag : kDeadTags)
      EXPECT_EQ(lower.find(tag), std::string::npos) << in << "\n  gave " << out;
    EXPECT_EQ(html_check::forbidden_in(out), "") << in << "\n  gave " << out;
    EXPECT_EQ(clean(out), out) << in;
  }
}

TEST(Sanitize, PlainTextNeedsNoParserButReadsTheSame) {
  for (std::string_view in : {std::string_view("a\r\nb\rc > d \"q\" \xEF\xBB\xBF" "bom"),
                              std::string_view("ctl\x01\x7F\xC2\x85\xEF\xBF\xBE end")}) {
    EXPECT_EQ(clean(in), core::sanitize::clean_by_parse(in, base())) << in;
  }
  EXPECT_EQ(clean("a\r\nb\rc > d"), "a\nb\nc &gt; d");
}

TEST(Sanitize, WellFormedArticleMarkupNeedsNoParserButReadsTheSame) {
  // Each is read without the parser and must give exactly what the parse gives.
  const std::string_view typical[] = {
      "<p>Lorem <a href=\"/2024/05/other/?ref=feed&amp;x=1&y=2\" class=\"link\" rel=nofollow>"
      "ipsum</a> dolor, <em>sit</em> <strong>amet</strong>.</p>\n",
      "<figure class=\"wp-block-image\"><img src=\"../uploads/photo.jpg\" alt=\"A photo\" "
      "width=\"800\" height=\"600\" srcset=\"photo-2x.jpg 2x\" loading=lazy>"
      "<figcaption>Caption &amp; credit &copy; 2024</figcaption></figure>",
      "<ul><li>First <b>point</b></li><li>Second</li></ul><ol start=\"3\"><li>x</li></ol>"
      "<dl><dt>term</dt><dd>definition</dd></dl>",
      "<blockquote cite=\"https://src.example/q\"><p>quoted</p></blockquote><hr/>"
      "<h2 id=\"h\">Heading</h2><h3>Sub</h3>",
      "<pre><code>int main() {\n  return a &lt; b &amp;&amp; c;\n}</code></pre>",
      "<pre>\n\nkept line feed</pre><pre>\ndropped line feed</pre>",
      "<div style=\"margin:0\"><span lang=en dir='ltr'>Text</span><br><wbr><br/></div>",
      "<p>a<script>document.write(\"</p><div>\")</script>b<style>p{}</style>"
      "<iframe src=\"https://ads.example/\"></iframe>c</p>",
      "<article><header><h1>T</h1></header><section><p>s</p></section><aside>a</aside>"
      "<footer><address>me</address></footer></article><nav>n</nav><main>m</main>",
      "<p><del datetime=\"2024-01-01\">old</del><ins cite=\"/why\">new</ins> <time "
      "datetime=\"2024\">then</time> <abbr title=\"HyperText\">HT</abbr> <q cite=x>q</q> "
      "<sub>1</sub><sup>2</sup><small>s</small><mark>m</mark><kbd>k</kbd><samp>s</samp>"
      "<var>v</var><dfn>d</dfn><cite>c</cite><bdi>b</bdi><bdo dir=rtl>o</bdo><u>u</u><s>s</s>"
      "<data value=\"7\">seven</data><i>i</i></p>",
      "<details><summary>More</summary><p>hidden</p></details><hgroup><h1>a</h1></hgroup>",
      // Attributes the policy drops or rejects, and references in every position.
      "<a href=\"javascript:alert(1)\" onclick=\"x()\">a</a><img src=\"data:x\" alt='&quot;q&quot;'>"
      "<a href=\"mailto:me@example.com\" title=\"&#8220;Mail&#x201D;\">m</a>",
      "<p>&lt;tag&gt; &#169; &#x1F600; caf\xC3\xA9 &hellip; &mdash; &nbsp;&amp; A & B; <3 a < b</p>",
      "<p TITLE=\"Upper\">Mixed <EM>case</EM></P><P>unclosed at the end",
      "a\r\nb\rc<p title=\"x\r\ny\">d\r</p>",
      "<b><i><u>nested</u></i></b><b><b><b>thrice</b></b></b>",
  };
  for (std::string_view in : typical) {
    const std::optional<std::string> fast = core::sanitize::clean_well_formed(in, base());
    ASSERT_TRUE(fast.has_value()) << in;
    EXPECT_EQ(*fast, core::sanitize::clean_by_parse(in, base())) << in;
    EXPECT_EQ(clean(in), *fast) << in;
  }

  // Markup that the parser builds into another tree than it reads as, or reads in ways the
  // shortcut does not follow, is left to the parser.
  const std::string_view for_the_parser[] = {
      "<p>a<div>b</div></p>", "<p>a<p>b", "<li>a<li>b", "<dd>a<dt>b", "<h1>a<h2>b</h2></h1>",
      "<a href=x>a<a href=y>b</a></a>", "<b>a<i>b</b>c</i>", "<p>a</b>c</p>", "a</p>",
      "<b><b><b><b>x</b></b></b></b>", "<table><tr><td>x</td></tr></table>", "<p/>x",
      "<br></br>", "<x-card>x</x-card>", "<font>f</font>", "<!-- c --><p>x</p>",
      "<!DOCTYPE html><p>x</p>", "<script><!--</script>x", "<script>x</script >y",
      "<script>x", "<p title=a title=b>x</p>", "<q href=/x href dir=ltr>x</q>", "<p title=\"a\"class=b>x</p>",
      "<p>&ampx; &amp &unknown;</p>", "<a href=\"?a&copy\">x</a>", "<p>&#0;&#x80;&#13;</p>",
      "<p>\x01</p>", "<p>\xFF</p>", std::string_view("<p>a\0b</p>", 10), "\xEF\xBB\xBF<p>x</p>", "<pre>&#10;x</pre>",
      "<p =x>y</p>", "<span-x lang=en>y</span>", "<p a=>y</p>", "<img src=\"a\" / >",
  };
  for (std::string_view in : for_the_parser)
    EXPECT_EQ(core::sanitize::clean_well_formed(in, base()), std::nullopt) << in;
}

TEST(Sanitize, DisallowedLinkKeepsItsText) {
  EXPECT_EQ(clean("<a href=\"java&#x09;script:alert(1)\" title=\"t\">read <b>more</b></a>"),
            "<a title=\"t\">read <b>more</b></a>");
  EXPECT_EQ(clean("<script>alert(1)</script><p>ok</p>"), "<p>ok</p>");
  EXPECT_EQ(clean(""), "");
}

// Fills and frees blocks of the sizes the parser's arena takes with a word that reads as the
// parser's quirks mode, so that memory handed out uninitialised holds it.
void churn_heap() {
  constexpr std::size_t kWords = 64 * 1024 / sizeof(std::uint32_t);
  for (int round = 0; round < 8; ++round) {
    std::vector<std::unique_ptr<std::uint32_t[]>> blocks;
    for (int i = 0; i < 32; ++i) {
      auto& block = blocks.emplace_back(new std::uint32_t[kWords]);
      std::fill_n(block.get(), kWords, static_cast<std::uint32_t>(GUMBO_DOCTYPE_QUIRKS));
    }
  }
}

TEST(Sanitize, OutputDoesNotDependOnLeftoverHeap) {
  churn_heap();
  core::GumboArena arena;
  const GumboOptions options = arena.options();
  for (std::size_t n : {std::size_t{24}, std::size_t{4096}, std::size_t{40000}}) {
    const auto* p = static_cast<const unsigned char*>(options.allocator(options.userdata, n));
    EXPECT_TRUE(std::all_of(p, p + n, [](unsigned char b) { return b == 0; })) << n << " bytes";
  }
  // In quirks mode a table would not close the open paragraph.
  for (int i = 0; i < 4; ++i) {
    churn_heap();
    EXPECT_EQ(core::sanitize::clean_by_parse("<p>Intro<table><tr><td>x</td><td>ab</td></tr></table>", base()),
              "<p>Intro</p><table><tbody><tr><td>x</td><td>ab</td></tr></tbody></table>");
  }
}

TEST(Sanitize, SanitizedHtmlWrapsTheSameOutput) {
  const char* in = "<p onclick=x>Hi <a href=\"/a\">there</a></p>";
  EXPECT_EQ(core::SanitizedHtml::clean(in, base()).str(), clean(in));
}

}  // namespace

namespace {

// Deep nesting would take the parser minutes; such markup is read for its text alone, without
// what the cleaner drops with its contents, its white space collapsed.
TEST(SanitizeDepth, DeeplyNestedMarkupKeepsOnlyItsText) {
  const auto base = *url::Url::parse("https://example.com/feed");
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "<div><span>";
  const Case cases[] = {
      {"deep &amp; <script>if (a<b) x()</script>text", "deep &amp; text"},
      {"a<style>p { color: red }</style>b<!-- <p>c</p> -->d", "a bd"},
      {"one\n\n  two\t<b>three</b></span></div>\n", "one two three"},
      {"<svg><title>t</title><rect/><h2>Heading</h2><p>Body</p>", "Heading Body"},
      {"<math><mtext><p>in</p></mtext></math><p>out", "out"},
      {"<p>a</p><video><p>fallback</p></video><form><input value=v><p>in form</p></form>",
       "a in form"},
      {"<textarea>t</textarea><select><option>o<option>p</select><iframe><p>i</iframe>e", "e"},
      {"<xmp><b>x</b></xmp><title a='>'>t</title>", "&lt;b&gt;x&lt;/b&gt;"},
      {"<noscript><p>n</p></noscript><object><p>o</object>x", "x"},
  };
  for (const Case& c : cases) {
    const auto [html, excerpt] = core::SanitizedHtml::clean_with_excerpt(deep + std::string(c.in), base, 280);
    EXPECT_EQ(html.str(), c.out) << c.in;
    EXPECT_EQ(excerpt, core::sanitize::excerpt(c.out, 280)) << c.in;
  }

  // Ordinary nesting and long runs of self-closing siblings are parsed as usual.
  std::string list = "<ul>";
  for (int i = 0; i < 2000; ++i) list += "<li><p>item";
  list += "</ul>";
  const std::string kept = core::SanitizedHtml::clean(list, base).str();
  EXPECT_NE(kept.find("<li>"), std::string::npos);
}

}  // namespace

namespace {

const url::Url& feed_base() {
  static const url::Url b = *url::Url::parse("https://blog.example/posts/2024/entry.html");
  return b;
}

// Markup as feeds write it, which the parser repairs in simple ways: read without the parser
// into exactly what the parse gives, which parses back into itself.
TEST(SanitizeRepairing, FollowsTheParsersSimpleRepairs) {
  const Case cases[] = {
      {"<P>one<P>two", "<p>one</p><p>two</p>"},
      {"<ul><li>a<LI>b</ul>after", "<ul><li>a</li><li>b</li></ul>after"},
      {"<dl><dt>a<dd>b<dt>c</dl>", "<dl><dt>a</dt><dd>b</dd><dt>c</dt></dl>"},
      {"<p>a<div>b</div>c", "<p>a</p><div>b</div>c"},
      {"<p>a<span>b<ul><li>c</ul>", "<p>a<span>b</span></p><ul><li>c</li></ul>"},
      {"<li>a<div>b<li>c", "<li>a<div>b</div></li><li>c</li>"},
      {"<h1>a<h2>b</h2>c", "<h1>a</h1><h2>b</h2>c"},
      {"<h2>a</h3>b", "<h2>a</h2>b"},
      {"<div>a</span>b</li></div>c</div>", "<div>ab</div>c"},
      {"<li>a</ul>b", "<li>ab</li>"},
      {"<ul><li><div>x</li>y", "<ul><li><div>x</div></li>y</ul>"},
      {"<p>end <b>bold</p>", "<p>end <b>bold</b></p>"},
      {"<b><span>a</b>c", "<b><span>a</span></b>c"},
      {"<!-- wp:paragraph -->\n<p>x</p>\n<!-- /wp:paragraph -->",
       "\n<p>x</p>\n"},
      {"<x-card>kept <i>text</i></x-card><font color=red>f</font><center>c</center>",
       "kept <i>text</i>fc"},
      {"<x-a><span>t</x-b>u", "<span>t</span>u"},
      {"<picture><source srcset=\"a.webp 2x\"><IMG SRC=a.jpg width=300 height=200 loading=lazy>"
       "</picture>",
       "<img src=\"https://blog.example/posts/2024/a.jpg\" width=\"300\" height=\"200\">"},
      {"<p>a<video controls><source src=v.mp4>fallback <b>x</b></video>b</p>", "<p>ab</p>"},
      // The second p closes the first, and the video inside it with it.
      {"<p>a<video controls><source src=v.mp4><p>fallback</video>b", "<p>a</p><p>fallbackb</p>"},
      {"<p>&check; &notin; &Tab;&fjlig; &nbsp;x</p>", "<p>\u2713 \u2209 \tfj \u00A0x</p>"},
      {"<a href='?a=1&utm_source=x&not=2&copy;'>l</a>",
       "<a href=\"https://blog.example/posts/2024/entry.html?a=1&amp;utm_source=x&amp;not=2%C2%A9\">"
       "l</a>"},
      {"&unknown; &; a&b", "&amp;unknown; &amp;; a&amp;b"},
      {"<pre>\nx</pre><p>a<hr>b<br>c<wbr>", "<pre>x</pre><p>a</p><hr>b<br>c<wbr>"},
      // Tables: implied sections and rows, unclosed cells, white space between the parts.
      {"<p>a<table>\n <tr><th>h<td><b>x</table>b",
       "<p>a</p><table>\n <tbody><tr><th>h</th><td><b>x</b></td></tr></tbody></table>b"},
      {"<table><thead><tr><th>h</th></tr></thead><tbody><tr><td>1<tr><td>2</tbody>"
       "<tfoot><tr><td><p>f<ul><li>g</table>",
       "<table><thead><tr><th>h</th></tr></thead><tbody><tr><td>1</td></tr><tr><td>2</td></tr>"
       "</tbody><tfoot><tr><td><p>f</p><ul><li>g</li></ul></td></tr></tfoot></table>"},
      {"<table><tr><td>a<table><tr><td>in</table>b</td></table>",
       "<table><tbody><tr><td>a<table><tbody><tr><td>in</td></tr></tbody></table>b</td></tr>"
       "</tbody></table>"},
  };
  for (const Case& c : cases) {
    const std::optional<std::string> fast = core::sanitize::clean_without_parser(c.in, feed_base());
    ASSERT_TRUE(fast.has_value()) << c.in;
    EXPECT_EQ(*fast, c.out) << c.in;
    EXPECT_EQ(core::sanitize::clean_by_parse(c.in, feed_base()), c.out) << c.in;
    EXPECT_EQ(core::sanitize::clean_by_parse(*fast, feed_base()), *fast) << c.in;
  }
}

// Where the parser does more than close elements, the reader leaves the input to it.
TEST(SanitizeRepairing, LeavesTheHardCasesToTheParser) {
  const std::string_view hard[] = {
      "<p><b>x</p>y",               // b is reopened in front of y
      "<li><em>a<li>b",             // likewise inside the second item
      "<b>a<div>b</b>c",            // the adoption agency
      "<b>a<i>b</b>c</i>",          // likewise
      "<a href=x>a<a href=y>b",     // a link inside a link
      "<b><b><b><b>x",              // the fourth is forgotten
      "<table>x<tr><td>y</table>",  // text moved out in front of the table
      "<table><tr><td>x</tbody>y",  // likewise, after a section that is not open
      "<table><caption>c</caption></table>", "<table><td>a</th>b</table>",
      "<b><table><td>x</b>y</table>",  // an end tag for a formatting element outside
      "<p>a<svg><p>b</svg>",        // foreign content
      "<form><input></form>",       // forms
      "a</p>b",                     // inserts an empty p
      "<br></br>",                  // a second br
      "<!-->x", "<!--->x", "<!-- a -- b -->x", "<!-- x --!>y", "<!-- open",
      "<!DOCTYPE html>x", "<?php x ?>",
      "&copy 2024", "&notit;", "<a title=\"&amp\">x</a>",  // legacy names without ';'
      "<div/>x", "<textarea>x</textarea>", "<noscript><p>x</p></noscript>", "<listing>\nx",
      "<pre>&NewLine;x</pre>",  // the parser drops that line feed too
  };
  for (std::string_view in : hard)
    EXPECT_EQ(core::sanitize::clean_without_parser(in, feed_base()), std::nullopt) << in;
}

// Every named reference, in text and in an attribute value, reads as the parser reads it.
TEST(SanitizeRepairing, ReadsEveryNamedReferenceAsTheParser) {
  for (const core::html::NamedReference& r : core::html::kNamedReferences) {
    const std::string name(r.name);
    for (const std::string& in :
         {"x&" + name + " y", "<a title=\"&" + name + "\">x</a>", "<a title=\"&" + name + "x\">x</a>"}) {
      const auto fast = core::sanitize::clean_without_parser(in, feed_base());
      if (name.ends_with(';')) {
        ASSERT_TRUE(fast.has_value()) << in;
      }
      if (fast) {
        EXPECT_EQ(*fast, core::sanitize::clean_by_parse(in, feed_base())) << in;
      }
    }
  }
}

}  // namespace
