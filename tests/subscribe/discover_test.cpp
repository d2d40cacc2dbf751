/*
 * Checks feed discovery on typed addresses and fetched pages. parse_input turns what a user types
 * into an absolute address or refuses it. feed_links collects the feeds a page announces, resolved
 * against the page's address. candidates puts those announced feeds first and then adds the usual
 * feed paths at the site root. Each test compares hrefs, so an expectation is written as the exact
 * serialized address the parser yields.
 */
#include "core/discover.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Throws on an address that does not parse, so a mistyped base address fails the test loudly
// instead of feeding an empty value to the code under test.
url::Url U(const std::string& s) {
  auto u = url::Url::parse(s);
  if (!u) throw std::runtime_error("bad test address " + s);
  return *u;
}

// Serializes each address so whole lists can be compared with readable string literals, order
// included.
std::vector<std::string> hrefs(const std::vector<url::Url>& list) {
  std::vector<std::string> out;
  for (const auto& u : list) out.push_back(u.href());
  return out;
}

TEST(ParseInput, TypedAddresses) {
  struct Case {
    std::string typed;
    std::optional<std::string> address;
  };
  // Scheme-less input gains https, surrounding white space of any kind is trimmed, and the host is
  // lowercased while the path keeps its case. Only http and https are accepted, and input whose
  // first segment reads as a scheme is refused rather than retried with https.
  const std::vector<Case> cases = {
      {"https://example.com/feed", "https://example.com/feed"},
      {"  Example.COM/Blog/Feed \t\n", "https://example.com/Blog/Feed"},
      {"\xE2\x80\x83" "example.com\xC2\xA0", "https://example.com/"},  // Unicode spaces
      {"HTTP://Example.com", "http://example.com/"},
      {"//example.com/rss", "https://example.com/rss"},
      {"example.com:8080/feed", std::nullopt},  // scheme "example.com"
      {"localhost:8080", std::nullopt},
      {"ftp://example.com/feed", std::nullopt},
      {"mailto:someone@example.com", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"https://", std::nullopt},       // has a scheme; fails for another reason
      {"http://exa mple.com", std::nullopt},
      {"exa mple.com", std::nullopt},  // the https attempt fails too
      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = discover::parse_input(c.typed);
    if (c.address) {
      ASSERT_TRUE(got) << c.typed;
      EXPECT_EQ(got->href(), *c.address) << c.typed;
    } else {
      EXPECT_FALSE(got) << c.typed << " gave " << got->href();
    }
  }
}

// The announced links count only when rel holds the exact alternate token in any case, and type is
// one of the feed types, trimmed and case-folded, with no parameters. Duplicates stay, an href
// that does not resolve is dropped, links in the body count, and template content does not.
TEST(FeedLinks, AnnouncedFeedsInDocumentOrder) {
  const std::string page = R"(<!doctype html><html><head>
    <link rel="stylesheet" type="text/css" href="/style.css">
    <link rel="alternate" type="application/rss+xml" href="/feed.xml">
    <link rel="ALTERNATE home" type=" Application/RSS+XML " href="posts.rss">
    <link rel="alternate" type="application/atom+xml; charset=utf-8" href="/ignored-params.xml">
    <link rel="alternates" type="application/atom+xml" href="/ignored-token.xml">
    <link rel="alternate" href="/ignored-no-type.xml">
    <link rel="alternate" type="application/json" href="https://other.example/feed.json">
    <link rel="alternate" type="application/feed+json" href="http://[bad/">
    <link rel="alternate" type="application/rss+xml" href="/feed.xml">
    <link rel="alternate	stylesheet" type="text/html" href="/ignored-type.html">
    </head><body>
    <link rel="alternate" type="application/atom+xml" href="../atom.xml">
    <template><link rel="alternate" type="application/atom+xml" href="/inert.xml"></template>
    </body></html>)";
  // The base ends in a slash, so posts.rss resolves inside /blog/post/ and ../atom.xml resolves to
  // /blog/atom.xml.
  EXPECT_EQ(hrefs(discover::feed_links(page, U("https://example.com/blog/post/"))),
            (std::vector<std::string>{"https://example.com/feed.xml", "https://example.com/blog/post/posts.rss",
                                      "https://other.example/feed.json", "https://example.com/feed.xml",
                                      "https://example.com/blog/atom.xml"}));
}

// A page nested deeper than the parser handles in reasonable time is read up to that point.
TEST(FeedLinks, DeeplyNestedPageKeepsItsHeadLinks) {
  std::string page = R"(<html><head><link rel="alternate" type="application/rss+xml" href="/feed.xml"></head><body>)";
  // Two hundred thousand unclosed divs push the buried link past the depth the parser reads, so
  // only the head link is expected.
  for (int i = 0; i < 200000; ++i) page += "<div>";
  page += R"(<link rel="alternate" type="application/rss+xml" href="/buried.xml">)";
  EXPECT_EQ(hrefs(discover::feed_links(page, U("https://example.com/"))),
            (std::vector<std::string>{"https://example.com/feed.xml"}));
}

TEST(FeedLinks, NothingAnnounced) {
  // An empty page and a page without links both give no feeds, not an error.
  EXPECT_TRUE(discover::feed_links("", U("https://example.com/")).empty());
  EXPECT_TRUE(discover::feed_links("<p>just text", U("https://example.com/")).empty());
}

TEST(Candidates, AnnouncedFeedsThenTheUsualPathsAtTheSiteRoot) {
  const std::string page =
      "<link rel=alternate type=application/rss+xml href=/feed>"
      "<link rel=alternate type=application/rss+xml href=/feed>"
      "<link rel=alternate type=application/atom+xml href=/atom.xml>";
  // The duplicate announced /feed is kept. The usual paths hang off the root and drop the page's
  // path, query and fragment.
  EXPECT_EQ(hrefs(discover::candidates(page, U("https://example.com/a/b/page.html?q=1#top"))),
            (std::vector<std::string>{
                "https://example.com/feed", "https://example.com/feed", "https://example.com/atom.xml",
                "https://example.com/rss", "https://example.com/feed.xml", "https://example.com/rss.xml",
                "https://example.com/index.xml", "https://example.com/feed.json"}));
}

TEST(Candidates, ReadsTheBodyAsUtf8WithInvalidBytesReplaced) {
  // A Latin-1 byte before the link must not hide it.
  const std::string page = "<title>Caf\xE9</title><link rel=alternate type=application/rss+xml href=/caf\xE9.xml>";
  auto list = discover::candidates(page, U("http://example.com/"));
  ASSERT_EQ(list.size(), 8u);
  // The lone 0xE9 byte is invalid UTF-8 and becomes U+FFFD, which the URL parser percent-encodes
  // as its three UTF-8 bytes, so the link is still found.
  EXPECT_EQ(list[0].href(), "http://example.com/caf%EF%BF%BD.xml");
  // The usual root paths follow the announced link.
  EXPECT_EQ(list[1].href(), "http://example.com/feed");
}

}  // namespace
