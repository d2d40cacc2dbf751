// The sidebar and the folder routes over real sockets.
#include "api/routes_fixture.h"

using namespace api_test;

namespace {

using FoldersTest = RoutesTest;

// An empty library still answers with both totals at zero and empty folder and uncategorized
// lists, sent as application/json.
TEST_F(FoldersTest, EmptyLibrarySidebar) {
  auto r = call("GET", "/api/sidebar");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.body, R"({"total_unread":0,"total_starred":0,"folders":[],"uncategorized":[]})");
}

// Unread counts come from a2, b1 and c2, a total of 3: a1 is read and c1 is hidden. Starred counts
// come from a1 and c1, a total of 2. News has two unread and Empty keeps its place with none.
TEST_F(FoldersTest, SidebarCountsAndOrder) {
  auto news = must(db.create_folder("News"));
  must(db.create_folder("Empty"));
  auto a = add_feed("Alpha", news.id);
  auto b = add_feed("Beta", news.id);
  auto c = add_feed("Gamma");
  store(a.id, document({article("a1", "One", 100), article("a2", "Two", 200)}, "Alpha"));
  store(b.id, document({article("b1", "Three", 300)}, "Beta"));
  store(c.id, document({article("c1", "Four", 400), article("c2", "Five", 500)}, "Gamma"));
  // Read and hidden articles are not unread; a starred hidden one still counts as starred.
  exec("UPDATE items SET read_at = 1 WHERE guid = 'a1'");
  exec("UPDATE items SET hidden_at = 1, starred_at = 2 WHERE guid = 'c1'");
  exec("UPDATE items SET starred_at = 2 WHERE guid = 'a1'");
  // A last error and a site address set directly in the table are reported as they are stored.
  exec("UPDATE feeds SET last_error = 'server responded with 500', site_url = 'https://beta.example/' "
       "WHERE id = " + std::to_string(b.id.value));
  // The custom title replaces Gamma both in the title and in the slug, which becomes my-gamma.
  must(db.set_custom_title(c.id, "My Gamma"));

  auto r = call("GET", "/api/sidebar");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            R"({"total_unread":3,"total_starred":2,"folders":[)"
            R"({"slug":"news","name":"News","unread":2,"feeds":[)"
            R"({"slug":"alpha","title":"Alpha","url":"https://example.com/feed/1","site_url":null,"unread":1,"last_error":null},)"
            R"({"slug":"beta","title":"Beta","url":"https://example.com/feed/2","site_url":"https://beta.example/","unread":1,"last_error":"server responded with 500"}]},)"
            R"({"slug":"empty","name":"Empty","unread":0,"feeds":[]}],)"
            R"("uncategorized":[{"slug":"my-gamma","title":"My Gamma","url":"https://example.com/feed/3","site_url":null,"unread":1,"last_error":null}]})");

  // HEAD answers with an empty body but a content-length equal to the GET body's size.
  auto head = call("HEAD", "/api/sidebar");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header("content-length"), std::to_string(r.body.size()));
}

// Repeated calls must reflect changes from a second Db opened on the same file: marking one
// article read and starred gives 1/1, and a later read through the test's own Db gives 0/1.
TEST_F(FoldersTest, KeptSidebarAnswerFollowsWritesOfEveryProcess) {
  auto a = add_feed("Alpha");
  store(a.id, document({article("a1", "One", 100), article("a2", "Two", 200)}, "Alpha"));
  auto total = [&] {
    auto r = call("GET", "/api/sidebar");
    EXPECT_EQ(r.status, 200);
    auto j = nlohmann::json::parse(r.body);
    return std::to_string(j["total_unread"].get<int>()) + "/" + std::to_string(j["total_starred"].get<int>());
  };
  EXPECT_EQ(total(), "2/0");
  EXPECT_EQ(total(), "2/0");
  // Another process's connection to the same file.
  db::Db other = must(db::Db::open(db.path()));
  must(other.set_marks(must(other.item_id("alpha", "one")), true, true));
  EXPECT_EQ(total(), "1/1");
  must(db.set_read(must(db.item_id("alpha", "two")), true));
  EXPECT_EQ(total(), "0/1");
}

// Each created folder's position is its order of creation, so four creations give positions 0
// through 3.
TEST_F(FoldersTest, CreateNamesAndSlugs) {
  auto r = call("POST", "/api/folders", R"({"name":"News"})");
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, R"({"slug":"news","name":"News"})");
  // Names compare case-sensitively; slugs are lower case.
  r = call("POST", "/api/folders", R"({"name":"News"})");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, R"({"error":"already exists"})");
  // The name news differs from News, so it is accepted, but the slug news is taken and it gets
  // news-2.
  r = call("POST", "/api/folders", R"({"name":"news"})");
  EXPECT_EQ(r.body, R"({"slug":"news-2","name":"news"})");
  // Kept exactly as sent, blank ones too.
  r = call("POST", "/api/folders", R"({"name":"  "})");
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, R"({"slug":"folder","name":"  "})");
  // The array form.
  r = call("POST", "/api/folders", R"(["Reading"])");
  EXPECT_EQ(r.body, R"({"slug":"reading","name":"Reading"})");
  // An empty array and an object without name are both refused with 422; the object form's message
  // names the missing field.
  r = call("POST", "/api/folders", "[]");
  EXPECT_EQ(r.status, 422);
  r = call("POST", "/api/folders", "{}");
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.body, "Failed to deserialize the JSON body into the target type: missing field `name` at line 1 column 2");
  EXPECT_EQ(scalar("SELECT group_concat(position, '') FROM (SELECT position FROM folders ORDER BY id)"),
            123);  // "0123": each goes last
}

// Renaming news-2 to its own name keeps the slug and answers 200; renaming it to News clashes with
// the first folder and gets 409.
TEST_F(FoldersTest, RenameKeepsOrFreesSlugs) {
  must(db.create_folder("News"));
  auto second = must(db.create_folder("news"));  // slug news-2
  EXPECT_EQ(second.slug, "news-2");
  auto r = call("PATCH", "/api/folders/news-2", R"({"name":"news"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"slug":"news-2"})");
  r = call("PATCH", "/api/folders/news-2", R"({"name":"News"})");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, R"({"error":"already exists"})");
  must(db.delete_folder(must(db.folder_id("news"))));
  // The lower slug is free now: an unchanged name takes it.
  r = call("PATCH", "/api/folders/news-2", R"({"name":"news"})");
  EXPECT_EQ(r.body, R"({"slug":"news"})");
  r = call("PATCH", "/api/folders/nothing", R"({"name":"x"})");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"error":"not found"})");
  // The body is decoded before the slug is looked up.
  r = call("PATCH", "/api/folders/nothing", "{");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
}

// Deleting a folder moves its feed to uncategorized with its unread count unchanged, and deleting
// it again gets 404.
TEST_F(FoldersTest, DeleteLeavesTheFeedsOutsideAnyFolder) {
  auto news = must(db.create_folder("News"));
  auto a = add_feed("Alpha", news.id);
  store(a.id, document({article("a1", "One", 100)}));
  auto r = call("DELETE", "/api/folders/news");
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  r = call("GET", "/api/sidebar");
  EXPECT_EQ(nlohmann::json::parse(r.body)["uncategorized"][0]["slug"], "alpha");
  EXPECT_EQ(nlohmann::json::parse(r.body)["uncategorized"][0]["unread"], 1);
  EXPECT_EQ(call("DELETE", "/api/folders/news").status, 404);
}

// Index 1000 lies past the end and puts c last; the positions are then renumbered to 0, 1 and 2,
// whose concatenated text 012 scalar reads as 12.
TEST_F(FoldersTest, MoveRenumbersEveryFolder) {
  for (auto name : {"A", "B", "C"}) must(db.create_folder(name));
  auto order = [&] {
    std::string out;
    for (const auto& f : must(db.folders())) out += f.slug;
    return out;
  };
  EXPECT_EQ(call("PUT", "/api/folders/c/position", R"({"index":0})").status, 204);
  EXPECT_EQ(order(), "cab");
  EXPECT_EQ(call("PUT", "/api/folders/c/position", R"({"index":1000})").status, 204);
  EXPECT_EQ(order(), "abc");
  EXPECT_EQ(scalar("SELECT group_concat(position, '') FROM (SELECT position FROM folders ORDER BY position)"), 12);
  // A negative index and a fractional one get 422; an unknown folder gets 404.
  auto r = call("PUT", "/api/folders/a/position", R"({"index":-1})");
  EXPECT_EQ(r.status, 422);
  EXPECT_TRUE(r.body.starts_with("Failed to deserialize the JSON body into the target type: index: ")) << r.body;
  r = call("PUT", "/api/folders/a/position", R"({"index":1.5})");
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(call("PUT", "/api/folders/zzz/position", R"({"index":0})").status, 404);
}

// One stored feed address that does not parse makes the whole sidebar answer 500 with the generic
// error body.
TEST_F(FoldersTest, UnexpectedLibraryFailureIsInternal) {
  // A feed address the URL parser refuses makes the sidebar fail as a whole.
  add_feed("Alpha");
  exec("UPDATE feeds SET url = 'not a url'");
  auto r = call("GET", "/api/sidebar");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"error":"internal error"})");
}

}  // namespace
