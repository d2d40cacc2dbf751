// The rules on top of the readers: title and site address, entries to items, stable ids,
// failures, encodings and hostile documents.
#include "core/parse.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "core/parse/formats.h"

namespace {

using core::Instant;
using core::SanitizedHtml;
namespace parse = core::parse;

// Entries with no usable date get this instant as published_at, as the date tests check with
// EXPECT_EQ.
const Instant kFallback{1'700'000'000, 0};

// The dereference is unchecked, so this is only for literal addresses that are known to parse.
url::Url url_of(std::string_view s) { return *url::Url::parse(s); }

const url::Url& base() {
  static const url::Url b = url_of("https://example.com/blog/feed.xml");
  return b;
}

// A failed parse is reported through EXPECT_TRUE, and the test goes on with an empty ParsedFeed.
// Later size assertions then fail instead of reading a missing value.
core::ParsedFeed parse_ok(std::string_view bytes, const url::Url& at = base()) {
  auto feed = parse::parse(bytes, at, kFallback);
  EXPECT_TRUE(feed.has_value()) << (feed ? "" : feed.error().message());
  return feed ? std::move(feed).value() : core::ParsedFeed{};
}

// When the document unexpectedly parses, the failure message names the feed's title and the
// function returns an empty string.
std::string parse_error(std::string_view bytes) {
  auto feed = parse::parse(bytes, base(), kFallback);
  EXPECT_FALSE(feed.has_value()) << "parsed as a feed titled " << (feed ? feed->title : "");
  return feed ? std::string() : feed.error().message();
}

// This wraps channel content in a minimal RSS 2.0 document, e.g. rss("") gives "<rss
// version=\"2.0\"><channel></channel></rss>".
std::string rss(std::string_view channel) {
  return "<rss version=\"2.0\"><channel>" + std::string(channel) + "</channel></rss>";
}

TEST(Parse, FeedTitleFallsBackToTheHost) {
  struct Case {
    std::string doc;
    const char* base;
    const char* title;
  };
  for (const Case& c : {
           // The feed title is trimmed. A title of only spaces, or none at all, falls back to the
           // host without its port, so example.com:8443 gives "example.com". A data: address has
           // no host, so the whole address is used.
           Case{rss("<title>  Padded  </title>"), "https://example.com/feed", "Padded"},
           Case{rss("<title>   </title>"), "https://example.com:8443/feed", "example.com"},
           Case{rss(""), "https://news.example.org/rss", "news.example.org"},
           Case{R"({"version":"https://jsonfeed.org/version/1.1","items":[]})", "https://j.example/f.json", "j.example"},
           Case{rss(""), "data:text/xml,feed", "data:text/xml,feed"},  // no host: the whole address
       }) {
    auto feed = parse_ok(c.doc, url_of(c.base));
    EXPECT_EQ(feed.title, c.title) << c.doc;
  }
}

TEST(Parse, SiteAddressIsTheFirstAlternateLink) {
  auto site = [](std::string_view links) {
    auto feed = parse_ok("<feed xmlns=\"http://www.w3.org/2005/Atom\">" + std::string(links) + "</feed>");
    return feed.site_url ? feed.site_url->href() : std::string("none");
  };
  EXPECT_EQ(site(R"(<link rel="self" href="/f"/><link href="/"/>)"), "https://example.com/");
  // The first alternate wins even when another one follows it.
  EXPECT_EQ(site(R"(<link rel="alternate" href="https://site.example/a"/><link href="/b"/>)"),
            "https://site.example/a");
  EXPECT_EQ(site(R"(<link rel="Alternate" href="/a"/>)"), "none");  // rel is case-sensitive
  // The first alternate does not parse as an address because of the space in its host. The result
  // is "none" instead of the second link, so only the first alternate is ever tried.
  EXPECT_EQ(site(R"(<link href="https://exa mple.com/"/><link href="https://ok.example/"/>)"), "none");
  EXPECT_EQ(site(""), "none");
}

TEST(Parse, EntriesBecomeItems) {
  auto feed = parse_ok(rss(R"(<title>t</title>
    <item><guid>g1</guid><title> Both </title><link>/p/1</link>
      <description>&lt;p&gt;The summary&lt;/p&gt;</description>
      <content:encoded xmlns:content="http://purl.org/rss/1.0/modules/content/">&lt;p&gt;The &lt;a href="rel/x"&gt;body&lt;/a&gt; &lt;img src="/i.png"&gt;&lt;/p&gt;</content:encoded>
      <author>a@example.com (Ann)</author>
      <pubDate>Tue, 10 Jun 2003 04:00:00 GMT</pubDate></item>
    <item><guid>g2</guid><content:encoded xmlns:content="http://purl.org/rss/1.0/modules/content/">only content here</content:encoded></item>
    <item><guid>g3</guid><title>neither</title></item>
    <item><guid>g4</guid><description>&lt;img src="a.png"&gt;</description>
      <content:encoded xmlns:content="http://purl.org/rss/1.0/modules/content/">text in content</content:encoded></item>
    <item><guid>g5</guid><description>&lt;img src="a.png"&gt;</description></item>
  )"));
  ASSERT_EQ(feed.items.size(), 5u);

  const auto& both = feed.items[0];
  EXPECT_EQ(both.guid, "g1");
  // Item titles keep their padding, unlike the feed title, which is trimmed.
  EXPECT_EQ(both.title, " Both ");
  ASSERT_TRUE(both.url.has_value());
  EXPECT_EQ(both.url->href(), "https://example.com/p/1");
  EXPECT_EQ(both.author, "Ann");
  ASSERT_TRUE(both.content_html.has_value());
  // Relative links and image sources come out absolute against the feed's address.
  EXPECT_NE(both.content_html->str().find("href=\"https://example.com/blog/rel/x\""), std::string::npos)
      << both.content_html->str();
  EXPECT_NE(both.content_html->str().find("src=\"https://example.com/i.png\""), std::string::npos)
      << both.content_html->str();
  // The summary is the text of the description's HTML, with its tags removed.
  EXPECT_EQ(both.summary, "The summary");
  EXPECT_EQ(core::format_rfc3339(both.published_at), "2003-06-10T04:00:00Z");

  const auto& content_only = feed.items[1];
  // With content only, the content is cleaned against the feed address and the summary is taken
  // from its text.
  EXPECT_EQ(content_only.content_html, SanitizedHtml::clean("only content here", base()));
  EXPECT_EQ(content_only.summary, "only content here");
  // The item has no pubDate, so it takes the fallback instant.
  EXPECT_EQ(content_only.published_at, kFallback);

  const auto& neither = feed.items[2];
  EXPECT_FALSE(neither.content_html.has_value());
  EXPECT_FALSE(neither.summary.has_value());
  EXPECT_FALSE(neither.url.has_value());
  EXPECT_FALSE(neither.author.has_value());

  // A summary without text gives no summary, even when the content has text.
  EXPECT_EQ(feed.items[3].content_html, SanitizedHtml::clean("text in content", base()));
  EXPECT_FALSE(feed.items[3].summary.has_value());
  // Without content, the summary's HTML is the content.
  EXPECT_EQ(feed.items[4].content_html, SanitizedHtml::clean("<img src=\"a.png\">", base()));
  EXPECT_FALSE(feed.items[4].summary.has_value());
}

TEST(Parse, ItemAddressIsTheFirstAlternateLinkOnly) {
  auto feed = parse_ok(R"(<feed xmlns="http://www.w3.org/2005/Atom">
    <entry><id>1</id><link rel="enclosure" href="/a.mp3"/><link href="/post"/></entry>
    <entry><id>2</id><link href="https://exa mple.com/"/><link href="https://ok.example/"/></entry>
  </feed>)");
  ASSERT_EQ(feed.items.size(), 2u);
  ASSERT_TRUE(feed.items[0].url.has_value());
  // The enclosure is skipped, and the rel-less link "/post" resolves to the item's address.
  EXPECT_EQ(feed.items[0].url->href(), "https://example.com/post");
  // The first alternate fails to parse, and the valid second one is not used in its place.
  EXPECT_FALSE(feed.items[1].url.has_value());
}

TEST(Parse, DatesAreJudgedPerEntry) {
  auto feed = parse_ok(R"(<feed xmlns="http://www.w3.org/2005/Atom">
    <entry><id>1</id><published>2001-01-01T00:00:00Z</published><updated>2002-02-02T00:00:00Z</updated></entry>
    <entry><id>2</id><updated>2002-02-02T00:00:00Z</updated></entry>
    <entry><id>3</id></entry>
    <entry><id>4</id><published>not a date</published></entry>
  </feed>)");
  ASSERT_EQ(feed.items.size(), 4u);
  // published is preferred over updated when both are present.
  EXPECT_EQ(core::format_rfc3339(feed.items[0].published_at), "2001-01-01T00:00:00Z");
  // updated stands in when there is no published date.
  EXPECT_EQ(core::format_rfc3339(feed.items[1].published_at), "2002-02-02T00:00:00Z");
  EXPECT_EQ(feed.items[2].published_at, kFallback);
  // An unreadable published date falls back for that entry alone, without taking the updated date
  // of another entry.
  EXPECT_EQ(feed.items[3].published_at, kFallback);
}

TEST(Parse, SummaryExcerptIsCut) {
  std::string words;
  while (words.size() < 400) words += "word ";
  auto feed = parse_ok(rss("<item><guid>1</guid><description>" + words + "</description></item>"));
  ASSERT_EQ(feed.items.size(), 1u);
  ASSERT_TRUE(feed.items[0].summary.has_value());
  // The summary is exactly the cleaned text's excerpt at 280.
  EXPECT_EQ(*feed.items[0].summary, SanitizedHtml::clean(words, base()).excerpt(280));
  // The cut falls on a word boundary followed by U+2026. That character is 3 bytes in UTF-8, hence
  // the limit of 279 plus 3.
  EXPECT_TRUE(feed.items[0].summary->ends_with("word\u2026"));
  EXPECT_LE(feed.items[0].summary->size(), 279u + 3u);
}

TEST(Parse, StableIds) {
  std::vector<parse::Link> links{{"https://cdn.example/a.mp3", "enclosure"}, {"https://example.com/p", std::nullopt}};
  // When links exist, the one listed first (here the enclosure) gives the id unchanged, and the
  // title "t" plays no part.
  EXPECT_EQ(parse::stable_id(links, "t", "https://example.com/"), "https://cdn.example/a.mp3");
  // SHA-256 of "https://example.com/feed\n" (sha256sum agrees).
  EXPECT_EQ(parse::stable_id({}, std::nullopt, "https://example.com/feed"),
            "sha256:" "a86aced5664c7742ea0e3686c356fd1bf7b30d7ff2759a3177868baeba557685");
  // An empty title hashes the same as no title.
  EXPECT_EQ(parse::stable_id({}, std::string(), "https://example.com/feed"),
            parse::stable_id({}, std::nullopt, "https://example.com/feed"));
  // A non-empty title changes the hash, so items that differ only in title get different ids.
  EXPECT_NE(parse::stable_id({}, "Hello", "https://example.com/feed"),
            parse::stable_id({}, std::nullopt, "https://example.com/feed"));

  // In a feed: entries without ids get them, with the feed's address as text.
  auto feed = parse_ok(rss(R"(<item><enclosure url="/e.mp3"/></item>
                               <item><title>Hello</title></item><item/><item/>)"));
  ASSERT_EQ(feed.items.size(), 4u);
  // The relative enclosure "/e.mp3" resolves against the feed address and becomes the id.
  EXPECT_EQ(feed.items[0].guid, "https://example.com/e.mp3");
  // An item with only a title gets stable_id of that title and the feed's address.
  EXPECT_EQ(feed.items[1].guid, parse::stable_id({}, "Hello", base().href()));
  EXPECT_EQ(feed.items[2].guid, parse::stable_id({}, std::nullopt, base().href()));
  // Two items with neither link nor title get the same id; nothing makes them distinct.
  EXPECT_EQ(feed.items[2].guid, feed.items[3].guid);
}

TEST(Parse, NotAFeed) {
  // Input that is empty or only whitespace gets its own message instead of an XML error.
  EXPECT_EQ(parse_error(""), "invalid feed: empty document");
  EXPECT_EQ(parse_error(" \n\t"), "invalid feed: empty document");
  // Well-formed markup with an unknown root is rejected, and the message names the root element.
  EXPECT_EQ(parse_error("<!DOCTYPE html><html><head><title>Home</title></head><body><p>Hi<br></body></html>"),
            "invalid feed: expected RSS, Atom or JSON Feed, found <html>");
  EXPECT_EQ(parse_error("<opml version=\"2.0\"><body/></opml>"),
            "invalid feed: expected RSS, Atom or JSON Feed, found <opml>");
  // A <feed> root outside the Atom namespace is not taken as Atom.
  EXPECT_EQ(parse_error("<feed xmlns=\"urn:other\"/>"), "invalid feed: expected RSS, Atom or JSON Feed, found <feed>");
  EXPECT_TRUE(parse_error("plain text, not markup").starts_with("invalid feed: XML: "));
  // "[1, 2]" is not taken as a JSON Feed, so it goes to the XML reader and fails there.
  EXPECT_TRUE(parse_error("[1, 2]").starts_with("invalid feed: XML: "));
  // A valid feed without entries is a feed.
  EXPECT_TRUE(parse_ok(rss("<title>Empty</title>")).items.empty());
}

TEST(Parse, Encodings) {
  struct Case {
    std::string doc;
    const char* title;
  };
  // These body bytes are not valid UTF-8. Each labelled and unlabelled case below must still
  // decode them to want.
  const std::string body = "<rss><channel><title>caf\xE9 \x93quoted\x94 \x80</title></channel></rss>";
  const char* want = "caf\u00e9 \u201cquoted\u201d \u20ac";
  // The helper widens each byte to two by adding a zero byte before it (big-endian) or after it
  // (little-endian). This holds for this ASCII text and the byte \xE9, whose code points fit in
  // one byte.
  auto utf16 = [](std::string_view bom, bool big_endian) {
    std::string out(bom);
    for (char c : std::string_view("<?xml version=\"1.0\" encoding=\"UTF-16\"?><rss><channel><title>\xE9t\xE9</title></channel></rss>")) {
      if (big_endian) out += '\0';
      out += c;
      if (!big_endian) out += '\0';
    }
    return out;
  };
  for (const Case& c : {
           // The document is declared as windows-1252, which is the encoding the body bytes are
           // written in.
           Case{"<?xml version=\"1.0\" encoding=\"windows-1252\"?>" + body, want},
           // Labelled Latin-1 but written in windows-1252, as such feeds are.
           Case{"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" + body, want},
           Case{"<?xml version='1.0' encoding='latin1' ?>" + body, want},
           // Not labelled and not UTF-8.
           Case{body, want},
           Case{"\xEF\xBB\xBF<rss><channel><title>caf\xC3\xA9</title></channel></rss>", "caf\u00e9"},
           Case{"<?xml version=\"1.0\" encoding=\"ISO-8859-15\"?><rss><channel><title>\xA4</title></channel></rss>", "\u20ac"},
           Case{utf16("\xFF\xFE", false), "\u00e9t\u00e9"},
           Case{utf16("", true), "\u00e9t\u00e9"},  // no byte order mark
           Case{"<?xml version=\"1.0\" encoding=\"Shift_JIS\"?><rss><channel><title>\x93\xfa\x96\x7b</title></channel></rss>",
                "\u65e5\u672c"},
           // windows-1252's undefined bytes read as the C1 controls of the same value.
           Case{"<?xml version=\"1.0\" encoding=\"windows-1252\"?><rss><channel><title>a\x81z</title></channel></rss>", "a\u0081z"},
           // Labelled UTF-8 but not: each stray byte becomes U+FFFD, the rest reads on.
           Case{"<?xml version=\"1.0\" encoding=\"utf-8\"?><rss><channel><title>Tom \x9b&amp; Jerry</title></channel></rss>",
                "Tom \ufffd& Jerry"},
           // A label nobody knows reads as UTF-8.
           Case{"<?xml version=\"1.0\" encoding=\"utf\xae" "8\"?><rss><channel><title>\xae" "caf\xc3\xa9</title></channel></rss>",
                "\ufffd" "caf\u00e9"},
           // Control characters XML forbids are dropped, and what follows them stays.
           Case{"<rss><channel><title>a\x01" "b\x0b &amp; c</title></channel></rss>", "ab & c"},
       }) {
    // The document is streamed on failure, so a failing case shows which input broke.
    EXPECT_EQ(parse_ok(c.doc).title, c.title) << c.doc;
  }
}

// Every text of a parsed feed, to look for what must not be there.
std::string all_text(const core::ParsedFeed& feed) {
  // All texts are joined without separators. That is enough for the two uses here: searching for a
  // marker string and measuring total size.
  std::string out = feed.title;
  for (const auto& i : feed.items) {
    out += i.guid + i.title.value_or("") + i.author.value_or("") + i.summary.value_or("");
    if (i.content_html) out += i.content_html->str();
  }
  return out;
}

TEST(Parse, HostileXmlLoadsNothing) {
  // mkstemp replaces the XXXXXX with a unique suffix, creates the file and opens it.
  char path[] = "/tmp/larkspindle-parse-secretXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string secret = "TOP-SECRET-3141";
  // The marker string is written to the file. If it shows up in any parsed text, the file was
  // read.
  ASSERT_EQ(write(fd, secret.data(), secret.size()), static_cast<ssize_t>(secret.size()));
  close(fd);
  const std::string file = std::string("file://") + path;

  // Four documents point at the marker file: an external general entity, an external parameter
  // entity, an external DTD and an XInclude.
  for (const std::string& doc : {
           // External general entity.
           "<?xml version=\"1.0\"?><!DOCTYPE rss [<!ENTITY x SYSTEM \"" + file + "\">]>"
           "<rss><channel><title>t &x;</title><item><title>&x;</title><description>&x;</description></item></channel></rss>",
           // External parameter entity pulled into the internal subset.
           "<?xml version=\"1.0\"?><!DOCTYPE rss [<!ENTITY % p SYSTEM \"" + file + "\"> %p;]>"
           "<rss><channel><title>t</title></channel></rss>",
           // External DTD.
           "<?xml version=\"1.0\"?><!DOCTYPE rss SYSTEM \"" + file + "\"><rss><channel><title>t</title></channel></rss>",
           // XInclude is not processed either.
           "<rss xmlns:xi=\"http://www.w3.org/2001/XInclude\"><channel><title>t</title><item>"
           "<title><xi:include href=\"" + file + "\" parse=\"text\"/></title></item></channel></rss>",
       }) {
    auto feed = parse::parse(doc, base(), kFallback);
    // A document may be rejected or may parse. Only a parsed feed is checked, and its text must
    // not contain the marker.
    if (feed) {
      EXPECT_EQ(all_text(*feed).find(secret), std::string::npos) << doc;
    }
  }
  // The temporary file is removed here, after all four documents have been parsed.
  std::remove(path);
}

TEST(Parse, EntityBombsStayBounded) {
  // Billion laughs: ten levels of ten references.
  std::string bomb = "<?xml version=\"1.0\"?><!DOCTYPE rss [<!ENTITY l0 \"lollollollol\">";
  // Levels l1 to l9 each hold ten references to the level below. l0 is 12 characters, so a full
  // expansion of &l9; would be 12 × 10^9 characters.
  for (int i = 1; i <= 9; ++i) {
    bomb += "<!ENTITY l" + std::to_string(i) + " \"";
    for (int k = 0; k < 10; ++k) bomb += "&l" + std::to_string(i - 1) + ";";
    bomb += "\">";
  }
  bomb += "]><rss><channel><title>&l9;</title><item><title>&l9;</title><description>&l9;</description></item></channel></rss>";
  auto feed = parse::parse(bomb, base(), kFallback);
  // The parse may refuse the bomb. If it accepts it, all the text together must stay under 1 MiB.
  if (feed) {
    EXPECT_LT(all_text(*feed).size(), 1u << 20);
  }

  // A modest amplification the parser itself accepts still expands within a budget:
  // 2000 references to a 1000-byte entity in a document of about 20 KB.
  std::string wide = "<?xml version=\"1.0\"?><!DOCTYPE rss [<!ENTITY k \"" + std::string(1000, 'k') + "\">]><rss><channel><title>w</title>";
  // 200 items each hold ten references, 2000 in all. At 1000 bytes per reference, a full expansion
  // would add about 2,000,000 bytes.
  for (int i = 0; i < 200; ++i) wide += "<item><guid>" + std::to_string(i) + "</guid><title>&k;&k;&k;&k;&k;&k;&k;&k;&k;&k;</title></item>";
  wide += "</channel></rss>";
  auto wfeed = parse::parse(wide, base(), kFallback);
  ASSERT_TRUE(wfeed.has_value());
  // With the document at about 20 KB, the bound comes to roughly 107 KB, far below the 2,000,000
  // bytes of a full expansion. The expansion must therefore be stopped well short of that.
  EXPECT_LE(all_text(*wfeed).size(), 2 * wide.size() + 65536 + 1024);

  // Declared entities inside the document are expanded.
  auto ok = parse_ok("<!DOCTYPE rss [<!ENTITY co \"Acme &amp; Co\">]><rss><channel><title>&co; news</title></channel></rss>");
  // An entity declared in the document's own internal subset expands, including the "&amp;" inside
  // its value.
  EXPECT_EQ(ok.title, "Acme & Co news");
}

}  // namespace

namespace {

// A document is read a piece at a time; what reaches past one piece reads whole: long
// text and CDATA split across pieces, markup, the feed's author after its entries, items
// beside the channel.
TEST(Parse, LongFeedsReadWhole) {
  const int kEntries = 60;
  auto body = [](int i) {
    // Entry i gets 5000 + 37·i copies of one letter, cycling a to z, so entry 59 has 7183. An
    // escaped ampersand and a non-ASCII word follow the letters.
    return std::to_string(i) + ":" + std::string(5000 + 37 * i, static_cast<char>('a' + i % 26)) + " &amp; caf\u00e9";
  };
  std::string atom = "<feed xmlns=\"http://www.w3.org/2005/Atom\"><title>Long</title>\n";
  std::string rss_doc = "<rss version=\"2.0\"><channel><title>Long</title>\n";
  for (int i = 0; i < kEntries; ++i) {
    atom += "  <entry><id>e" + std::to_string(i) + "</id><content type=\"xhtml\"><div xmlns=\"http://www.w3.org/1999/xhtml\"><p>" +
            body(i) + "</p><br/></div></content></entry>\n";
    // With a stray control character, which is dropped.
    rss_doc += "  <item><guid>i" + std::to_string(i) + "</guid><description><![CDATA[<p>" + body(i) +
               "\x02]]></description></item>\n";
  }
  // The feed's author comes after every entry and must still reach all of them.
  atom += "<author><name>Late Author</name></author></feed>";
  // The last item sits after </channel>, beside it instead of inside it.
  rss_doc += "</channel>\n<item><guid>beside</guid><title>After</title></item></rss>";
  ASSERT_GT(atom.size(), 300'000u);

  // parse::read returns the raw entries before they become items, so there are no fallback dates
  // or cleaned HTML here.
  auto feed = parse::read(atom, base());
  ASSERT_TRUE(feed.has_value()) << feed.error().message();
  ASSERT_EQ(feed->entries.size(), static_cast<std::size_t>(kEntries));
  for (int i = 0; i < kEntries; ++i) {
    const parse::Entry& e = feed->entries[static_cast<std::size_t>(i)];
    EXPECT_EQ(e.id, "e" + std::to_string(i));
    // The XHTML content is serialised again, so "&amp;" stays escaped and "<br/>" becomes "<br>".
    EXPECT_EQ(e.content, "<p>" + body(i) + "</p><br>") << i;
    EXPECT_EQ(e.authors, std::vector<std::string>{"Late Author"});
  }

  auto items = parse::read(rss_doc, base());
  ASSERT_TRUE(items.has_value()) << items.error().message();
  ASSERT_EQ(items->entries.size(), static_cast<std::size_t>(kEntries + 1));
  for (int i = 0; i < kEntries; ++i)
    EXPECT_EQ(items->entries[static_cast<std::size_t>(i)].summary, "<p>" + body(i)) << i;
  // The item beside the channel is read as the last entry, after all the items inside the channel.
  EXPECT_EQ(items->entries.back().id, "beside");
  EXPECT_EQ(items->entries.back().title, "After");

  // Not a document at all, though one that had to be mended before libxml2 read it.
  EXPECT_TRUE(parse_error("Fish & chips\x01, no markup").starts_with("invalid feed: XML: "));
}

}  // namespace
