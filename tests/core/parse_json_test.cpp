// JSON Feed 1.0 and 1.1 as the reader sees them.
#include <gtest/gtest.h>

#include "parse_fixture.h"

namespace {

using parse_fixture::error_of;
using parse_fixture::read;
using parse_fixture::rfc3339;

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
  ASSERT_EQ(doc.links.size(), 2u);
  EXPECT_FALSE(doc.links[0].rel.has_value());
  EXPECT_EQ(doc.links[1].rel, "self");
  ASSERT_EQ(doc.entries.size(), 3u);

  const auto& a = doc.entries[0];
  EXPECT_EQ(a.id, "1");
  ASSERT_EQ(a.links.size(), 3u);
  EXPECT_EQ(a.links[0].href, "https://example.com/blog/posts/1");
  EXPECT_EQ(a.links[1].rel, "related");
  EXPECT_EQ(a.links[2].href, "https://example.com/a.mp3");
  EXPECT_EQ(a.links[2].rel, "enclosure");
  EXPECT_EQ(a.title, "First");
  EXPECT_EQ(a.content, "<p>Hi</p>");
  EXPECT_EQ(a.summary, "Fish &amp; chips");  // plain text made HTML
  EXPECT_EQ(a.authors, std::vector<std::string>{"Ann"});
  EXPECT_EQ(rfc3339(a.published), "2020-01-02T03:04:05Z");
  EXPECT_EQ(rfc3339(a.updated), "2020-01-02T23:00:00Z");

  const auto& b = doc.entries[1];
  EXPECT_EQ(b.id, "42");  // numbers are taken as ids
  EXPECT_EQ(b.content, "a &lt; b");
  EXPECT_FALSE(b.title.has_value());  // wrong type: absent
  EXPECT_EQ(b.authors, std::vector<std::string>{"Feed Author"});

  EXPECT_EQ(doc.entries[2].authors, std::vector<std::string>{"Old Style"});
}

TEST(ParseJson, Refusals) {
  EXPECT_EQ(error_of(R"({"title": "no version", "items": []})"),
            "invalid feed: JSON document is not a JSON Feed (no version)");
  EXPECT_EQ(error_of(R"({"version": "https://jsonfeed.org/version/1", "items": {}})"),
            "invalid feed: JSON Feed items is not an array");
  EXPECT_TRUE(error_of(R"({"version": "https://jsonfeed.org/version/1", "items": [)").starts_with("invalid feed: JSON: "));
  auto doc = read("\xEF\xBB\xBF  {\"version\": \"https://jsonfeed.org/version/1\"}");
  EXPECT_TRUE(doc.entries.empty());
}

}  // namespace
