// A library that was never pruned: 1,000 feeds and 1,011,000 articles gathered
// over two years (a tenth of the feeds post daily by the dozen, the rest now
// and then), a reader who keeps up or one who is far behind, few articles
// starred, one in a hundred hidden by filters, and a folder of 50 feeds. Prints
// p50 and p99 of every list the page asks for, of the sidebar after a write and
// of marking the folder read.
//   million_bench [library path]   (a path keeps the library for the next run)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "db/db.h"
#include "library.h"

namespace {

using bench::must;

constexpr int kFeeds = 1000;
constexpr int kBusyFeeds = 100;      // every tenth feed
constexpr int kBusyArticles = 7410;  // each
constexpr int kQuietArticles = 300;  // each of the others
constexpr int kFolderFeeds = 50;     // feeds 0..49: five busy ones among them
constexpr std::int64_t kNow = 1'800'000'000;
constexpr std::int64_t kTwoYears = 2 * 365 * 86'400;

void exec(const db::Db &db, const std::string &sql) {
  (void)must(db.with_conn([&](db::Connection &c) -> core::Result<void, db::DbError> {
    if (auto r = c.exec(sql); !r) return core::unexpected(db::DbError(r.error()));
    return {};
  }),
             sql.c_str());
}

std::int64_t scalar(const db::Db &db, const std::string &sql) {
  return must(db.with_conn([&](db::Connection &c) -> core::Result<std::int64_t, db::DbError> {
    auto st = c.prepare(sql);
    if (!st) return core::unexpected(std::move(st).error());
    if (auto r = st->expect_row(); !r) return core::unexpected(std::move(r).error());
    return st->column_int64(0);
  }),
              sql.c_str());
}

// Feeds through the store's own path; articles in bulk, as years of fetches
// would have left them: bodies of 200 B to 1.6 KB, publication times spread
// over two years, newest first by id within a fetch as feeds write them.
model::FolderId build(const db::Db &db) {
  auto folder = must(db.create_folder("Fifty"), "create_folder").id;
  for (int f = 0; f < kFeeds; ++f) {
    auto address = url::Url::parse("https://site" + std::to_string(f) + ".example/feed");
    std::optional<model::FolderId> in;
    if (f < kFolderFeeds) in = folder;
    core::ParsedFeed doc{.title = "Feed " + std::to_string(f)};
    (void)must(db.subscribe(model::NewFeed{in, *address, doc.title, std::nullopt}, {}, doc,
                            core::Instant{kNow, 0}, core::Instant{kNow + 1800, 0}),
               "subscribe");
  }
  const std::string busy = std::to_string(kBusyArticles);
  const std::string quiet = std::to_string(kQuietArticles);
  // A tenth of the two years a statement, oldest first, keeps the write-ahead
  // log small.
  for (int tenth = 9; tenth >= 0; --tenth) {
    const std::int64_t newest = kNow - tenth * (kTwoYears / 10);
    exec(db,
         "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n "
         "WHERE i < " +
             busy +
             " - 1), "
             "a AS (SELECT feeds.id AS f, n.i AS i, CASE WHEN feeds.id % "
             "10 = 1 THEN " +
             busy + " ELSE " + quiet +
             " END AS cnt FROM feeds JOIN n), "
             "b AS (SELECT f, i, " +
             std::to_string(kNow) + " - i * " + std::to_string(kTwoYears) +
             " / cnt - f * 7717 % 3600 AS t FROM a WHERE i < cnt), "
             "c AS (SELECT * FROM b WHERE t <= " +
             std::to_string(newest) + " AND t > " + std::to_string(newest - kTwoYears / 10) +
             (tenth == 9 ? " - 86400" : "") +
             ") "
             "INSERT INTO items (feed_id, slug, guid, url, title, author, "
             "content_html, summary, "
             "published_at, fetched_at, read_at) "
             "SELECT f, 'article-' || i, 'guid-' || i, 'https://site' || f "
             "|| '.example/posts/' || i, "
             "'Article ' || i || ' of feed ' || f, 'Author ' || (i % 7), "
             "'<p>' || printf('%.*c', 200 + (i * 7919 + f * 31) % 1400, "
             "'x') || '</p>', "
             "printf('%.*c', 200, 'y'), t, t + 600, t + 3600 "
             // Stored as fetched: oldest first across all feeds.
             "FROM c ORDER BY t, f");
  }
  exec(db, "UPDATE items SET hidden_at = fetched_at WHERE id % 100 = 7");
  return folder;
}

struct Figures {
  double p50;
  double p99;
};

Figures measure(int runs, const std::function<void()> &f) {
  // At most `runs` runs, and no more than five seconds' worth once five have
  // run.
  std::vector<double> ms;
  ms.reserve(static_cast<std::size_t>(runs));
  auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < runs; ++i) {
    if (i >= 5 && std::chrono::steady_clock::now() - began > std::chrono::seconds(5)) break;
    auto start = std::chrono::steady_clock::now();
    f();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]};
}

// Lists have a goal of 5 ms at p50; the sidebar and marks are shown for what they cost.
void print(const char *name, Figures f, bool list = true) {
  std::printf("  %-44s p50 %9.3f ms   p99 %9.3f ms%s\n", name, f.p50, f.p99,
              !list || f.p50 < 5.0 ? "" : "   (goal: under 5 ms at p50)");
}

// A first page and, alternately, the page after a position deep in the list.
void list(const db::Db &db, const char *name, const model::ItemScope &scope, bool unread) {
  auto deep = must(db.list_items(scope, unread, {}, 200), "list");
  std::optional<model::ItemPosition> after;
  if (!deep.items.empty())
    after = model::ItemPosition{deep.items.back().published_at, deep.items.back().id};
  int i = 0;
  auto f = measure(60, [&] {
    (void)must(db.list_items(scope, unread, (i++ % 2) ? after : std::nullopt, 50), "list");
  });
  print(name, f);
}

}  // namespace

int main(int argc, char **argv) {
  std::filesystem::path dir;
  std::filesystem::path path;
  if (argc > 1) {
    path = argv[1];
  } else {
    char tmpl[] = "/tmp/larkspindle-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return 1;
    dir = tmpl;
    path = dir / "library.db";
  }
  const bool fresh = !std::filesystem::exists(path);
  {
    auto start = std::chrono::steady_clock::now();
    auto db = must(db::Db::open(path.string()), "open");
    std::chrono::duration<double> opened = std::chrono::steady_clock::now() - start;
    if (fresh) {
      start = std::chrono::steady_clock::now();
      (void)build(db);
      std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
      std::printf("library written in %.1f s\n", took.count());
    } else {
      std::printf("library opened (migrations included) in %.1f s\n", opened.count());
    }
    const auto folder = model::FolderId{scalar(db, "SELECT id FROM folders WHERE name = 'Fifty'")};
    const auto quiet_feed = model::FeedId{3};
    const auto busy_feed = model::FeedId{11};
    std::printf("%lld feeds, %lld articles (%lld hidden), %.0f MB\n",
                static_cast<long long>(scalar(db, "SELECT count(*) FROM feeds")),
                static_cast<long long>(scalar(db, "SELECT count(*) FROM items")),
                static_cast<long long>(
                    scalar(db, "SELECT count(*) FROM items WHERE hidden_at IS NOT NULL")),
                static_cast<double>(std::filesystem::file_size(path)) / 1e6);

    using S = model::ItemScope;
    const S all{S::All{}};
    const S in_folder{S::Folder{folder}};
    const S quiet{S::Feed{quiet_feed}};
    const S busy{S::Feed{busy_feed}};
    const S starred{S::Starred{}};

    auto reader = [&](const char *who) {
      std::printf(
          "%s: %lld unread, %lld starred\n", who,
          static_cast<long long>(scalar(db, "SELECT count(*) FROM items WHERE read_at IS NULL")),
          static_cast<long long>(
              scalar(db, "SELECT count(*) FROM items WHERE starred_at IS NOT NULL")));
    };

    // Far behind: the newest articles of every feed unread (138,000 in all);
    // nothing starred.
    exec(db, "UPDATE items SET read_at = fetched_at WHERE read_at IS NULL");
    exec(db, "UPDATE items SET starred_at = NULL WHERE starred_at IS NOT NULL");
    exec(db,
         "UPDATE items SET read_at = NULL WHERE id IN (SELECT id FROM "
         "(SELECT id, row_number() "
         "OVER (PARTITION BY feed_id ORDER BY published_at DESC) AS r FROM "
         "items) WHERE r <= 138)");
    reader("a reader far behind");
    list(db, "all articles", all, false);
    list(db, "unread", all, true);
    list(db, "starred (none)", starred, false);
    list(db, "folder of 50 feeds", in_folder, false);
    list(db, "folder of 50 feeds, unread", in_folder, true);
    list(db, "a feed of 300", quiet, false);
    list(db, "a feed of 7,410", busy, false);
    list(db, "a feed of 7,410, unread", busy, true);

    // Keeping up: six unread, outside the folder; a dozen old articles starred.
    exec(db, "UPDATE items SET read_at = fetched_at WHERE read_at IS NULL");
    exec(db,
         "UPDATE items SET read_at = NULL WHERE id IN (SELECT id FROM "
         "items WHERE feed_id > 900 "
         "ORDER BY published_at DESC LIMIT 6)");
    exec(db,
         "UPDATE items SET starred_at = published_at + 86400 WHERE id % "
         "84000 = 5");
    reader("a reader who keeps up");
    list(db, "unread", all, true);
    list(db, "starred (few)", starred, false);
    list(db, "starred (few), unread", starred, true);
    list(db, "folder of 50 feeds, unread (none)", in_folder, true);
    list(db, "a feed of 7,410, unread (none)", busy, true);

    int flip = 0;
    print("sidebar after a write",
          measure(60,
                  [&] {
                    (void)must(db.set_read(model::ItemId{scalar(db, "SELECT max(id) FROM items")},
                                           (flip++ % 2) == 0),
                               "set_read");
                    (void)must(db.sidebar(), "sidebar");
                  }),
          false);
    // Each run marks read the 2,000 articles that were made unread before it
    // (untimed).
    std::vector<double> marks;
    for (int i = 0; i < 20; ++i) {
      exec(db,
           "UPDATE items SET read_at = NULL WHERE id IN (SELECT items.id "
           "FROM items JOIN feeds "
           "ON feeds.id = items.feed_id WHERE items.hidden_at IS NULL AND feeds.folder_id = " +
               std::to_string(folder.value) + " ORDER BY published_at DESC LIMIT 2000)");
      auto began = std::chrono::steady_clock::now();
      auto n = must(db.mark_read(in_folder, core::Instant{kNow + 86'400, 0}), "mark_read");
      marks.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began)
              .count());
      if (n != 2000)
        std::printf("  mark_read marked %llu, not 2000\n", static_cast<unsigned long long>(n));
    }
    std::sort(marks.begin(), marks.end());
    std::printf("  %-44s p50 %9.3f ms   p99 %9.3f ms\n", "mark a folder read (2,000 unread)",
                marks[marks.size() / 2], marks.back());
  }
  if (!dir.empty()) std::filesystem::remove_all(dir);
  return 0;
}
