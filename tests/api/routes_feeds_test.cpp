// The feed routes over real sockets: unsubscribe, the reader's title, the order of feeds.
#include "api/routes_fixture.h"

using namespace api_test;

namespace {

using FeedsTest = RoutesTest;

TEST_F(FeedsTest, UnsubscribeDeletesTheArticlesToo) {
  auto a = add_feed("Alpha");
  store(a.id, document({article("a1", "One", 100)}));
  auto r = call("DELETE", "/api/feeds/alpha");
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(scalar("SELECT count(*) FROM items"), 0);
  r = call("DELETE", "/api/feeds/alpha");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"error":"not found"})");
  // A known path asked with another method.
  r = call("PUT", "/api/feeds/alpha", "{}");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.header("allow"), "DELETE");
}

TEST_F(FeedsTest, RenameSetsAndClearsTheTitle) {
  add_feed("Alpha");
  add_feed("Beta");
  struct Step {
    const char* slug;
    const char* body;
    const char* answer;
    const char* stored;  // custom_title afterwards
  };
  const Step steps[] = {
      {"alpha", R"({"title":"Beta"})", R"({"slug":"beta-2"})", "Beta"},  // beta is taken
      {"beta-2", R"({"title":"Beta"})", R"({"slug":"beta-2"})", "Beta"},
      {"beta-2", R"({"title":""})", R"({"slug":"feed"})", ""},
      {"feed", R"({"title":"  Spaced  "})", R"({"slug":"spaced"})", "  Spaced  "},
      {"spaced", R"({"title":null})", R"({"slug":"alpha"})", "NULL"},
      {"alpha", R"({"title":"Zed"})", R"({"slug":"zed"})", "Zed"},
      {"zed", "{}", R"({"slug":"alpha"})", "NULL"},
      {"alpha", R"([null])", R"({"slug":"alpha"})", "NULL"},
  };
  for (const auto& s : steps) {
    auto r = call("PUT", std::string("/api/feeds/") + s.slug + "/title", s.body);
    EXPECT_EQ(r.status, 200) << s.body;
    EXPECT_EQ(r.body, s.answer) << s.body;
    auto stored = db.with_conn([](db::Connection& c) -> core::Result<std::string, db::DbError> {
      auto st = c.prepare("SELECT coalesce(custom_title, 'NULL') FROM feeds WHERE url LIKE '%/1'");
      if (!st) return core::unexpected(st.error());
      if (auto x = st->expect_row(); !x) return core::unexpected(x.error());
      return st->column_text(0);
    });
    EXPECT_EQ(*stored, s.stored) << s.body;
  }
  // Clearing a title that the feed never had keeps its slug.
  EXPECT_EQ(call("PUT", "/api/feeds/beta/title", "{}").body, R"({"slug":"beta"})");
  EXPECT_EQ(call("PUT", "/api/feeds/nothing/title", "{}").status, 404);
  EXPECT_EQ(call("PUT", "/api/feeds/alpha/title", R"({"title":5})").status, 422);
  EXPECT_EQ(call("PUT", "/api/feeds/alpha/title", R"({"title":"x"})", {"Content-Type: text/plain"}).status,
            415);
}

TEST_F(FeedsTest, MovePlacesTheFeedAndRenumbersTheGroup) {
  auto tech = must(db.create_folder("Tech"));
  for (auto t : {"A", "B", "C"}) add_feed(t, tech.id);
  add_feed("D");
  auto order = [&](std::optional<model::FolderId> folder) {
    std::string out;
    auto sb = must(db.sidebar());
    const auto& feeds = folder ? sb.folders[0].feeds : sb.uncategorized;
    for (const auto& f : feeds) out += f.slug;
    return out;
  };
  auto move = [&](const std::string& slug, const std::string& body) {
    return call("PUT", "/api/feeds/" + slug + "/position", body).status;
  };
  EXPECT_EQ(move("c", R"({"folder":"tech","index":0})"), 204);
  EXPECT_EQ(order(tech.id), "cab");
  EXPECT_EQ(move("c", R"({"folder":"tech","index":99})"), 204);
  EXPECT_EQ(order(tech.id), "abc");
  // Out of the folder: the folder keeps its gap, the order shown stays.
  EXPECT_EQ(move("b", R"({"index":0})"), 204);
  EXPECT_EQ(order(std::nullopt), "bd");
  EXPECT_EQ(order(tech.id), "ac");
  EXPECT_EQ(scalar("SELECT group_concat(position, '') FROM (SELECT position FROM feeds WHERE folder_id IS NOT NULL ORDER BY position)"), 2);
  EXPECT_EQ(move("d", R"({"folder":null,"index":0})"), 204);
  EXPECT_EQ(order(std::nullopt), "db");
  EXPECT_EQ(move("d", R"(["tech", 1])"), 204);
  EXPECT_EQ(order(tech.id), "adc");
  EXPECT_EQ(move("nothing", R"({"index":0})"), 404);
  EXPECT_EQ(move("a", R"({"folder":"nothing","index":0})"), 404);
  EXPECT_EQ(order(tech.id), "adc");
  EXPECT_EQ(move("a", R"({"folder":"tech"})"), 422);
  EXPECT_EQ(move("a", R"({"folder":"tech","index":1e2})"), 422);
}

}  // namespace
