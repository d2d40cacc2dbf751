// The direct JSON writer of the article pages and the sidebar: byte for byte the document
// writer's compact dump, escapes and replacement of invalid UTF-8 included.
#include "api/folders.h"
#include "api/items.h"
#include "api/json_writer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using Doc = nlohmann::ordered_json;

std::string dump(const Doc& d) { return d.dump(-1, ' ', false, Doc::error_handler_t::replace); }

TEST(JsonWriter, StringsAreEscapedLikeTheDocumentWriter) {
  const std::string cases[] = {
      "",
      "plain",
      "quote \" and backslash \\ and slash /",
      "\b\f\n\r\t",
      std::string("\x00\x01\x1f\x7f", 4),
      "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",  // two-, three- and four-byte letters
      "bad \xff byte",
      "cut short \xe2\x82",
      "\xc0\xaf overlong",
      "surrogate \xed\xa0\x80 half",
  };
  for (const auto& text : cases) {
    api::JsonWriter w;
    w.string(text);
    EXPECT_EQ(std::move(w).take(), dump(Doc(text))) << text;
  }
}

TEST(JsonWriter, CommasSeparateValuesAndMembers) {
  api::JsonWriter w;
  w.begin_object();
  w.key("a").begin_array().number(1).null().begin_object().end_object().begin_array().end_array().end_array();
  w.key("b").string_or_null(std::nullopt);
  w.key("c").string_or_null(std::string("x"));
  w.end_object();
  EXPECT_EQ(std::move(w).take(), R"({"a":[1,null,{},[]],"b":null,"c":"x"})");
}

model::ItemSummary summary(std::int64_t id, bool full) {
  model::ItemSummary s;
  s.id = model::ItemId(id);
  s.slug = "article-" + std::to_string(id);
  s.feed_slug = "feed";
  s.feed_title = "A \"feed\"\n";
  s.published_at = core::Instant{1'700'000'000 + id, 0};
  s.fetched_at = core::Instant{0, 0};
  if (full) {
    s.url = url::Url::parse("https://example.com/a?b=c#d");
    s.title = "T\xc3\xa9";
    s.author = "Au";
    s.summary = "line\nbreak";
    s.read_at = core::Instant{5, 0};
    s.starred_at = core::Instant{-1, 0};
  }
  return s;
}

TEST(JsonWriter, PageMatchesTheDocumentForm) {
  for (bool more : {false, true}) {
    model::ItemPage page;
    page.items = {summary(1, true), summary(2, false)};
    if (more) page.next = model::ItemPosition{core::Instant{-5, 0}, model::ItemId(3)};
    Doc expected;
    expected["items"] = page.items;
    expected["next_cursor"] = more ? Doc("-5_3") : Doc(nullptr);
    EXPECT_EQ(api::items::page_json(page), dump(expected));
  }
  EXPECT_EQ(api::items::page_json({}), R"({"items":[],"next_cursor":null})");
}

TEST(JsonWriter, SidebarMatchesTheDocumentForm) {
  auto feed = [](const char* slug, std::uint32_t unread, bool site) {
    const std::string host = std::string("https://") + slug + ".example/";
    return model::SidebarFeed{
        .id = model::FeedId(1),
        .slug = slug,
        .title = std::string("Feed ") + slug,
        .url = *url::Url::parse(host + "feed"),
        .site_url = site ? url::Url::parse(host) : std::nullopt,
        .unread = unread,
        .last_error = site ? std::nullopt : std::optional<std::string>("request timed out"),
    };
  };
  model::Sidebar s;
  s.folders.push_back({model::Folder{model::FolderId(1), "news", "News \\ more"}, {feed("a", 2, true), feed("b", 3, false)}});
  s.folders.push_back({model::Folder{model::FolderId(2), "empty", "Empty"}, {}});
  s.uncategorized = {feed("c", 7, true)};
  s.starred = 4;

  auto folders = Doc::array();
  for (const auto& f : s.folders) {
    std::uint32_t unread = 0;
    for (const auto& x : f.feeds) unread += x.unread;
    Doc j;
    j["slug"] = f.folder.slug;
    j["name"] = f.folder.name;
    j["unread"] = unread;
    j["feeds"] = f.feeds;
    folders.push_back(std::move(j));
  }
  Doc expected;
  expected["total_unread"] = 12;
  expected["total_starred"] = 4;
  expected["folders"] = std::move(folders);
  expected["uncategorized"] = s.uncategorized;
  EXPECT_EQ(api::folders::sidebar_json(s), dump(expected));
  EXPECT_EQ(api::folders::sidebar_json({}),
            R"({"total_unread":0,"total_starred":0,"folders":[],"uncategorized":[]})");
}

}  // namespace
