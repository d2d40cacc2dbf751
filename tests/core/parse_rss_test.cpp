// RSS 0.9x and 2.0 as the reader sees them: which element gives which field.
#include <gtest/gtest.h>

#include "parse_fixture.h"

namespace {

using parse_fixture::read;
using parse_fixture::rfc3339;

// One RSS 2.0 item uses the content, dc and atom namespaces at once, checking which element fills
// which field.
TEST(ParseRss, ItemFields) {
  auto doc = read(R"(<?xml version="1.0" encoding="UTF-8"?>
<rss version="2.0" xmlns:content="http://purl.org/rss/1.0/modules/content/"
     xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:atom="http://www.w3.org/2005/Atom">
<channel>
  <title> The Blog </title>
  <atom:link href="https://example.com/blog/feed.xml" rel="self" type="application/rss+xml"/>
  <link>https://example.com/blog/</link>
  <item>
    <title> First &amp; foremost </title>
    <link> posts/1 </link>
    <guid isPermaLink="false"> post-1 </guid>
    <description>&lt;p&gt;Short&lt;/p&gt;</description>
    <content:encoded><![CDATA[<p>Long <b>body</b></p>]]></content:encoded>
    <author>jo@example.com (Jo Bloggs)</author>
    <dc:creator>Someone Else</dc:creator>
    <pubDate>Tue, 10 Jun 2003 04:00:00 GMT</pubDate>
    <enclosure url="/media/1.mp3" length="1" type="audio/mpeg"/>
  </item>
</channel>
</rss>)");
  EXPECT_EQ(doc.title, " The Blog ");
  // Channel links keep document order, so the atom:link with rel "self" comes first. The plain
  // <link> carries no rel value at all, not "alternate".
  ASSERT_EQ(doc.links.size(), 2u);
  EXPECT_EQ(doc.links[0].rel, "self");
  EXPECT_EQ(doc.links[1].href, "https://example.com/blog/");
  EXPECT_FALSE(doc.links[1].rel.has_value());

  ASSERT_EQ(doc.entries.size(), 1u);
  const auto& e = doc.entries[0];
  // The guid's surrounding spaces are trimmed for the id, while the title keeps its padding.
  EXPECT_EQ(e.id, "post-1");
  EXPECT_EQ(e.title, " First & foremost ");  // not trimmed
  ASSERT_EQ(e.links.size(), 2u);
  // The link " posts/1 " is trimmed and made absolute. The enclosure "/media/1.mp3" becomes a
  // second link, resolved from the host root and marked with rel "enclosure".
  EXPECT_EQ(e.links[0].href, "https://example.com/blog/posts/1");
  EXPECT_FALSE(e.links[0].rel.has_value());
  EXPECT_EQ(e.links[1].href, "https://example.com/media/1.mp3");
  EXPECT_EQ(e.links[1].rel, "enclosure");
  // The description is escaped once in the XML, so after parsing the summary holds real markup.
  EXPECT_EQ(e.summary, "<p>Short</p>");
  EXPECT_EQ(e.content, "<p>Long <b>body</b></p>");
  // The "address (Name)" form of <author> gives only the name. dc:creator is added after it, so
  // both authors are kept in document order.
  EXPECT_EQ(e.authors, (std::vector<std::string>{"Jo Bloggs", "Someone Else"}));
  EXPECT_EQ(rfc3339(e.published), "2003-06-10T04:00:00Z");
  // pubDate fills only the published date; nothing sets updated.
  EXPECT_FALSE(e.updated.has_value());
}

// These five items test when a guid stands in for the link: bare or permalink guid,
// isPermaLink="false", relative guid, guid beside a real link, and guid beside an enclosure.
TEST(ParseRss, PermalinkGuidStandsInForAMissingLink) {
  auto doc = read(R"(<rss><channel><title>t</title>
  <item><guid>https://example.com/p/1</guid></item>
  <item><guid isPermaLink="false">https://example.com/p/2</guid></item>
  <item><guid>p/3</guid></item>
  <item><guid>https://example.com/p/4</guid><link>https://example.com/real/4</link></item>
  <item><guid>https://example.com/p/5</guid><enclosure url="https://cdn.example.com/5.mp3"/></item>
</channel></rss>)");
  ASSERT_EQ(doc.entries.size(), 5u);
  auto hrefs = [&](std::size_t i) {
    std::vector<std::string> out;
    for (const auto& l : doc.entries[i].links) out.push_back(l.href);
    return out;
  };
  // A guid with no isPermaLink attribute counts as a permalink and becomes the item's only link.
  EXPECT_EQ(hrefs(0), (std::vector<std::string>{"https://example.com/p/1"}));
  EXPECT_TRUE(hrefs(1).empty());  // isPermaLink="false"
  EXPECT_TRUE(hrefs(2).empty());  // not an address on its own
  // When a real <link> exists the guid adds nothing, so only one href is present.
  EXPECT_EQ(hrefs(3), (std::vector<std::string>{"https://example.com/real/4"}));
  // The guid's address still stands in when the only other link is an enclosure, and it is listed
  // before that enclosure.
  EXPECT_EQ(hrefs(4), (std::vector<std::string>{"https://example.com/p/5", "https://cdn.example.com/5.mp3"}));
  // The relative guid "p/3" gives no link but is still the entry's id, unchanged.
  EXPECT_EQ(doc.entries[2].id, "p/3");
}

// These items test fallbacks: dc:date when pubDate is missing, pubDate over dc:date when both
// exist, and an unreadable date and a blank author giving nothing.
TEST(ParseRss, DatesAndAuthorsFallBack) {
  auto doc = read(R"(<rss xmlns:dc="http://purl.org/dc/elements/1.1/"><channel>
  <item><title>a</title><dc:date>2003-06-10T04:00:00+02:00</dc:date><dc:creator> Ann </dc:creator></item>
  <item><title>b</title><pubDate>Tue, 10 Jun 2003 04:00:00 GMT</pubDate><dc:date>1999-01-01</dc:date></item>
  <item><title>c</title><pubDate>sometime soon</pubDate><author>  </author></item>
</channel></rss>)");
  ASSERT_EQ(doc.entries.size(), 3u);
  // dc:date is used when there is no pubDate: 04:00:00+02:00 becomes 02:00:00Z. dc:creator " Ann "
  // is trimmed.
  EXPECT_EQ(rfc3339(doc.entries[0].published), "2003-06-10T02:00:00Z");
  EXPECT_EQ(doc.entries[0].authors, std::vector<std::string>{"Ann"});
  // pubDate wins over a dc:date that comes after it in the same item.
  EXPECT_EQ(rfc3339(doc.entries[1].published), "2003-06-10T04:00:00Z");
  // "sometime soon" parses as no date, and an <author> of only spaces gives no author.
  EXPECT_EQ(rfc3339(doc.entries[2].published), "none");
  EXPECT_TRUE(doc.entries[2].authors.empty());
}

TEST(ParseRss, RealWorldSlips) {
  // An RSS 0.91 feed naming a DTD it expects to be loaded (it is not), using HTML's named
  // characters as if it were, with markup left unescaped in a description, a bare '&',
  // blank fields, and an item outside its channel.
  auto doc = read(R"(<?xml version="1.0"?>
<!DOCTYPE rss PUBLIC "-//Netscape Communications//DTD RSS 0.91//EN" "http://my.netscape.com/publish/formats/rss-0.91.dtd">
<rss version="0.91"><channel>
  <title>Caf&eacute;&nbsp;Blog</title>
  <item>
    <title>   </title>
    <description>Fish & chips &amp; <p class="x">with <br/>peas</p></description>
    <link></link>
  </item>
</channel>
<item><title>Stray</title></item>
</rss>)");
  // HTML named characters decode even though the DTD is never loaded. &eacute; gives U+00E9 and
  // &nbsp; gives U+00A0.
  EXPECT_EQ(doc.title, "Caf\u00e9\u00a0Blog");
  ASSERT_EQ(doc.entries.size(), 2u);
  const auto& e = doc.entries[0];
  // A title of only whitespace counts as absent, and an empty <link> gives no link at all.
  EXPECT_FALSE(e.title.has_value());
  EXPECT_TRUE(e.links.empty());
  // The bare '&' stays as text and "&amp;" decodes. Unescaped markup comes back serialised, with
  // attributes quoted and "<br/>" written as "<br>".
  EXPECT_EQ(e.summary, "Fish & chips & <p class=\"x\">with <br>peas</p>");
  // The item after </channel> still becomes a second entry.
  EXPECT_EQ(doc.entries[1].title, "Stray");
}

// A default namespace on the rss root element is accepted as RSS's own, so its elements read as
// plain RSS.
TEST(ParseRss, RootNamespaceIsTheOwnOne) {
  auto doc = read(R"(<rss xmlns="http://backend.userland.com/rss2" version="2.0"><channel>
  <title>Namespaced</title><item><title>x</title><link>https://example.org/x</link></item>
</channel></rss>)");
  EXPECT_EQ(doc.title, "Namespaced");
  ASSERT_EQ(doc.entries.size(), 1u);
  ASSERT_EQ(doc.entries[0].links.size(), 1u);
  EXPECT_EQ(doc.entries[0].links[0].href, "https://example.org/x");
}

}  // namespace
