// Documents that are not well-formed, as real feeds often are: the slip stays where it is,
// and every other entry reads exactly as if it were not there.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/parse.h"

namespace {

namespace parse = core::parse;

// This instant is passed as the fallback date to every parse call in this file.
const core::Instant kFallback{1'700'000'000, 0};

const url::Url& base() {
  static const url::Url b = *url::Url::parse("https://example.com/blog/feed.xml");
  return b;
}

// One entry as a reader sees it, in one line.
std::string shown(const core::NewItem& i) {
  // A missing title, url or summary prints as "none", so an absent field reads differently from an
  // empty one.
  return "title=" + i.title.value_or("none") + " url=" + (i.url ? i.url->href() : "none") +
         " summary=" + i.summary.value_or("none") + " date=" + core::format_rfc3339(i.published_at);
}

// A feed of one entry with the slip and one well-formed entry after it, in each XML format.
struct Format {
  const char* name;
  // The builder puts channel right after the feed title. It puts title and body into the first
  // entry's title and description or content, and fixes the second entry's text.
  std::string (*doc)(const std::string& channel, const std::string& title, const std::string& body);
};

const Format kFormats[] = {
    {"RSS 2.0",
     [](const std::string& channel, const std::string& title, const std::string& body) {
       // In RSS 2.0 the channel slip lands inside <channel> ahead of both items.
       return "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>Feed</title>" + channel +
              "<item><title>" + title + "</title><link>https://example.com/1</link><description>" + body +
              "</description><pubDate>Mon, 01 Jan 2024 10:00:00 GMT</pubDate></item>"
              "<item><title>Fish &amp; Chips</title><link>https://example.com/a?x=1&amp;y=2</link>"
              "<description>Rock &amp;amp; roll</description><pubDate>Tue, 02 Jan 2024 10:00:00 GMT</pubDate></item>"
              "</channel></rss>";
     }},
    {"RSS 1.0",
     [](const std::string& channel, const std::string& title, const std::string& body) {
       // In RSS 1.0 items sit beside <channel>, not inside it. A channel slip therefore touches
       // only the channel element, which is closed before the first item.
       return "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\" xmlns=\"http://purl.org/rss/1.0/\" "
              "xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><channel rdf:about=\"https://example.com/\">"
              "<title>Feed</title>" +
              channel + "</channel><item rdf:about=\"https://example.com/1\"><title>" + title +
              "</title><link>https://example.com/1</link><description>" + body +
              "</description><dc:date>2024-01-01T10:00:00Z</dc:date></item>"
              "<item rdf:about=\"https://example.com/2\"><title>Fish &amp; Chips</title>"
              "<link>https://example.com/a?x=1&amp;y=2</link><description>Rock &amp;amp; roll</description>"
              "<dc:date>2024-01-02T10:00:00Z</dc:date></item></rdf:RDF>";
     }},
    {"Atom",
     [](const std::string& channel, const std::string& title, const std::string& body) {
       // The Atom entries carry only html content and no summary. The summary shown for them is
       // the content's text, which matches what the other formats' descriptions give.
       return "<feed xmlns=\"http://www.w3.org/2005/Atom\"><title>Feed</title>" + channel +
              "<entry><id>1</id><title>" + title + "</title><link href=\"https://example.com/1\"/>"
              "<content type=\"html\">" + body + "</content><updated>2024-01-01T10:00:00Z</updated></entry>"
              "<entry><id>2</id><title>Fish &amp; Chips</title><link href=\"https://example.com/a?x=1&amp;y=2\"/>"
              "<content type=\"html\">Rock &amp;amp; roll</content><updated>2024-01-02T10:00:00Z</updated></entry>"
              "</feed>";
     }},
};

// Every slip runs through every format, 8 slips by 3 formats making 24 parses. Each one checks
// both the slipped entry and the untouched entry after it.
TEST(ParseSlips, OneSlipDamagesNothingElse) {
  struct Slip {
    const char* what;
    std::string channel, title, body;
    // The expected line leaves out the date, which the loop appends.
    std::string want;  // the slipped entry as shown
  };
  const std::string dated = " url=https://example.com/1";
  // The summary is plain text, so tags vanish: "&lt;b&gt;three&lt;/b&gt;" shows as "three".
  // "&bogus;" stays as literal text and "&#0;" becomes U+FFFD. A '<' followed by a space, a digit
  // or "b" in a title stays text.
  const Slip slips[] = {
      {"an HTML named character in a title", "", "Caf&eacute; &amp; more", "plain",
       "title=Caf\u00e9 & more" + dated + " summary=plain"},
      {"an HTML named character in a description", "", "t", "one&nbsp;two &lt;b&gt;three&lt;/b&gt;",
       "title=t" + dated + " summary=one two three"},
      {"a stray end tag", "", "t", "<p>one</p></p> two", "title=t" + dated + " summary=one two"},
      {"an HTML named character in the channel", "<description>It&rsquo;s</description><subtitle>It&rsquo;s</subtitle>",
       "t", "plain", "title=t" + dated + " summary=plain"},
      {"an unescaped br", "", "t", "one<br>two", "title=t" + dated + " summary=one two"},
      {"a bare < in a title", "", "1 < 2 <3 a<b", "plain", "title=1 < 2 <3 a<b" + dated + " summary=plain"},
      {"an unknown reference and a bad character reference", "", "&bogus; &#0;", "x",
       "title=&bogus; \ufffd" + dated + " summary=x"},
      {"an unquoted attribute and one without value", "", "t", "<a href=/x title>link</a> <img src=i.png>",
       "title=t" + dated + " summary=link"},
  };
  // In the well-formed entry the link's "&amp;" decodes once to "&". The doubly escaped
  // description yields "Rock & roll" in the summary.
  const std::string well_formed = "title=Fish & Chips url=https://example.com/a?x=1&y=2 summary=Rock & roll";
  for (const Format& f : kFormats) {
    for (const Slip& s : slips) {
      // The trace names both the format and the slip, so any failure shows which of the 24 cases
      // broke.
      SCOPED_TRACE(std::string(f.name) + ": " + s.what);
      auto feed = parse::parse(f.doc(s.channel, s.title, s.body), base(), kFallback);
      // error() is read only when the result holds no feed, which is the case in which the
      // streamed message is built.
      ASSERT_TRUE(feed.has_value()) << feed.error().message();
      EXPECT_EQ(feed->title, "Feed");
      ASSERT_EQ(feed->items.size(), 2u);
      EXPECT_EQ(shown(feed->items[0]), s.want + " date=2024-01-01T10:00:00Z");
      EXPECT_EQ(shown(feed->items[1]), well_formed + " date=2024-01-02T10:00:00Z");
    }
  }
}

TEST(ParseSlips, MarkupInsideTextStaysThere) {
  // Raw markup in a description is the description's content: links keep their '&', an
  // unclosed element ends with the element that holds it, nothing leaks to the next item.
  auto feed = parse::parse(R"(<rss><channel><title>Raw</title>
<item><title>One</title><description><p>See <a href="/q?a=1&amp;b=2">this</a><br>and <img src="i.png"></p>
<ul><li>first<li>second</ul></description><guid>1</guid></item>
<item><title>Two</title><guid>2</guid><description>after</description></item>
</channel></rss>)",
                           base(), kFallback);
  ASSERT_TRUE(feed.has_value()) << feed.error().message();
  ASSERT_EQ(feed->items.size(), 2u);
  ASSERT_TRUE(feed->items[0].content_html.has_value());
  // The relative href "/q?..." resolves from the host root, while "i.png" resolves against the
  // feed's directory. The '&' in the attribute is written back as "&amp;". The unclosed <li>
  // elements are closed before the next one and before </ul>, and the newline between <p> and <ul>
  // is kept.
  EXPECT_EQ(feed->items[0].content_html->str(),
            "<p>See <a href=\"https://example.com/q?a=1&amp;b=2\">this</a><br>and <img "
            "src=\"https://example.com/blog/i.png\"></p>\n<ul><li>first</li><li>second</li></ul>");
  // The guid after the description is still read, so the raw markup ended where </description>
  // did.
  EXPECT_EQ(feed->items[0].guid, "1");
  EXPECT_EQ(feed->items[1].title, "Two");
  EXPECT_EQ(feed->items[1].summary, "after");
}

TEST(ParseSlips, DocumentsOfNothingButSlips) {
  // Unclosed items, each with every slip at once: all of them read, in linear time.
  std::string doc = "<rss><channel><title>Slips &eacute;</title>";
  // Each item is left unclosed, and each new <item> still starts a new entry, giving exactly 3000.
  const int kItems = 3000;
  for (int i = 0; i < kItems; ++i)
    doc += "<item><title>a<b " + std::to_string(i) + "</title><description>x<br>y&eacute;</p><div><p>z";
  auto feed = parse::parse(doc, base(), kFallback);
  ASSERT_TRUE(feed.has_value()) << feed.error().message();
  EXPECT_EQ(feed->title, "Slips \u00e9");
  ASSERT_EQ(feed->items.size(), static_cast<std::size_t>(kItems));
  // The last item's title keeps "a<b " as text, because the following space stops it from being
  // read as a tag.
  EXPECT_EQ(feed->items[kItems - 1].title, "a<b " + std::to_string(kItems - 1));
  // <br> and the block elements become single spaces, &eacute; decodes, and the stray </p> leaves
  // nothing behind.
  EXPECT_EQ(feed->items[kItems - 1].summary, "x y\u00e9 z");

  // Nesting without end, and markup that never closes: the usual limits and texts.
  const std::string deep = "<rss><channel><title>Deep</title>" + [] {
    std::string s;
    // This builds 20000 levels of unclosed <div><p>, each with an unknown reference and a bare
    // '<'. The parse must still succeed and keep the channel title.
    for (int i = 0; i < 20000; ++i) s += "<div><p>&bogus; < ";
    return s;
  }();
  auto deep_feed = parse::parse(deep, base(), kFallback);
  ASSERT_TRUE(deep_feed.has_value()) << deep_feed.error().message();
  EXPECT_EQ(deep_feed->title, "Deep");
  // These inputs contain no element the reader can recover, so each fails with the XML reader's
  // error prefix. Each initializer string is copied into junk.
  for (const std::string junk : {"<<<&&& </x> <!-- <? <![CDATA[", "</rss> & <", "text < and > & more"}) {
    auto bad = parse::parse(junk, base(), kFallback);
    ASSERT_FALSE(bad.has_value()) << junk;
    EXPECT_TRUE(bad.error().message().starts_with("invalid feed: XML: ")) << bad.error().message();
  }
}

TEST(ParseSlips, XmlBaseInScopeResolvesArticleHtml) {
  struct Case {
    const char* what;
    std::string doc;
    std::vector<std::string> content;
  };
  const Case cases[] = {
      {"Atom: the entry's base, the content's own, and the feed's for the summary",
       R"(<feed xmlns="http://www.w3.org/2005/Atom" xml:base="https://cdn.example/site/">)"
       R"(<entry xml:base="posts/"><id>1</id><content type="html">&lt;img src="a.png"&gt;</content></entry>)"
       R"(<entry><id>2</id><content type="xhtml" xml:base="/x/"><div xmlns="http://www.w3.org/1999/xhtml"><a href="b">b</a></div></content></entry>)"
       R"(<entry><id>3</id><summary type="html">&lt;a href="c"&gt;c&lt;/a&gt;</summary></entry></feed>)",
       {R"(<img src="https://cdn.example/site/posts/a.png">)", R"(<a href="https://cdn.example/x/b">b</a>)",
        R"(<a href="https://cdn.example/site/c">c</a>)"}},
      {"RSS: a base on the channel and on a description; none falls back to the address",
       R"(<rss><channel xml:base="https://cdn.example/c/"><item><guid>1</guid><description>&lt;img src="a.png"&gt;</description></item>)"
       R"(<item><guid>2</guid><description xml:base="d/">&lt;img src="a.png"&gt;</description></item></channel>)"
       R"(<item><guid>3</guid><description>&lt;img src="a.png"&gt;</description></item></rss>)",
       {R"(<img src="https://cdn.example/c/a.png">)", R"(<img src="https://cdn.example/c/d/a.png">)",
        R"(<img src="https://example.com/blog/a.png">)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto feed = parse::parse(c.doc, base(), kFallback);
    ASSERT_TRUE(feed.has_value()) << feed.error().message();
    std::vector<std::string> got;
    // Items without content record "none", so the list lines up with the expected one entry for
    // entry.
    for (const core::NewItem& i : feed->items) got.push_back(i.content_html ? i.content_html->str() : "none");
    EXPECT_EQ(got, c.content);
  }
}

}  // namespace
