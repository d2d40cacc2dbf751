/*
 * Tests how articles are listed and marked over a fixed library of two feeds in a folder, one feed
 * outside it, and an empty folder. Pages are ordered by published second and then by id, and a
 * position carried between pages continues the walk. Scopes, the unread filter, hidden articles,
 * read and star marks, the JSON of articles and per-feed hiding are each checked against the five
 * articles made in SetUp. Tests set marks straight through SQL with exec. They read the results
 * back with scalar and text.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "library.h"

namespace {

using store_test::address;
using store_test::article;
using store_test::at;
using store_test::document;
using store_test::exec;
using store_test::Library;
using store_test::must;
using store_test::scalar;
using Kind = db::DbError::Kind;
using Scope = model::ItemScope;

const Scope kAll{Scope::All{}};
const Scope kStarred{Scope::Starred{}};

// Runs one query per article to turn a page back into its stored guids, keeping the page's order.
std::vector<std::string> guids(Library& lib, const model::ItemPage& page) {
  std::vector<std::string> out;
  for (const auto& s : page.items)
    out.push_back(lib.text("SELECT guid FROM items WHERE id = " + std::to_string(s.id.value)));
  return out;
}

using Vs = std::vector<std::string>;

// Published seconds: a 500, b 400, c 300, d 300, e 100. That gives the list order a, b, d, c, e.
// Feed one holds a and c, feed two holds b and d, and loose holds e.
class Items : public Library {
 protected:
  // Two feeds in a folder and one outside; articles a..e with a tie on published_at.
  void SetUp() override {
    folder = must(db.create_folder("Folder")).id;
    empty_folder = must(db.create_folder("Empty")).id;
    one = add_feed("One", folder).id;
    two = add_feed("Two", folder).id;
    loose = add_feed("Loose").id;
    // The last argument is the fetch time. Mark-read cutoffs compare against it, as e's later 2000
    // shows.
    store(one, document({article("a", "A", 500), article("c", "C", 300)}), 1000);
    store(two, document({article("b", "B", 400), article("d", "D", 300)}), 1000);
    store(loose, document({article("e", "E", 100)}), 2000);
  }

  // Wraps list_items: at most `size` articles following `after`, optionally only unread ones.
  model::ItemPage page(const Scope& scope, std::uint32_t size,
                       std::optional<model::ItemPosition> after = {}, bool unread = false) {
    return must(db.list_items(scope, unread, after, size));
  }

  model::FolderId folder, empty_folder;
  model::FeedId one, two, loose;
};

TEST_F(Items, PagesWalkTheWholeListWithoutOverlap) {
  // c and d share a second: the larger id (d, stored later) comes first.
  const Vs everything{"a", "b", "d", "c", "e"};
  EXPECT_EQ(guids(*this, page(kAll, 50)), everything);
  // For every page size, following `next` visits each article once, in list order. The loop guard
  // of 10 pages ends the test if the walk never stops.
  for (std::uint32_t size : {1u, 2u, 4u}) {
    Vs walked;
    std::optional<model::ItemPosition> after;
    for (int pages = 0;; ++pages) {
      ASSERT_LT(pages, 10);
      auto p = page(kAll, size, after);
      ASSERT_LE(p.items.size(), size);
      for (auto& g : guids(*this, p)) walked.push_back(g);
      if (!p.next) break;
      // `next` is the position (time and id) of the page's last article.
      EXPECT_EQ(p.next->id, p.items.back().id);
      EXPECT_EQ(p.next->published_at, p.items.back().published_at);
      after = p.next;
    }
    EXPECT_EQ(walked, everything) << "page size " << size;
  }
}

TEST_F(Items, ExactlyAFullPageHasNoNextPosition) {
  // `next` appears only when more articles follow. Five of five gives none, while feed one with
  // size 1 gives a next that leads to c and then to none.
  auto p = page(kAll, 5);
  EXPECT_EQ(p.items.size(), 5u);
  EXPECT_EQ(p.next, std::nullopt);
  auto feed_page = page(Scope{Scope::Feed{one}}, 1);
  EXPECT_EQ(guids(*this, feed_page), Vs{"a"});
  ASSERT_TRUE(feed_page.next);
  auto rest = page(Scope{Scope::Feed{one}}, 1, feed_page.next);
  EXPECT_EQ(guids(*this, rest), Vs{"c"});
  EXPECT_EQ(rest.next, std::nullopt);
}

// Only the whole second and the id are compared. (300 s, d's id) gives c and e. (300 s, an id
// above every other) gives d, c and e.
TEST_F(Items, PositionsCompareAtTheWholeSecond) {
  auto d = id_of(two, "d");
  // Just after d in the tie: only c (smaller id, same second) and older ones follow.
  EXPECT_EQ(guids(*this, page(kAll, 50, model::ItemPosition{at(300, 999'999'999), d})),
            (Vs{"c", "e"}));
  // A position inside a second but with an id above every other counts the whole second.
  EXPECT_EQ(guids(*this, page(kAll, 50, model::ItemPosition{at(300, 1), model::ItemId{1'000'000}})),
            (Vs{"d", "c", "e"}));
}

TEST_F(Items, Scopes) {
  exec(db, "UPDATE items SET starred_at = 5 WHERE guid IN ('b', 'e')");
  // The folder scope covers feeds one and two. The starred scope keeps the list order.
  EXPECT_EQ(guids(*this, page(Scope{Scope::Folder{folder}}, 50)), (Vs{"a", "b", "d", "c"}));
  EXPECT_EQ(guids(*this, page(Scope{Scope::Folder{empty_folder}}, 50)), Vs{});
  EXPECT_EQ(guids(*this, page(Scope{Scope::Feed{two}}, 50)), (Vs{"b", "d"}));
  EXPECT_EQ(guids(*this, page(kStarred, 50)), (Vs{"b", "e"}));
}

TEST_F(Items, UnreadOnlyTogetherWithAPosition) {
  exec(db, "UPDATE items SET read_at = 1 WHERE guid IN ('a', 'c')");
  // With a and c read, only b, d and e list. After b's position, only d and e remain.
  EXPECT_EQ(guids(*this, page(kAll, 50, {}, true)), (Vs{"b", "d", "e"}));
  auto b = id_of(two, "b");
  EXPECT_EQ(guids(*this, page(kAll, 50, model::ItemPosition{at(400), b}, true)), (Vs{"d", "e"}));
}

TEST_F(Items, HiddenArticlesAreNeverListedButStayReachable) {
  // A hidden article appears in no scope, not even when starred.
  exec(db, "UPDATE items SET hidden_at = 1, starred_at = 2 WHERE guid = 'a'");
  EXPECT_EQ(guids(*this, page(kAll, 50)), (Vs{"b", "d", "c", "e"}));
  EXPECT_EQ(guids(*this, page(kStarred, 50)), Vs{});
  EXPECT_EQ(guids(*this, page(Scope{Scope::Feed{one}}, 50)), Vs{"c"});

  // item_id takes a feed slug and an article slug. A hidden article is still found and opened, and
  // marking it read leaves it hidden.
  auto id = must(db.item_id("one", "a"));
  EXPECT_EQ(id, id_of(one, "a"));
  auto item = must(db.get_item(id));
  EXPECT_EQ(item.slug, "a");
  must(db.set_read(id, true));
  EXPECT_EQ(scalar(db, "SELECT hidden_at FROM items WHERE guid = 'a'"), 1);
}

TEST_F(Items, ItemIdNeedsTheArticleInThatFeed) {
  EXPECT_EQ(must(db.item_id("two", "b")), id_of(two, "b"));
  EXPECT_EQ(must(db.item_id("one", "a")), id_of(one, "a"));
  // The article slug has to belong to that feed: b is in two, not one.
  auto elsewhere = db.item_id("one", "b");
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().kind(), Kind::NotFound);
  auto missing = db.get_item(model::ItemId{12345});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), Kind::NotFound);
}

TEST_F(Items, OpenedArticleAndItsJson) {
  auto feed = add_feed("Own Title");
  // feed_title and feed_slug come from the custom title. The stored url has its scheme and host
  // lower-cased and the space percent-encoded. fetched_at comes from the fetch time given to
  // store.
  must(db.set_custom_title(feed.id, "Shown Title"));
  auto doc = document({article("g", "Title", 0)});
  doc.items[0].url = address("HTTPS://Example.COM/a b");
  doc.items[0].author = "Ann";
  doc.items[0].summary = "Plain";
  doc.items[0].content_html = core::SanitizedHtml::from_stored("<p>Body</p>");
  store(feed.id, doc, 1714566896);

  auto item = must(db.get_item(id_of(feed.id, "g")));
  EXPECT_EQ(item.feed_id, feed.id);
  nlohmann::ordered_json j = item;
  EXPECT_EQ(j.dump(),
            R"({"slug":"title","feed_slug":"shown-title","feed_title":"Shown Title",)"
            R"("url":"https://example.com/a%20b","title":"Title","author":"Ann","summary":"Plain",)"
            R"("published_at":"1970-01-01T00:00:00Z","fetched_at":"2024-05-01T12:34:56Z",)"
            R"("read_at":null,"starred_at":null,"content_html":"<p>Body</p>"})");

  // Stored values that do not convert fail nothing.
  exec(db,
       "UPDATE items SET url = 'no scheme', title = NULL, content_html = NULL, read_at = 60, "
       "starred_at = 9223372036854775807 WHERE guid = 'g'");
  auto summary = page(Scope{Scope::Feed{feed.id}}, 1).items.at(0);
  nlohmann::ordered_json s = summary;
  // The url without a scheme reads as null. read_at 60 is one minute after time zero. The
  // starred_at at the largest 64-bit integer comes out as time zero, and the summary JSON carries
  // no content_html.
  EXPECT_EQ(
      s.dump(),
      R"({"slug":"title","feed_slug":"shown-title","feed_title":"Shown Title","url":null,)"
      R"("title":null,"author":"Ann","summary":"Plain","published_at":"1970-01-01T00:00:00Z",)"
      R"("fetched_at":"2024-05-01T12:34:56Z","read_at":"1970-01-01T00:01:00Z",)"
      R"("starred_at":"1970-01-01T00:00:00Z"})");
  nlohmann::ordered_json opened = must(db.get_item(summary.id));
  EXPECT_TRUE(opened["content_html"].is_null());
}

// ---- marks ----

TEST_F(Items, MarkReadCoversWhatTheReaderWasShown) {
  // The cutoff is 1999.999 s. b is hidden, c is already read and keeps its time, and e was fetched
  // after the cutoff, so only a and d are marked. The second call has nothing left to mark.
  exec(db, "UPDATE items SET hidden_at = 1 WHERE guid = 'b'");
  exec(db, "UPDATE items SET read_at = 3 WHERE guid = 'c'");
  // e was stored at 2000, after the reader's list.
  EXPECT_EQ(must(db.mark_read(kAll, at(1999, 999'000'000))), 2u);
  EXPECT_EQ(text("SELECT group_concat(guid, '') FROM (SELECT guid FROM items WHERE read_at IS NULL "
                 "ORDER BY guid)"),
            "be");
  EXPECT_EQ(scalar(db, "SELECT read_at FROM items WHERE guid = 'c'"), 3);
  // A newly marked article gets the current time, not the cutoff.
  EXPECT_GT(scalar(db, "SELECT read_at FROM items WHERE guid = 'a'"), 1'600'000'000);
  EXPECT_EQ(must(db.mark_read(kAll, at(1999))), 0u);
}

TEST_F(Items, MarkReadStaysInsideItsScope) {
  // Each scope marks only its own articles: b and d, then a and c, then the starred e. The empty
  // folder marks nothing, leaving a, b, c and d unread.
  EXPECT_EQ(must(db.mark_read(Scope{Scope::Feed{two}}, at(5000))), 2u);
  EXPECT_EQ(must(db.mark_read(Scope{Scope::Folder{folder}}, at(5000))), 2u);  // a, c
  exec(db, "UPDATE items SET read_at = NULL");
  exec(db, "UPDATE items SET starred_at = 1 WHERE guid = 'e'");
  EXPECT_EQ(must(db.mark_read(kStarred, at(5000))), 1u);
  EXPECT_EQ(must(db.mark_read(Scope{Scope::Folder{empty_folder}}, at(5000))), 0u);
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM items WHERE read_at IS NULL"), 4);
}

TEST_F(Items, MarksKeepTheirFirstTime) {
  // Setting a mark that is already there keeps its first time. Clearing sets NULL, and setting
  // again takes the current time. An unknown id gives NotFound for either mark.
  auto a = id_of(one, "a");
  exec(db, "UPDATE items SET read_at = 42, starred_at = 43 WHERE guid = 'a'");
  must(db.set_read(a, true));
  must(db.set_starred(a, true));
  EXPECT_EQ(text("SELECT read_at || ',' || starred_at FROM items WHERE guid = 'a'"), "42,43");
  must(db.set_read(a, false));
  must(db.set_starred(a, false));
  EXPECT_EQ(text("SELECT quote(read_at) || ',' || quote(starred_at) FROM items WHERE guid = 'a'"),
            "NULL,NULL");
  must(db.set_read(a, false));  // clearing twice is no failure
  must(db.set_read(a, true));
  EXPECT_GT(scalar(db, "SELECT read_at FROM items WHERE guid = 'a'"), 1'600'000'000);

  for (auto r :
       {db.set_read(model::ItemId{999}, true), db.set_starred(model::ItemId{999}, false)}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::NotFound);
  }
}

TEST_F(Items, BothMarksStandOrFallTogether) {
  auto a = id_of(one, "a");
  // nullopt leaves that mark as it is.
  must(db.set_marks(a, true, true));
  EXPECT_EQ(scalar(db, "SELECT read_at IS NOT NULL AND starred_at IS NOT NULL FROM items WHERE guid = 'a'"), 1);
  must(db.set_marks(a, std::nullopt, false));
  EXPECT_EQ(text("SELECT (read_at IS NOT NULL) || ',' || quote(starred_at) FROM items WHERE guid = 'a'"), "1,NULL");
  must(db.set_marks(a, std::nullopt, std::nullopt));

  // The star fails after the read mark was written: the read mark goes back too.
  exec(db, "UPDATE items SET read_at = NULL; CREATE TRIGGER refuse_star BEFORE UPDATE OF starred_at ON items "
           "BEGIN SELECT RAISE(ABORT, 'no stars'); END;");
  auto r = db.set_marks(a, true, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(text("SELECT quote(read_at) || ',' || quote(starred_at) FROM items WHERE guid = 'a'"), "NULL,NULL");
  auto missing = db.set_marks(model::ItemId{999}, true, true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), Kind::NotFound);
}

TEST_F(Items, StarringAHiddenArticleLeavesItHidden) {
  exec(db, "UPDATE items SET hidden_at = 7 WHERE guid = 'c'");
  // Starring neither unhides the article nor brings it into the starred list.
  must(db.set_starred(id_of(one, "c"), true));
  EXPECT_EQ(scalar(db, "SELECT hidden_at FROM items WHERE guid = 'c'"), 7);
  EXPECT_EQ(guids(*this, page(kStarred, 50)), Vs{});
}

// ---- the article side of the filters ----

TEST_F(Items, HidingAndShowingByGuid) {
  // set_hidden acts only on guids in the given feed. Starred articles are not hidden, and unknown
  // or repeated guids are skipped. It returns (newly hidden, newly shown). Here a is hidden, c is
  // starred, and b and d belong to feed two, which gives (1, 0).
  exec(db, "UPDATE items SET starred_at = 1 WHERE guid = 'c'");
  exec(db, "UPDATE items SET hidden_at = 5 WHERE guid = 'd'");
  const std::vector<std::string> hide{"a", "c", "nothing", "a"};
  const std::vector<std::string> show{"d", "b"};
  // In feed one: a is hidden, c is starred and stays; b and d belong to feed two.
  EXPECT_EQ(must(db.set_hidden(one, hide, show)), (std::pair<std::uint64_t, std::uint64_t>{1, 0}));
  auto first = scalar(db, "SELECT hidden_at FROM items WHERE guid = 'a'");
  EXPECT_GT(first, 1'600'000'000);
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM items WHERE hidden_at IS NOT NULL"), 2);

  exec(db, "UPDATE items SET hidden_at = 10 WHERE guid = 'a'");
  // In feed two, b is hidden and d, hidden earlier, is shown, which gives (1, 1).
  EXPECT_EQ(must(db.set_hidden(two, std::vector<std::string>{"b"}, std::vector<std::string>{"d"})),
            (std::pair<std::uint64_t, std::uint64_t>{1, 1}));
  // Hiding again keeps the first time and counts nothing.
  EXPECT_EQ(must(db.set_hidden(one, std::vector<std::string>{"a"}, {})),
            (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
  EXPECT_EQ(scalar(db, "SELECT hidden_at FROM items WHERE guid = 'a'"), 10);
  EXPECT_EQ(must(db.set_hidden(one, {}, {})), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));

  // show_all shows every hidden article of the feed and counts them. A second call finds none.
  EXPECT_EQ(must(db.show_all(two)), 1u);
  EXPECT_EQ(must(db.show_all(two)), 0u);
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM items WHERE hidden_at IS NOT NULL"), 1);
}

TEST_F(Items, JudgeableArticlesAreTheUnstarredOnes) {
  must(db.set_custom_title(one, "Custom"));
  exec(db, "UPDATE items SET hidden_at = 1 WHERE guid = 'a'");
  exec(db, "UPDATE items SET summary = 'about c', starred_at = NULL WHERE guid = 'c'");
  // Gives the document's title and the feed's unstarred articles, hidden ones included.
  auto [title, articles] = must(db.judgeable_articles(one));
  EXPECT_EQ(title, "Feed");  // the document's title, not the custom one
  std::vector<std::string> seen;
  for (auto& a : articles)
    seen.push_back(a.guid + ":" + a.title.value_or("-") + ":" + a.summary.value_or("-"));
  // The articles are sorted because their order is not part of what is checked.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (Vs{"a:A:-", "c:C:about c"}));

  exec(db, "UPDATE items SET starred_at = 1 WHERE guid = 'a'");
  EXPECT_EQ(must(db.judgeable_articles(one)).second.size(), 1u);
  // An unknown feed gives NotFound.
  auto gone = db.judgeable_articles(model::FeedId{99});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), Kind::NotFound);
}

}  // namespace
