// Atom 1.0 as the reader sees it: text constructs, links with xml:base, authors.
#include <gtest/gtest.h>

#include "parse_fixture.h"

namespace {

using parse_fixture::read;
using parse_fixture::rfc3339;

TEST(ParseAtom, EntryFields) {
  auto doc = read(R"(<?xml version="1.0" encoding="utf-8"?>
<feed xmlns="http://www.w3.org/2005/Atom">
  <title type="html">Tom &amp;amp; Jerry&lt;br&gt;</title>
  <link rel="self" href="/blog/atom.xml"/>
  <link href="https://example.com/blog/"/>
  <author><name>Feed Author</name></author>
  <entry>
    <id> urn:uuid:1 </id>
    <title type="text">  A &lt;tag&gt; in text </title>
    <link rel="enclosure" href="/a.mp3"/>
    <link rel="alternate" href="posts/1"/>
    <author><name> Ann </name><email>ann@example.com</email></author>
    <author><name>Bob</name></author>
    <content type="html">&lt;p&gt;Body&lt;/p&gt;</content>
    <summary type="text">1 &lt; 2</summary>
    <published>2003-12-13T08:29:29-04:00</published>
    <updated>2003-12-14T00:00:00Z</updated>
  </entry>
  <entry>
    <id>urn:uuid:2</id>
    <title type="xhtml"><div xmlns="http://www.w3.org/1999/xhtml">Rich <b>title</b></div></title>
    <content type="xhtml"><div xmlns="http://www.w3.org/1999/xhtml"><p>One<br/>two &amp; <img src="x.png"/></p></div></content>
    <updated>2003-12-14T00:00:00Z</updated>
  </entry>
</feed>)");
  // The XML text of this title is "Tom &amp; Jerry<br>"; the html step then turns &amp; into & and
  // removes <br>, so the escape is undone once per layer.
  EXPECT_EQ(doc.title, "Tom & Jerry");  // HTML made text: tags dropped, references decoded
  ASSERT_EQ(doc.links.size(), 2u);
  // A root-relative href like "/blog/atom.xml" keeps only the base's scheme and host.
  EXPECT_EQ(doc.links[0].href, "https://example.com/blog/atom.xml");
  EXPECT_EQ(doc.links[0].rel, "self");
  ASSERT_EQ(doc.entries.size(), 2u);

  const auto& a = doc.entries[0];
  EXPECT_EQ(a.id, "urn:uuid:1");
  // Text titles keep their leading and trailing spaces, unlike the id, which is trimmed; the
  // escaped angle brackets come back as literal characters.
  EXPECT_EQ(a.title, "  A <tag> in text ");
  ASSERT_EQ(a.links.size(), 2u);
  EXPECT_EQ(a.links[0].rel, "enclosure");
  // "posts/1" has no leading slash, so it lands under the base's /blog/ directory.
  EXPECT_EQ(a.links[1].href, "https://example.com/blog/posts/1");
  EXPECT_EQ(a.links[1].rel, "alternate");
  // Names are trimmed, the email is not kept, and every author appears in document order.
  EXPECT_EQ(a.authors, (std::vector<std::string>{"Ann", "Bob"}));
  EXPECT_EQ(a.content, "<p>Body</p>");
  EXPECT_EQ(a.summary, "1 &lt; 2");  // text becomes HTML that shows it
  // A -04:00 offset is four hours behind UTC, so 08:29:29 local becomes 12:29:29Z.
  EXPECT_EQ(rfc3339(a.published), "2003-12-13T12:29:29Z");
  EXPECT_EQ(rfc3339(a.updated), "2003-12-14T00:00:00Z");

  const auto& b = doc.entries[1];
  EXPECT_EQ(b.title, "Rich title");
  // Void elements are written in HTML form without the self-closing slash, &amp; stays escaped,
  // and the img src is left relative.
  EXPECT_EQ(b.content, "<p>One<br>two &amp; <img src=\"x.png\"></p>");  // the div is dropped
  EXPECT_EQ(b.authors, std::vector<std::string>{"Feed Author"});          // inherited
  EXPECT_FALSE(b.summary.has_value());
  EXPECT_FALSE(b.published.has_value());
}

TEST(ParseAtom, ContentKinds) {
  auto doc = read(R"(<feed xmlns="http://www.w3.org/2005/Atom">
  <entry><id>1</id><content src="https://example.com/video.mp4" type="video/mp4"/></entry>
  <entry><id>2</id><content type="text/plain">plain &amp; simple</content></entry>
  <entry><id>3</id><content type="application/octet-stream">AAAA</content></entry>
  <entry><id>4</id><content>   </content><summary type="html">&lt;i&gt;s&lt;/i&gt;</summary></entry>
  <entry><id>5</id><content type="xhtml"><xh:div xmlns:xh="http://www.w3.org/1999/xhtml"><xh:p>prefixed</xh:p></xh:div></content></entry>
</feed>)");
  ASSERT_EQ(doc.entries.size(), 5u);
  // Content given only by src has no inline content to keep.
  EXPECT_FALSE(doc.entries[0].content.has_value());
  // text/plain counts as a text type, so its text is escaped into HTML.
  EXPECT_EQ(doc.entries[1].content, "plain &amp; simple");
  EXPECT_FALSE(doc.entries[2].content.has_value());
  // Content holding only white space counts as absent, while the html summary is still read.
  EXPECT_FALSE(doc.entries[3].content.has_value());
  EXPECT_EQ(doc.entries[3].summary, "<i>s</i>");
  // The xhtml wrapper is recognised by its namespace, not its prefix, and the output elements lose
  // the prefix.
  EXPECT_EQ(doc.entries[4].content, "<p>prefixed</p>");
}

// Each xml:base resolves against the one in force on its parent, so bases stack from feed to entry
// to link.
TEST(ParseAtom, XmlBaseRebasesLinks) {
  auto doc = read(R"(<feed xmlns="http://www.w3.org/2005/Atom" xml:base="https://other.example/root/">
  <link href="site/"/>
  <entry xml:base="entries/"><id>1</id><link href="one"/><link xml:base="/abs/" href="two"/></entry>
  <entry><id>2</id><source><author><name>From source</name></author></source></entry>
</feed>)");
  ASSERT_EQ(doc.links.size(), 1u);
  EXPECT_EQ(doc.links[0].href, "https://other.example/root/site/");
  ASSERT_EQ(doc.entries.size(), 2u);
  ASSERT_EQ(doc.entries[0].links.size(), 2u);
  EXPECT_EQ(doc.entries[0].links[0].href, "https://other.example/root/entries/one");
  // "/abs/" is root-relative, so it replaces the stacked root/entries/ path while keeping the
  // other.example host.
  EXPECT_EQ(doc.entries[0].links[1].href, "https://other.example/abs/two");
  // An entry with no authors of its own takes them from its source element.
  EXPECT_EQ(doc.entries[1].authors, std::vector<std::string>{"From source"});
}

// Elements outside the Atom namespace are still read as Atom.
TEST(ParseAtom, UndeclaredNamespaceStillReads) {
  auto doc = read(R"(<feed><title>No namespace</title><entry><id>x</id><title>t</title></entry></feed>)");
  EXPECT_EQ(doc.title, "No namespace");
  ASSERT_EQ(doc.entries.size(), 1u);
  EXPECT_EQ(doc.entries[0].id, "x");
}

}  // namespace
