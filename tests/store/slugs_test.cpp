// Slugs, free slugs against the library, and manual ordering.
#include <gtest/gtest.h>

#include <unordered_set>

#include "db/feeds.h"
#include "db/folders.h"
#include "db/order.h"
#include "slugs.h"
#include "store_fixture.h"

using store_test::TempDir;
using store_test::exec;
using store_test::open_library;

TEST(Slugs, Slugify) {
  // Strings of 79, 80 and 81 bytes sit around the 80-byte limit the cases below rely on.
  const std::string w79(79, 'w');
  const std::string w80(80, 'x');
  const std::string w81(81, 'y');
  struct Case {
    std::string text;
    std::string fallback;
    std::string slug;
  };
  // Letters are transliterated, and any run of other characters becomes one hyphen, trimmed at
  // both ends. When nothing is left the fallback is returned as given, even if it is not itself a
  // slug. Long slugs are cut at the last whole word that fits, or at 80 bytes when the first word
  // alone is longer. For example, 40 a's, 39 b's and "c" give 40+1+39 = 80 bytes; adding "-c"
  // would make 82, so "c" is dropped.
  const Case cases[] = {
      {"Hello, World!", "feed", "hello-world"},
      {"  Tea & Cakes  ", "feed", "tea-cakes"},
      {"", "feed", "feed"},
      {"!!!", "folder", "folder"},
      {"   ", "article", "article"},
      {"---a---b---", "feed", "a-b"},
      {"Ünïcödé Crème brûlée", "feed", "unicode-creme-brulee"},
      {"e\xcc\x81te\xcc\x81", "feed", "ete"},         // combining marks add nothing
      {"Straße", "feed", "strasse"},
      {"中文 新闻", "feed", "zhong-wen-xin-wen"},
      {"Ελληνικά", "feed", "ellenika"},
      {"😀 smile", "feed", "smile"},                   // no entry: a separator
      {"a😀b", "feed", "a-b"},
      {"bad\xff" "byte", "feed", "bad-byte"},          // an invalid byte is a separator too
      {"2024: Year", "feed", "2024-year"},
      {"Fallback Not Slugged", "Not A Slug!", "fallback-not-slugged"},
      {"%%%", "Not A Slug!", "Not A Slug!"},
      {w80, "feed", w80},                             // exactly 80 bytes stays whole
      {w79 + "-ab", "feed", w79},                     // cut after the last whole word
      {"ab-" + w79, "feed", "ab"},
      {w81 + " tail", "feed", std::string(80, 'y')},  // first word alone too long
      {std::string(40, 'a') + " " + std::string(39, 'b') + " c", "feed",
       std::string(40, 'a') + "-" + std::string(39, 'b')},
  };
  for (const auto& c : cases) {
    std::string got = slugs::slugify(c.text, c.fallback);
    EXPECT_EQ(got, c.slug) << c.text;
    // The length bound applies only when the result is not the fallback; in that case the size is
    // compared with itself, which always passes.
    EXPECT_LE(got.size(), c.slug == c.fallback ? got.size() : slugs::kMaxLen);
  }
}

// unique_slug tries the base, then base-2, base-3 and so on, and returns the first one not taken.
// A gap is used: with only "news-3" taken, "news" is returned. The suffix may go past the length
// limit: an 80-byte base gives 82 bytes.
TEST(Slugs, UniqueSlug) {
  auto unique = [](const std::string& base, std::unordered_set<std::string> taken) {
    return slugs::unique_slug(base, [&](const std::string& s) { return taken.contains(s); });
  };
  EXPECT_EQ(unique("news", {}), "news");
  EXPECT_EQ(unique("news", {"news", "news-2"}), "news-3");
  EXPECT_EQ(unique("news", {"news-3"}), "news");
  EXPECT_EQ(unique("news", {"news", "news-3"}), "news-2");
  std::string b80(80, 'b');
  std::string got = unique(b80, {b80});
  EXPECT_EQ(got.size(), 82u);
  EXPECT_EQ(got, b80 + "-2");
}

// slugs::Taken gives its answer from the slugs inserted into it. Each round checks that it gives
// the same answer as unique_slug over a plain set of those same slugs.
TEST(Slugs, TakenChoosesExactlyWhatUniqueSlugChooses) {
  // Bases that clash with each other's candidates ("news-2" is both a base and a candidate),
  // with some choices left unused, as a refused row leaves its slug free.
  const std::string bases[] = {"news", "news", "news-2", "news", "a", "news-3", "a", "news", "a-2", "a"};
  slugs::Taken taken;
  taken.insert("news-4");
  std::unordered_set<std::string> plain{"news-4"};
  // Forty rounds go through the ten bases four times. Rounds where round % 7 is 3 leave their
  // choice uninserted, so it must be offered again later.
  for (int round = 0; round < 40; ++round) {
    const std::string& base = bases[round % std::size(bases)];
    const std::string want =
        slugs::unique_slug(base, [&](const std::string& s) { return plain.contains(s); });
    ASSERT_EQ(taken.unique(base), want) << "round " << round;
    if (round % 7 == 3) continue;  // not stored: stays free
    taken.insert(want);
    plain.insert(want);
  }
  // After the forty rounds the "news" base has grown as far as news-12.
  EXPECT_TRUE(taken.contains("news-12"));
}

// The existing slugs are news, news-2, news-2-3, newsroom, new and news-3x.
TEST(Slugs, FreeSlugsReadOnlyTheBaseAndItsContinuations) {
  TempDir dir;
  db::Db db = open_library(dir);
  exec(db, "INSERT INTO feeds (slug, position, url, title, next_fetch_at) VALUES "
           "('news', 0, 'https://a.example/', 'a', 0), ('news-2', 1, 'https://b.example/', 'b', 0), "
           "('news-2-3', 2, 'https://c.example/', 'c', 0), ('newsroom', 3, 'https://d.example/', 'd', 0), "
           "('new', 4, 'https://e.example/', 'e', 0), ('news-3x', 5, 'https://f.example/', 'f', 0)");
  auto free = [&](std::string_view title) {
    return db.with_conn([&](db::Connection& c) { return db::feeds::free_feed_slug(c, title, std::nullopt); })
        .value();
  };
  // "news" and "news-2" are taken, so the answer is news-3. news-3x does not clash because only
  // exact matches count.
  EXPECT_EQ(free("News"), "news-3");
  // news-2 is taken and news-2-2 is free; news-2-3 does not affect it.
  EXPECT_EQ(free("News 2"), "news-2-2");
  EXPECT_EQ(free("Newsroom"), "newsroom-2");
  EXPECT_EQ(free("New"), "new-2");
  // "ne" is free even though "new" and "news" start with it.
  EXPECT_EQ(free("Ne"), "ne");
}

// Passing the folder's own id leaves its current slug out, so renaming folder 1 to "NEWS" keeps
// "news". With no id, "news" is taken and the result is news-2.
TEST(Slugs, FreeFolderSlugLeavesTheFolderItselfOut) {
  TempDir dir;
  db::Db db = open_library(dir);
  exec(db, "INSERT INTO folders (id, slug, name, position) VALUES "
           "(1, 'news', 'News', 0), (2, 'two', 'Two', 1), (3, 'three', 'Three', 2)");
  auto slug = [&](std::string_view name, std::optional<db::FolderId> own) {
    auto s = db.free_folder_slug(name, own);
    EXPECT_TRUE(s) << s.error();
    return s ? *s : std::string();
  };
  EXPECT_EQ(slug("NEWS", db::FolderId{1}), "news");
  EXPECT_EQ(slug("NEWS", std::nullopt), "news-2");
  EXPECT_EQ(slug("News Room", db::FolderId{2}), "news-room");
  exec(db, "UPDATE folders SET slug = 'news-room' WHERE id = 2");
  // 'news-room' is read by the prefix query but does not clash.
  EXPECT_EQ(slug("news!", db::FolderId{3}), "news-2");
  EXPECT_EQ(slug("!!!", std::nullopt), "folder");
  exec(db, "INSERT INTO folders (slug, name, position) VALUES ('folder', 'x', 3)");
  // The fallback is made unique the same way once a folder holds "folder".
  EXPECT_EQ(slug("!!!", std::nullopt), "folder-2");
}

TEST(Slugs, FreeFeedSlugRunsOnTheCallersTransaction) {
  TempDir dir;
  db::Db db = open_library(dir);
  exec(db, "INSERT INTO feeds (id, slug, position, url, title, next_fetch_at) VALUES "
           "(1, 'daily', 0, 'https://a.example/', 'Daily', 0)");
  // free_feed_slug uses the connection it is given, so inside the transaction the uncommitted
  // "daily-2" counts as taken. With daily and daily-2 taken, the result is daily-3.
  auto r = db.transaction([](db::Connection& c) -> core::Result<std::string, db::DbError> {
    // A row written earlier in the same transaction counts as taken.
    if (auto e = c.exec("INSERT INTO feeds (id, slug, position, url, title, next_fetch_at) VALUES "
                        "(2, 'daily-2', 1, 'https://b.example/', 'Daily', 0)");
        !e)
      return core::unexpected(e.error());
    return db::feeds::free_feed_slug(c, "Daily", std::nullopt);
  });
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "daily-3");
  // Feed 1's own "daily" is left out when its id is passed.
  auto own = db.with_conn([](db::Connection& c) {
    return db::feeds::free_feed_slug(c, "Daily", db::FeedId{1});
  });
  EXPECT_EQ(own.value(), "daily");
  auto empty = db.with_conn([](db::Connection& c) {
    return db::feeds::free_feed_slug(c, "", std::nullopt);
  });
  // An empty title falls back to "feed".
  EXPECT_EQ(empty.value(), "feed");
}

// place removes every copy of the item, then inserts it at the given index. An index past the end
// puts the item last. For example, {a,b,a,c} with a at 1: both a's are removed, leaving {b,c}, and
// inserting gives {b,a,c}.
TEST(Order, Place) {
  using V = std::vector<char>;
  EXPECT_EQ(db::place(V{'a', 'b', 'c'}, 'c', 0), (V{'c', 'a', 'b'}));
  EXPECT_EQ(db::place(V{'a', 'b', 'c'}, 'a', 10), (V{'b', 'c', 'a'}));
  EXPECT_EQ(db::place(V{'a', 'b', 'c'}, 'd', 1), (V{'a', 'd', 'b', 'c'}));
  EXPECT_EQ(db::place(V{'a', 'b', 'a', 'c'}, 'a', 1), (V{'b', 'a', 'c'}));
  // An empty list with the largest index still gets the one item.
  EXPECT_EQ(db::place(V{}, 'a', UINT64_MAX), (V{'a'}));

  using F = std::vector<db::FeedId>;
  // It works on FeedId lists as well as chars.
  EXPECT_EQ(db::place(F{db::FeedId{1}, db::FeedId{2}}, db::FeedId{2}, 0),
            (F{db::FeedId{2}, db::FeedId{1}}));
}
