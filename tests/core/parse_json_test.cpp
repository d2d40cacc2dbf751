// JSON Feed 1.0 and 1.1 as the reader sees them.
#include <gtest/gtest.h>

#include "parse_fixture.h"

namespace {

using parse_fixture::error_of;
using parse_fixture::read;
using parse_fixture::rfc3339;
using namespace std::string_literals;

// Exercises the reader on a 1.1 feed: links from the feed and its items, author fallbacks, values
// of the wrong type, and a non-object in items.
TEST(ParseJson, Version11Fields) {
  auto doc = read(R"({
  "version": "https://jsonfeed.org/version/1.1",
  "title": "JSON Blog",
  "home_page_url": "https://example.com/",
  "feed_url": "https://example.com/feed.json",
  "authors": [{"name": "Feed Author"}],
  "items": [
    {"id": "1", "url": "posts/1", "external_url": "https://elsewhere.example/",
     "title": "First", "content_html": "<p>Hi</p>", "summary": "Fish & chips",
     "date_published": "2020-01-02T03:04:05Z", "date_modified": "2020-01-03T00:00:00+01:00",
     "authors": [{"url": "https://example.com/nameless"}, {"name": "Ann"}],
     "attachments": [{"url": "/a.mp3", "mime_type": "audio/mpeg"}]},
    {"id": 42, "content_text": "a < b", "title": 7},
    "not an item",
    {"id": "3", "author": {"name": "Old Style"}}
  ]
})");
  EXPECT_EQ(doc.title, "JSON Blog");
  // home_page_url gives a link without rel and feed_url one with rel self, in that order.
  ASSERT_EQ(doc.links.size(), 2u);
  EXPECT_FALSE(doc.links[0].rel.has_value());
  EXPECT_EQ(doc.links[1].rel, "self");
  ASSERT_EQ(doc.entries.size(), 3u);

  const auto& a = doc.entries[0];
  EXPECT_EQ(a.id, "1");
  // An item's links come as url, then external_url with rel related, then each attachment with rel
  // enclosure.
  ASSERT_EQ(a.links.size(), 3u);
  EXPECT_EQ(a.links[0].href, "https://example.com/blog/posts/1");
  EXPECT_EQ(a.links[1].rel, "related");
  EXPECT_EQ(a.links[2].href, "https://example.com/a.mp3");
  EXPECT_EQ(a.links[2].rel, "enclosure");
  EXPECT_EQ(a.title, "First");
  EXPECT_EQ(a.content, "<p>Hi</p>");
  EXPECT_EQ(a.summary, "Fish &amp; chips");  // plain text made HTML
  // An author with no name is dropped rather than kept empty.
  EXPECT_EQ(a.authors, std::vector<std::string>{"Ann"});
  EXPECT_EQ(rfc3339(a.published), "2020-01-02T03:04:05Z");
  // date_modified is 2020-01-03T00:00 at +01:00, which is one hour earlier in UTC, on the previous
  // day.
  EXPECT_EQ(rfc3339(a.updated), "2020-01-02T23:00:00Z");

  const auto& b = doc.entries[1];
  EXPECT_EQ(b.id, "42");  // numbers are taken as ids
  // content_text is escaped the same way a summary is, so "<" becomes "&lt;".
  EXPECT_EQ(b.content, "a &lt; b");
  EXPECT_FALSE(b.title.has_value());  // wrong type: absent
  // Having no authors, this item takes the feed's list.
  EXPECT_EQ(b.authors, std::vector<std::string>{"Feed Author"});

  // The string in items is skipped, so this is the third entry; its singular author object is used
  // because it has no authors array.
  EXPECT_EQ(doc.entries[2].authors, std::vector<std::string>{"Old Style"});
}

TEST(ParseJson, Refusals) {
  EXPECT_EQ(error_of(R"({"title": "no version", "items": []})"),
            "invalid feed: JSON document is not a JSON Feed (no version)");
  // A version alone is not enough: items, when present, must be an array.
  EXPECT_EQ(error_of(R"({"version": "https://jsonfeed.org/version/1", "items": {}})"),
            "invalid feed: JSON Feed items is not an array");
  // A truncated document reaches the JSON parser's error, prefixed with "invalid feed: JSON: ".
  EXPECT_TRUE(error_of(R"({"version": "https://jsonfeed.org/version/1", "items": [)").starts_with("invalid feed: JSON: "));
  // A UTF-8 byte order mark and white space before the object are accepted, and a feed with no
  // items member reads with no entries instead of failing.
  auto doc = read("\xEF\xBB\xBF  {\"version\": \"https://jsonfeed.org/version/1\"}");
  EXPECT_TRUE(doc.entries.empty());
}

// A document as one line: the feed's title and links, then each entry's fields that are set.
std::string outline(std::string_view bytes) {
  // On failure the error message stands in for the outline, so refusals and readable documents can
  // share one table of expected strings.
  auto doc = core::parse::read(bytes, parse_fixture::base());
  if (!doc) return doc.error().message();
  std::string out = doc->title ? "title=" + *doc->title : "untitled";
  auto links = [&out](const std::vector<core::parse::Link>& ls) {
    // A link without rel is written as "link".
    for (const auto& l : ls) out += " " + l.rel.value_or("link") + "=" + l.href;
  };
  auto field = [&out](const char* name, const std::optional<std::string>& v) {
    if (v) out += std::string(" ") + name + "=" + *v;
  };
  links(doc->links);
  for (const auto& e : doc->entries) {
    // id is always written. The cases below show it trimmed, and taken from the resolved url when
    // the item's id is missing, null or neither a string nor a number.
    out += " | id=" + e.id;
    links(e.links);
    field("title", e.title);
    for (const auto& a : e.authors) out += " by=" + a;
    field("content", e.content);
    field("summary", e.summary);
    if (e.published) out += " published=" + rfc3339(e.published);
    if (e.updated) out += " updated=" + rfc3339(e.updated);
  }
  return out;
}

// nlohmann's text for a syntax error on the first line.
std::string syntax_error(int column, std::string_view what) {
  // Builds the full message the reader gives for a syntax error on the first line of the document,
  // prefix included.
  return "invalid feed: JSON: parse error at line 1, column " + std::to_string(column) +
         ": syntax error while parsing " + std::string(what);
}

// The prefix puts the first member at column 49, so with feed("\"items\": [") the closing brace
// lands at column 59, the column expected in that case below.
std::string feed(std::string_view members) {
  return R"({"version": "https://jsonfeed.org/version/1.1", )" + std::string(members) + "}";
}

TEST(ParseJson, TrickyDocuments) {
  // Each case pairs a document with its expected outline or error message.
  const struct {
    std::string doc, want;
  } cases[] = {
      // Wrong types count as absent; "author" stands in when "authors" is not an array.
      {feed(R"("items": [{"id": "a", "title": 7, "url": 5, "content_html": {"x": 1},
                "content_text": "1 < 2", "summary": [], "date_published": 20200101,
                "authors": "Ann", "author": {"name": "Bob"}, "attachments": {"url": "/x"}}])"),
       "untitled | id=a by=Bob content=1 &lt; 2"},
      {feed(R"("items": [{"id": "a", "attachments": [{"url": "/a.mp3"}, "/b.mp3", {"url": 7},
                {"size": 1}, [{"url": "/c"}], {"url": " "}, {"url": "/d.ogg", "title": "x"}]}])"),
       "untitled | id=a enclosure=https://example.com/a.mp3 enclosure=https://example.com/d.ogg"},
      // The last of duplicate members wins, even when it has the wrong type.
      {feed(R"("title": "Old", "title": "New", "items": [{"id": "a", "title": "first", "title": 5,
                "summary": 5, "summary": "s", "author": {"name": "X", "name": "Y"},
                "authors": [{"name": "A"}], "authors": [], "url": "/1", "url": "/2"}])"),
       "title=New | id=a link=https://example.com/2 by=Y summary=s"},
      {feed(R"("items": [{"id": "lost"}], "items": [{"id": "kept", "id": " \tkept2 "}])"),
       "untitled | id=kept2"},
      {feed(R"("items": 5, "items": [], "title": 3)"), "untitled"},
      {feed(R"("items": [{"id": "x", "id": true, "url": "/p"}, {"id": null, "url": "/q"}])"),
       "untitled | id=https://example.com/p link=https://example.com/p"
       " | id=https://example.com/q link=https://example.com/q"},
      // Number ids as the parser writes them back, those that might overflow included.
      {feed(R"("items": [{"id": 42}, {"id": -7}, {"id": 0}, {"id": -0},
                {"id": 123456789012345678}, {"id": -123456789012345678}])"),
       "untitled | id=42 | id=-7 | id=0 | id=0 | id=123456789012345678 | id=-123456789012345678"},
      {feed(R"("items": [{"id": 1234567890123456789}, {"id": 18446744073709551615},
                {"id": -9223372036854775808}, {"id": 18446744073709551616}])"),
       "untitled | id=1234567890123456789 | id=18446744073709551615 | id=-9223372036854775808"
       " | id=1.8446744073709552e+19"},
      {feed(R"("items": [{"id": 1.5}, {"id": 1e2}, {"id": 1.0}, {"id": -0.0}, {"id": 0.1},
                {"id": 1E-7}, {"id": 2.5e+3}])"),
       "untitled | id=1.5 | id=100.0 | id=1.0 | id=-0.0 | id=0.1 | id=1e-07 | id=2500.0"},
      {feed(R"("items": [{"id": 0.5, "attachments": [{"url": "/a", "duration": 12.5e-1}]},
                {"id": 1e100}])"),
       "untitled | id=0.5 enclosure=https://example.com/a | id=1e+100"},
      // Members the reader does not use are passed over, whatever they hold.
      {R"({"extra": {"version": "x", "items": 5, "title": "inner", "authors": [{"name": "N"}]},
           "version": "https://jsonfeed.org/version/1", "title": "T",
           "items": [{"id": "a", "_x": {"id": "b", "title": "inner", "authors": [{"name": "Z"}]},
                      "meta": [[{"id": "c"}]], "author": {"name": "A", "x": {"name": "B"}}}]})",
       "title=T | id=a by=A"},
      // Only objects are items.
      {feed(R"("items": [1, "x", null, true, [{"id": "nested"}], {"id": "ok"}, {"url": "/u"}])"),
       "untitled | id=ok | id=https://example.com/u link=https://example.com/u"},
      // The feed's authors stand in, wherever they come in the document.
      {R"({"items": [{"id": "a"},
                     {"id": "b", "authors": [{"name": " "}], "author": {"name": "Own"}},
                     {"id": "c", "authors": [{"name": "  Pat "}, {"nom": "x"}, "Q"]}],
           "author": {"name": "Old"}, "authors": [{"name": "Feed"}],
           "version": "http://jsonfeed.org/version/1"})",
       "untitled | id=a by=Feed | id=b by=Own | id=c by=Pat"},
      {feed(R"("author": {"name": "Solo"}, "authors": "none", "items": [{"id": "a"}])"),
       "untitled | id=a by=Solo"},
      // Escapes in strings and keys.
      {feed(R"("items": [{"id": "e", "ti\u0074le": "caf\u00e9 \ud83d\ude00 \"q\" \/ \\ \b\f\n\r\t|",
                "content_html": "<p>\u003cx\u003e</p>", "summary": "\u0000"}])"),
       "untitled | id=e title=café 😀 \"q\" / \\ \b\f\n\r\t| content=<p><x></p> summary=" +
           std::string(1, '\0')},
      {feed("\"items\": [{\"id\": \"u\", \"title\": \"na\xC3\xAFve \xE2\x80\x93 \xF0\x9F\x98\x80 "
            "\\u00e9 \xC3\xBC\"}]"),
       "untitled | id=u title=na\xC3\xAFve \xE2\x80\x93 \xF0\x9F\x98\x80 \xC3\xA9 \xC3\xBC"},
      {feed(R"("items": [{"id": "d", "date_published": "2020-01-02T03:04:05Z",
                "date_modified": 1, "date_modified": "Thu, 02 Jan 2020 04:04:05 +0100"}])"),
       "untitled | id=d published=2020-01-02T03:04:05Z updated=2020-01-02T03:04:05Z"},
      // Refusals: no version beats items that are not an array.
      {R"({"items": 3})", "invalid feed: JSON document is not a JSON Feed (no version)"},
      {feed(R"("version": 1, "items": [])"),
       "invalid feed: JSON document is not a JSON Feed (no version)"},
      {R"({"version": "https://example.com/version/1", "items": []})",
       "invalid feed: JSON document is not a JSON Feed (no version)"},
      {feed(R"("items": [{"id": "a"}], "items": "x")"),
       "invalid feed: JSON Feed items is not an array"},
      // Malformed JSON, with the place the parser reports.
      {feed(R"("items": [{"id": "a"},]})"),
       syntax_error(71, "value - unexpected ']'; expected '[', '{', or a literal")},
      {feed(R"("items": [{"id": "a",}])"),
       syntax_error(70, "object key - unexpected '}'; expected string literal")},
      {feed(R"("items": [{"id": 1e999}])"), "invalid feed: JSON: number overflow parsing '1e999'"},
      {feed(R"("items": [{"id": 01}])"),
       syntax_error(67, "object - unexpected number literal; expected '}'")},
      {feed(R"("items": [{"id": -}])"),
       syntax_error(67, "value - invalid number; expected digit after '-'; last read: '-}'")},
      {feed("\"items\": [{\"id\": \"a\tb\"}]"),
       syntax_error(68, "value - invalid string: control character U+0009 (HT) must be escaped "
                        "to \\u0009 or \\t; last read: '\"a<U+0009>'")},
      {feed("\"items\": [{\"id\": \"abcdefghijklmnop\x01\"}]"),
       syntax_error(83, "value - invalid string: control character U+0001 (SOH) must be escaped "
                        "to \\u0001; last read: '\"abcdefghijklmnop<U+0001>'")},
      {feed("\"items\": [{\"id\": \"\xC3\x28\"}]"),
       syntax_error(68, "value - invalid string: ill-formed UTF-8 byte; last read: '\"\xC3('")},
      {feed("\"items\": [{\"id\": \"\xED\xA0\x80\"}]"),
       syntax_error(68, "value - invalid string: ill-formed UTF-8 byte; last read: '\"\xED\xA0'")},
      {feed(R"("items": [{"id": "\ud800"}])"),
       syntax_error(73, "value - invalid string: surrogate U+D800..U+DBFF must be followed by "
                        "U+DC00..U+DFFF; last read: '\"\\ud800\"'")},
      {feed(R"("items": [{"id": "\udc00\ud800"}])"),
       syntax_error(72, "value - invalid string: surrogate U+DC00..U+DFFF must follow "
                        "U+D800..U+DBFF; last read: '\"\\udc00'")},
      {feed(R"("items": [{"id": "\x"}])"),
       syntax_error(68, "value - invalid string: forbidden character after backslash; "
                        "last read: '\"\\x'")},
      {feed(R"("items": [{"id": tru}])"),
       syntax_error(69, "value - invalid literal; last read: '\"id\": tru}'")},
      {feed(R"("items": []} {})"),
       syntax_error(62, "value - unexpected '{'; expected end of input")},
      {feed(R"("items": [)"),
       syntax_error(59, "value - unexpected '}'; expected '[', '{', or a literal")},
      // The parser stops at a NUL byte after the document.
      {"{\"version\": \"https://jsonfeed.org/version/1\", \"items\": []}\0 rest ["s, "untitled"},
  };
  // On failure the document is printed next to the difference.
  for (const auto& c : cases) EXPECT_EQ(outline(c.doc), c.want) << c.doc;
}

// Nesting 100000 levels deep, in members the reader doesn't use, must neither stop the read nor
// change the result.
TEST(ParseJson, DeepNestingInUnusedMembers) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  std::string objects;
  for (int i = 0; i < 100000; ++i) objects += R"({"a":)";
  objects += "1" + std::string(100000, '}');
  // The deep arrays appear as an unused item member and as the feed's author value, and the nested
  // objects as the item's authors, which is not an array, so none yields an author.
  EXPECT_EQ(outline(feed(R"("items": [{"id": "a", "x": )" + deep + R"(, "authors": )" + objects +
                         "}], \"author\": " + deep)),
            "untitled | id=a");
  // Dropping the first '[' leaves one ']' too many: the text before the arrays ends at column 75,
  // so 99999 '[' fill columns 76 to 100074 and the last ']', where '}' is expected, falls at
  // column 200074.
  EXPECT_EQ(outline(feed(R"("items": [{"id": "a", "x": )" + deep.substr(1) + "}]")),
            "invalid feed: JSON: parse error at line 1, column 200074: syntax error while parsing "
            "object - unexpected ']'; expected '}'");
}

}  // namespace
