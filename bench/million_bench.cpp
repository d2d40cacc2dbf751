// A library that was never pruned: 1,000 feeds and 1,011,000 articles gathered
// over two years (a tenth of the feeds post daily by the dozen, the rest now
// and then), a reader who keeps up or one who is far behind, few articles
// starred, one in a hundred hidden by filters, and a folder of 50 feeds. Prints
// p50 and p99 of every list the page asks for, of the sidebar after a write and
// of marking the folder read. Then, with a feed of 100,000 articles added to the
// folder and everything unread, each bulk change (marking everything, the folder
// and that feed read, unsubscribing it) as one statement and in steps, and sync
// applying that feed's unsubscription from another device, with the page's
// requests (sidebar, unread list) looping beside it: the change's time and the
// loop's p50, p99 and worst wait.
//   million_bench [library path]   (a path keeps the library for the next run)
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "db/db.h"
#include "db/sync.h"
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

// The page's requests, one after another, while `change` runs on another thread.
void beside_the_page(const db::Db &db, const char *name, const std::function<std::uint64_t()> &change) {
  std::atomic<bool> done = false;
  std::vector<double> waits;
  int errors = 0;
  std::thread page([&] {
    const model::ItemScope all{model::ItemScope::All{}};
    for (int i = 0; !done; ++i) {
      auto start = std::chrono::steady_clock::now();
      bool ok = (i % 2 == 0) ? db.sidebar().has_value() : db.list_items(all, true, {}, 50).has_value();
      waits.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      if (!ok) ++errors;
    }
  });
  auto began = std::chrono::steady_clock::now();
  const auto changed = change();
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  done = true;
  page.join();
  if (waits.empty()) waits.push_back(0);  // over before the page asked anything
  std::sort(waits.begin(), waits.end());
  std::printf("  %-38s %8.2f s  %8llu rows | page: %5zu requests, %d failed, p50 %8.1f ms  p99 %8.1f ms  "
              "worst %8.1f ms%s\n",
              name, took, static_cast<unsigned long long>(changed), waits.size(), errors,
              waits[waits.size() / 2], waits[std::min(waits.size() - 1, waits.size() * 99 / 100)],
              waits.back(), errors == 0 && waits.back() < 100.0 ? "" : "   (goal: no failure, worst under 100 ms)");
}

std::uint64_t one_statement(const db::Db &db, const std::string &sql) {
  return must(db.with_conn([&](db::Connection &c) -> core::Result<std::uint64_t, db::DbError> {
    auto st = c.prepare(sql);
    if (!st) return core::unexpected(std::move(st).error());
    auto n = st->execute();
    if (!n) return core::unexpected(std::move(n).error());
    return static_cast<std::uint64_t>(*n);
  }),
              "one statement");
}

// A feed of 100,000 articles in the folder, its articles written as the others were.
model::FeedId huge_feed(const db::Db &db, model::FolderId folder) {
  auto address = url::Url::parse("https://huge.example/feed");
  core::ParsedFeed doc{.title = "Huge"};
  auto feed = must(db.subscribe(model::NewFeed{folder, *address, doc.title, std::nullopt}, {}, doc,
                                core::Instant{kNow, 0}, core::Instant{kNow + 1800, 0}),
                   "subscribe")
                  .first.id;
  exec(db,
       "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 99999) "
       "INSERT INTO items (feed_id, slug, guid, url, title, author, content_html, summary, "
       "published_at, fetched_at) SELECT " +
           std::to_string(feed.value) +
           ", 'article-' || i, 'guid-' || i, 'https://huge.example/posts/' || i, 'Article ' || i, "
           "'Author', '<p>' || printf('%.*c', 200 + (i * 7919) % 1400, 'x') || '</p>', "
           "printf('%.*c', 200, 'y'), " +
           std::to_string(kNow) + " - i * 600, " + std::to_string(kNow) + " - i * 600 + 60 FROM n");
  return feed;
}

void bulk_changes(const db::Db &db, model::FolderId folder) {
  using S = model::ItemScope;
  const core::Instant seen{kNow + 86'400, 0};
  const std::string visible_unread = " WHERE read_at IS NULL AND hidden_at IS NULL AND fetched_at <= " +
                                     std::to_string(kNow + 86'400);
  auto feed = huge_feed(db, folder);
  const std::string in_feed = " AND feed_id = " + std::to_string(feed.value);
  const std::string in_folder =
      " AND feed_id IN (SELECT id FROM feeds WHERE folder_id = " + std::to_string(folder.value) + ")";
  auto all_unread = [&] { exec(db, "UPDATE items SET read_at = NULL WHERE read_at IS NOT NULL"); };
  all_unread();
  std::printf("bulk changes, %lld unread, beside the page's requests:\n",
              static_cast<long long>(scalar(db, "SELECT count(*) FROM items WHERE read_at IS NULL")));
  // What the page's sidebar costs alone once a write (each step is one) has made it stale.
  const auto newest = model::ItemId{scalar(db, "SELECT max(id) FROM items")};
  int flip = 0;
  print("sidebar after a write, all unread", measure(20, [&] {
          (void)must(db.set_read(newest, (flip++ % 2) == 0), "set_read");
          (void)must(db.sidebar(), "sidebar");
        }), false);
  const std::string mark = "UPDATE items SET read_at = unixepoch()" + visible_unread;

  beside_the_page(db, "a feed of 100,000 read, one statement", [&] { return one_statement(db, mark + in_feed); });
  all_unread();
  beside_the_page(db, "a feed of 100,000 read, in steps", [&] { return must(db.mark_read(S{S::Feed{feed}}, seen), "mark"); });
  all_unread();
  beside_the_page(db, "the folder read, one statement", [&] { return one_statement(db, mark + in_folder); });
  all_unread();
  beside_the_page(db, "the folder read, in steps", [&] { return must(db.mark_read(S{S::Folder{folder}}, seen), "mark"); });
  all_unread();
  beside_the_page(db, "everything read, one statement", [&] { return one_statement(db, mark); });
  all_unread();
  beside_the_page(db, "everything read, in steps", [&] { return must(db.mark_read(S{S::All{}}, seen), "mark"); });

  beside_the_page(db, "unsubscribe 100,000, one statement",
                  [&] { return one_statement(db, "DELETE FROM feeds WHERE id = " + std::to_string(feed.value)); });
  feed = huge_feed(db, folder);
  beside_the_page(db, "unsubscribe 100,000, in steps", [&] {
    must(db.unsubscribe(feed), "unsubscribe");
    return std::uint64_t{100'000};
  });
  (void)huge_feed(db, folder);
  // A kept library remembers the stamp of the last run's deletion.
  exec(db, "DELETE FROM sync_stamps WHERE entity = 'feed'");
  beside_the_page(db, "unsubscribed elsewhere, sync applies it", [&] {
    const db::sync::RemoteChange gone{"feed", "https://huge.example/feed", "deleted", true,
                                      "000000000000000-000001-elsewhere"};
    (void)must(db.apply_remote_changes({gone}, 0, core::Instant{kNow, 0}), "apply");
    return std::uint64_t{100'000};
  });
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
    bulk_changes(db, folder);
  }
  if (!dir.empty()) std::filesystem::remove_all(dir);
  return 0;
}
