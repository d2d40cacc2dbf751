// Writes a library for the command-line benchmark: 500 feeds (400 of them in 20 folders) with
// 200 articles each, a third of them read, and a few feeds failing.
//   make_library <library path>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "db/db.h"
#include "library.h"

namespace {

using bench::kFeeds;
using bench::kFolders;
using bench::kPerFeed;
using bench::must;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_library <library path>\n");
    return 2;
  }
  auto db = must(db::Db::open(argv[1]), "open");
  std::vector<model::FolderId> folders;
  for (int i = 0; i < kFolders; ++i)
    folders.push_back(must(db.create_folder("Folder " + std::to_string(i)), "create_folder").id);

  auto start = std::chrono::steady_clock::now();
  for (int f = 0; f < kFeeds; ++f) {
    auto address = url::Url::parse("https://site" + std::to_string(f) + ".example/feed");
    auto site = url::Url::parse("https://site" + std::to_string(f) + ".example/");
    std::optional<model::FolderId> folder;
    if (f % 5 != 0) folder = folders[static_cast<std::size_t>(f % kFolders)];
    core::ParsedFeed doc{.title = "Feed " + std::to_string(f), .site_url = site};
    for (int i = 0; i < kPerFeed; ++i)
      doc.items.push_back(core::NewItem{
          .guid = "guid-" + std::to_string(i),
          .title = "Article " + std::to_string(i) + " of feed " + std::to_string(f),
          .summary = std::string(200, 'x'),
          .published_at = core::Instant{1'700'000'000 + (i * 997 + f * 31) % 50'000, 0},
      });
    must(db.subscribe(model::NewFeed{folder, *address, doc.title, site}, {}, doc, core::Instant{1'800'000'000, 0},
                      core::Instant{1'800'001'800, 0}),
         "subscribe");
  }
  (void)must(db.with_conn([](db::Connection& c) -> core::Result<void, db::DbError> {
               if (auto r = c.exec("UPDATE items SET read_at = 1 WHERE id % 3 = 0; "
                                   "UPDATE feeds SET error_count = 2, last_error = 'request timed out' "
                                   "WHERE id % 50 = 0;");
                   !r)
                 return core::unexpected(db::DbError(r.error()));
               return {};
             }),
             "mark");
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::printf("library of %d feeds and %d articles written in %.1f s\n", kFeeds, kFeeds * kPerFeed, took.count());
  return 0;
}
