// Library of 500 feeds (in 20 folders) and 100,000 articles: how long the sidebar, article pages,
// a full keyset walk and a mark-all-read take, and which plans SQLite picks for the list.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "db/db.h"
#include "library.h"

namespace {

using bench::kFeeds;
using bench::kFolders;
using bench::kPerFeed;
using bench::must;

double time_ms(int runs, const std::function<void()>& f) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < runs; ++i) f();
  std::chrono::duration<double, std::milli> d = std::chrono::steady_clock::now() - start;
  return d.count() / runs;
}

// Runs a statement to its end.
void run(const db::Db& db, const std::string& sql) {
  (void)db.with_conn([&](db::Connection& c) -> core::Result<void, db::DbError> {
    auto st = c.prepare(sql);
    if (!st) return core::unexpected(st.error());
    for (;;) {
      auto row = st->step();
      if (!row || !*row) break;
    }
    return {};
  });
}

void plan(const db::Db& db, const std::string& sql) {
  (void)db.with_conn([&](db::Connection& c) -> core::Result<void, db::DbError> {
    auto st = c.prepare("EXPLAIN QUERY PLAN " + sql);
    if (!st) return core::unexpected(st.error());
    std::printf("  plan of: %s\n", sql.c_str());
    while (true) {
      auto row = st->step();
      if (!row || !*row) break;
      std::printf("    %s\n", st->column_text(3).c_str());
    }
    return {};
  });
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/larkspindle-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const std::filesystem::path dir = tmpl;
  {
    auto db = must(db::Db::open((dir / "library.db").string()), "open");

    std::vector<model::FolderId> folders;
    for (int i = 0; i < kFolders; ++i)
      folders.push_back(must(db.create_folder("Folder " + std::to_string(i)), "create_folder").id);

    auto fill_start = std::chrono::steady_clock::now();
    std::vector<model::FeedId> feeds;
    for (int f = 0; f < kFeeds; ++f) {
      auto address = url::Url::parse("https://site" + std::to_string(f) + ".example/feed");
      std::optional<model::FolderId> folder;
      if (f % 5 != 0) folder = folders[static_cast<std::size_t>(f % kFolders)];
      core::ParsedFeed doc{.title = "Feed " + std::to_string(f)};
      for (int i = 0; i < kPerFeed; ++i) {
        doc.items.push_back(core::NewItem{
            .guid = "guid-" + std::to_string(i),
            .title = "Article " + std::to_string(i) + " of feed " + std::to_string(f),
            .summary = std::string(200, 'x'),
            // Publication times interleave across feeds, with many ties on the second.
            .published_at = core::Instant{1'700'000'000 + (i * 997 + f * 31) % 50'000, 0},
        });
      }
      auto [feed, stored] =
          must(db.subscribe(model::NewFeed{folder, *address, doc.title, std::nullopt}, {}, doc,
                            core::Instant{1'800'000'000, 0}, core::Instant{1'800'001'800, 0}),
               "subscribe");
      (void)stored;
      feeds.push_back(feed.id);
    }
    std::chrono::duration<double> fill = std::chrono::steady_clock::now() - fill_start;
    std::printf("filled %d feeds with %d articles in %.1f s\n", kFeeds, kFeeds * kPerFeed,
                fill.count());
    // Some read, some starred, some hidden.
    (void)db.with_conn([](db::Connection& c) -> core::Result<void, db::DbError> {
      if (auto r = c.exec("UPDATE items SET read_at = 1 WHERE id % 3 = 0; "
                          "UPDATE items SET starred_at = 1 WHERE id % 50 = 0; "
                          "UPDATE items SET hidden_at = 1 WHERE id % 20 = 0;");
          !r)
        return core::unexpected(r.error());
      return {};
    });

    using S = model::ItemScope;
    const S all{S::All{}};
    const S folder{S::Folder{folders[3]}};
    const S one_feed{S::Feed{feeds[42]}};
    const S starred{S::Starred{}};

    std::printf("sidebar (500 feeds):                 %8.3f ms\n",
                time_ms(20, [&] { (void)must(db.sidebar(), "sidebar"); }));
    // Its parts: the unread counts come from the partial index; no index holds starred_at, so
    // the starred count reads the whole table.
    std::printf(
        "  of which the feeds with unread counts %6.3f ms\n", time_ms(20, [&] {
          run(db,
              "SELECT id, (SELECT COUNT(*) FROM items WHERE items.feed_id = feeds.id "
              "AND read_at IS NULL AND hidden_at IS NULL) FROM feeds ORDER BY position, id");
        }));
    std::printf("  and the starred count                %6.3f ms\n", time_ms(20, [&] {
                  run(db, "SELECT COUNT(*) FROM items WHERE starred_at IS NOT NULL");
                }));
    struct Case {
      const char* name;
      const S* scope;
      bool unread;
    };
    for (const Case& k :
         {Case{"all", &all, false}, Case{"all, unread", &all, true}, Case{"folder", &folder, false},
          Case{"feed", &one_feed, false}, Case{"starred", &starred, false}}) {
      double first =
          time_ms(50, [&] { (void)must(db.list_items(*k.scope, k.unread, {}, 50), "list"); });
      // A page deep in the list.
      auto deep = must(db.list_items(*k.scope, k.unread, {}, 2000), "list");
      std::optional<model::ItemPosition> after;
      if (!deep.items.empty())
        after = model::ItemPosition{deep.items.back().published_at, deep.items.back().id};
      double later =
          time_ms(50, [&] { (void)must(db.list_items(*k.scope, k.unread, after, 50), "list"); });
      std::printf("first page of 50, %-12s        %8.3f ms; after 2000: %8.3f ms\n", k.name, first,
                  later);
    }

    std::size_t pages = 0, seen = 0;
    double walk = time_ms(1, [&] {
      std::optional<model::ItemPosition> after;
      do {
        auto p = must(db.list_items(all, false, after, 200), "list");
        ++pages;
        seen += p.items.size();
        after = p.next;
      } while (after);
    });
    std::printf("walk of all %zu visible articles in %zu pages of 200: %.1f ms\n", seen, pages,
                walk);

    std::printf("mark a folder read:                  %8.3f ms\n", time_ms(1, [&] {
                  (void)must(db.mark_read(folder, core::Instant{1'900'000'000, 0}), "mark_read");
                }));
    std::printf("mark everything read:                %8.3f ms\n", time_ms(1, [&] {
                  (void)must(db.mark_read(all, core::Instant{1'900'000'000, 0}), "mark_read");
                }));

    // The same texts as Db::sidebar and Db::list_items run.
    plan(db,
         "SELECT id, (SELECT COUNT(*) FROM items WHERE items.feed_id = feeds.id "
         "AND read_at IS NULL AND hidden_at IS NULL) FROM feeds ORDER BY position, id");
    const std::string cols =
        "SELECT items.id FROM items JOIN feeds ON feeds.id = items.feed_id WHERE items.hidden_at "
        "IS NULL";
    const std::string tail =
        " AND (items.published_at, items.id) < (1700020000, 5000) "
        "ORDER BY items.published_at DESC, items.id DESC LIMIT 51";
    plan(db, cols + tail);
    plan(db, cols + " AND items.read_at IS NULL" + tail);
    plan(db, cols + " AND items.feed_id IN (SELECT id FROM feeds WHERE folder_id = 4)" + tail);
    plan(db, cols + " AND items.feed_id = 43" + tail);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
