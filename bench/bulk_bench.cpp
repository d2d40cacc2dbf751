// Bulk writes on a library of 1,000 feeds and 100,000 articles: one fetch of 10,000, 40,000 and
// 320,000 untitled articles (all sharing the slug "article"), and OPML imports of 5,000, 20,000
// and 50,000 feeds (many without a title, so sharing their host's slug). Prints the CPU time of
// each, which should grow linearly, and the latency of the sidebar asked for from another
// thread, as the web API does, while the largest store and the largest import run.
//   bulk_bench [largest store to run] [largest import to run]
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "db/db.h"
#include "library.h"
#include "opml.h"

namespace {

using bench::must;
using Clock = std::chrono::steady_clock;

constexpr int kLibraryFeeds = 1000;
constexpr int kLibraryPerFeed = 100;

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Took {
  double cpu_s = 0, wall_s = 0;
};

template <class F>
Took measure(F&& f) {
  const double cpu = cpu_seconds();
  const auto wall = Clock::now();
  f();
  return Took{cpu_seconds() - cpu, std::chrono::duration<double>(Clock::now() - wall).count()};
}

// Asks for the sidebar every 5 ms from its own thread while it lives; gives the latencies.
class SidebarProbe {
 public:
  explicit SidebarProbe(const db::Db& db)
      : thread_([this, db] {
          while (!stop_) {
            const auto start = Clock::now();
            (void)must(db.sidebar(), "sidebar");
            ms_.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        }) {}
  std::vector<double> finish() {
    stop_ = true;
    thread_.join();
    std::sort(ms_.begin(), ms_.end());
    return ms_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<double> ms_;
  std::thread thread_;
};

void print_probe(const char* during, std::vector<double> ms) {
  if (ms.empty()) return;
  std::printf("  sidebar during the %s: %zu asked, median %.2f ms, p99 %.2f ms, slowest %.1f ms "
              "(goal: keeps answering)\n",
              during, ms.size(), ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)],
              ms.back());
}

void fill(const db::Db& db) {
  std::vector<model::FolderId> folders;
  for (int i = 0; i < 40; ++i)
    folders.push_back(must(db.create_folder("Folder " + std::to_string(i)), "create_folder").id);
  for (int f = 0; f < kLibraryFeeds; ++f) {
    const std::string site = "https://site" + std::to_string(f) + ".example/";
    std::optional<model::FolderId> folder;
    if (f % 5 != 0) folder = folders[static_cast<std::size_t>(f % folders.size())];
    core::ParsedFeed doc{.title = "Feed " + std::to_string(f), .site_url = url::Url::parse(site)};
    for (int i = 0; i < kLibraryPerFeed; ++i)
      doc.items.push_back(core::NewItem{
          .guid = "guid-" + std::to_string(i),
          .title = "Article " + std::to_string(i) + " of feed " + std::to_string(f),
          .summary = std::string(200, 'x'),
          .published_at = core::Instant{1'700'000'000 + (i * 997 + f * 31) % 50'000, 0},
      });
    must(db.subscribe(model::NewFeed{folder, *url::Url::parse(site + "feed"), doc.title, doc.site_url}, {}, doc,
                      core::Instant{1'700'100'000, 0}, core::Instant{9'000'000'000, 0}),
         "subscribe");
  }
}

// A feed of `count` articles without titles, as a 10 MB document of bare items gives them.
core::ParsedFeed untitled(int count, const std::string& run) {
  core::ParsedFeed doc{.title = "Untitled " + run};
  doc.items.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i)
    doc.items.push_back(core::NewItem{.guid = run + "-" + std::to_string(i),
                                      .published_at = core::Instant{1'700'000'000 + i, 0}});
  return doc;
}

// `count` feeds in 100 folders and outside any; a third without a title on one of a few
// shared hosts, others with titles that repeat ("Blog", "News") or are their own.
std::string opml_document(int count, const std::string& run) {
  std::string d = "<?xml version=\"1.0\"?>\n<opml version=\"2.0\"><head><title>t</title></head><body>";
  const int folders = 100;
  int n = 0;
  auto feed = [&] {
    const std::string i = std::to_string(n);
    std::string title;
    if (n % 3 == 0) title = "";
    else if (n % 3 == 1) title = (n % 2 ? "Blog" : "News");
    else title = "Feed " + i + " of " + run;
    std::string address = n % 3 == 0 ? "https://host" + std::to_string(n % 4) + ".example/" + run + "/" + i
                                     : "https://" + run + "-" + i + ".example/feed";
    d += "<outline text=\"" + title + "\" type=\"rss\" xmlUrl=\"" + address + "\"/>";
    ++n;
  };
  const int per_folder = count / (folders + 1);
  for (int f = 0; f < folders; ++f) {
    d += "<outline text=\"Folder " + std::to_string(f) + "\">";
    for (int k = 0; k < per_folder; ++k) feed();
    d += "</outline>";
  }
  while (n < count) feed();
  return d + "</body></opml>\n";
}

// A fresh copy of the filled library, so that every figure starts from the same one.
db::Db copy_of(const db::Db& base, const std::filesystem::path& dir, const std::string& name) {
  const std::string path = (dir / (name + ".db")).string();
  (void)must(base.with_conn([&](db::Connection& c) -> core::Result<void, db::DbError> {
               auto st = c.prepare("VACUUM INTO ?");
               if (!st) return core::unexpected(db::DbError(st.error()));
               st->bind(1, path);
               if (auto r = st->execute(); !r) return core::unexpected(db::DbError(r.error()));
               return {};
             }),
             "copy");
  return must(db::Db::open(path), "open copy");
}

void store_run(const db::Db& base, const std::filesystem::path& dir, int count, bool probed) {
  const std::string name = "store-" + std::to_string(count) + (probed ? "-probed" : "");
  auto db = copy_of(base, dir, name);
  const auto doc = untitled(count, name);
  auto feed = must(db.insert_feed(model::NewFeed{std::nullopt, *url::Url::parse("https://" + name + ".example/"),
                                                 doc.title, std::nullopt},
                                  core::Instant{0, 0}),
                   "insert_feed");
  (void)must(db.sidebar(), "sidebar");  // the page has asked before
  std::optional<SidebarProbe> probe;
  if (probed) probe.emplace(db);
  std::uint64_t stored = 0;
  const Took t = measure([&] {
    model::FetchRecord record{model::FetchRecord::Fetched{{}, doc}};
    stored = must(db.record_fetch(feed.id, record, core::Instant{1'700'100'000, 0}, core::Instant{9'000'000'000, 0}),
                  "record_fetch");
  });
  if (probe) {
    print_probe("largest store", probe->finish());
    return;
  }
  std::printf("  %7d articles: %7.2f s CPU, %7.2f s wall, %.2f us CPU per stored article (%llu stored)\n", count,
              t.cpu_s, t.wall_s, t.cpu_s * 1e6 / static_cast<double>(std::max<std::uint64_t>(stored, 1)),
              static_cast<unsigned long long>(stored));
}

void import_run(const db::Db& base, const std::filesystem::path& dir, int count, bool probed) {
  const std::string name = "import-" + std::to_string(count) + (probed ? "-probed" : "");
  auto db = copy_of(base, dir, name);
  auto subs = opml::parse(opml_document(count, name));
  if (!subs) {
    std::fprintf(stderr, "%s\n", subs.error().text().c_str());
    std::exit(1);
  }
  (void)must(db.sidebar(), "sidebar");
  std::optional<SidebarProbe> probe;
  if (probed) probe.emplace(db);
  opml::ImportReport report;
  const Took t = measure(
      [&] { report = must(opml::import(db, std::move(*subs), core::Instant{1'700'100'000, 0}), "import"); });
  if (probe) {
    print_probe("largest import", probe->finish());
    return;
  }
  std::printf("  %7d feeds: %7.2f s CPU, %7.2f s wall, %.1f us CPU per feed (%u added)\n", count, t.cpu_s,
              t.wall_s, t.cpu_s * 1e6 / count, report.added);
}

}  // namespace

int main(int argc, char** argv) {
  const int max_store = argc > 1 ? std::atoi(argv[1]) : 320'000;
  const int max_import = argc > 2 ? std::atoi(argv[2]) : 50'000;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  char tmpl[] = "/tmp/larkspindle-bulk-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const std::filesystem::path dir = tmpl;
  {
    auto base = must(db::Db::open((dir / "library.db").string()), "open");
    const Took filled = measure([&] { fill(base); });
    std::printf("library: %d feeds, %d articles, filled in %.1f s; each figure on a fresh copy\n", kLibraryFeeds,
                kLibraryFeeds * kLibraryPerFeed, filled.wall_s);

    std::printf("one fetch of untitled articles stored (CPU time should grow linearly):\n");
    for (int count : {10'000, 40'000, 320'000})
      if (count <= max_store) store_run(base, dir, count, false);
    // A run of its own: the asking thread's work would count in the CPU time above.
    for (int count : {320'000, 40'000, 10'000})
      if (count <= max_store) {
        store_run(base, dir, count, true);
        break;
      }

    std::printf("OPML import (CPU time should grow linearly):\n");
    for (int count : {5'000, 20'000, 50'000})
      if (count <= max_import) import_run(base, dir, count, false);
    for (int count : {50'000, 20'000, 5'000})
      if (count <= max_import) {
        import_run(base, dir, count, true);
        break;
      }
  }
  std::filesystem::remove_all(dir);
  return 0;
}
