// RSS 1.0 and 0.90 as the reader sees them.
#include <gtest/gtest.h>

#include "parse_fixture.h"

namespace {

using parse_fixture::read;
using parse_fixture::rfc3339;

TEST(ParseRdf, Rss10) {
  auto doc = read(R"(<?xml version="1.0"?>
<rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#" xmlns="http://purl.org/rss/1.0/"
         xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:content="http://purl.org/rss/1.0/modules/content/">
  <channel rdf:about="https://example.com/rss">
    <title>RDF site</title>
    <link>https://example.com/</link>
    <items><rdf:Seq><rdf:li rdf:resource="https://example.com/1"/></rdf:Seq></items>
  </channel>
  <item rdf:about="https://example.com/1">
    <title>One</title>
    <link>/1</link>
    <description>Desc &amp;amp; more</description>
    <content:encoded><![CDATA[<p>Full</p>]]></content:encoded>
    <dc:creator>Dee</dc:creator>
    <dc:date>2004-05-06T07:08:09+01:00</dc:date>
  </item>
  <item><title>Two</title></item>
</rdf:RDF>)");
  EXPECT_EQ(doc.title, "RDF site");
  ASSERT_EQ(doc.links.size(), 1u);
  EXPECT_EQ(doc.links[0].href, "https://example.com/");
  ASSERT_EQ(doc.entries.size(), 2u);
  const auto& e = doc.entries[0];
  EXPECT_EQ(e.id, "https://example.com/1");
  EXPECT_EQ(e.title, "One");
  ASSERT_EQ(e.links.size(), 1u);
  EXPECT_EQ(e.links[0].href, "https://example.com/1");
  // The description's "&amp;amp;" is decoded once by XML to "&amp;", so the summary stays HTML
  // text for later stages to read.
  EXPECT_EQ(e.summary, "Desc &amp; more");
  EXPECT_EQ(e.content, "<p>Full</p>");
  EXPECT_EQ(e.authors, std::vector<std::string>{"Dee"});
  // dc:date is normalised to UTC, so 07:08:09+01:00 becomes 06:08:09Z.
  EXPECT_EQ(rfc3339(e.published), "2004-05-06T06:08:09Z");
  EXPECT_EQ(doc.entries[1].title, "Two");
}

// RSS 0.90 has a different default namespace, yet its channel and item elements read the same way
// as RSS 1.0's.
TEST(ParseRdf, Rss090) {
  auto doc = read(R"(<rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#"
         xmlns="http://my.netscape.com/rdf/simple/0.9/">
  <channel><title>Old</title><link>http://old.example/</link></channel>
  <item><title>Item</title><link>http://old.example/item</link></item>
</rdf:RDF>)");
  EXPECT_EQ(doc.title, "Old");
  ASSERT_EQ(doc.entries.size(), 1u);
  ASSERT_EQ(doc.entries[0].links.size(), 1u);
  EXPECT_EQ(doc.entries[0].links[0].href, "http://old.example/item");
}

}  // namespace
