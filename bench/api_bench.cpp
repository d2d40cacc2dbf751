// The local server under load: a library of 500 feeds (in 20 folders) and 100,000 articles
// behind server::start on 127.0.0.1, driven by wrk. Prints requests per second and the
// median and 99th-percentile latency for the sidebar and for article pages.
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "api/folders.h"
#include "api/items.h"
#include "db/db.h"
#include "server/runtime.h"
#include "server/server.h"

namespace asio = boost::asio;

namespace {

constexpr int kFolders = 20;
constexpr int kFeeds = 500;
constexpr int kPerFeed = 200;

template <class T>
T must(core::Result<T, db::DbError> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s failed: %s\n", what, r.error().message().c_str());
    std::exit(1);
  }
  return std::move(r).value();
}

void fill(const db::Db& db) {
  std::vector<model::FolderId> folders;
  for (int i = 0; i < kFolders; ++i)
    folders.push_back(must(db.create_folder("Folder " + std::to_string(i)), "create_folder").id);
  for (int f = 0; f < kFeeds; ++f) {
    auto address = url::Url::parse("https://site" + std::to_string(f) + ".example/feed");
    std::optional<model::FolderId> folder;
    if (f % 5 != 0) folder = folders[static_cast<std::size_t>(f % kFolders)];
    core::ParsedFeed doc{.title = "Feed " + std::to_string(f)};
    for (int i = 0; i < kPerFeed; ++i) {
      doc.items.push_back(core::NewItem{
          .guid = "guid-" + std::to_string(i),
          .url = url::Url::parse("https://site" + std::to_string(f) + ".example/a/" + std::to_string(i)),
          .title = "Article " + std::to_string(i) + " of feed " + std::to_string(f),
          .summary = std::string(200, 'x'),
          .published_at = core::Instant{1'700'000'000 + (i * 997 + f * 31) % 50'000, 0},
      });
    }
    // Never due: the poller must not reach beyond loopback.
    must(db.subscribe(model::NewFeed{folder, *address, doc.title, std::nullopt}, {}, doc,
                      core::Instant{1'700'100'000, 0}, core::Instant{9'000'000'000, 0}),
         "subscribe");
  }
  (void)db.with_conn([](db::Connection& c) -> core::Result<void, db::DbError> {
    if (auto r = c.exec("UPDATE items SET read_at = 1 WHERE id % 3 = 0; "
                        "UPDATE items SET starred_at = 1 WHERE id % 50 = 0; "
                        "UPDATE items SET hidden_at = 1 WHERE id % 20 = 0;");
        !r)
      return core::unexpected(r.error());
    return {};
  });
}

std::string run_wrk(const std::string& url, int threads, int connections, int seconds) {
  const std::string cmd = "wrk --latency -t" + std::to_string(threads) + " -c" +
                          std::to_string(connections) + " -d" + std::to_string(seconds) + "s '" +
                          url + "' 2>&1";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    std::array<char, 4096> buf{};
    while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
    ::pclose(p);
  }
  return out;
}

std::string find(const std::string& text, const std::string& pattern) {
  std::smatch m;
  if (std::regex_search(text, m, std::regex(pattern))) return m[1];
  return "?";
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  char tmpl[] = "/tmp/larkspindle-api-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const std::filesystem::path dir = tmpl;
  {
    auto db = must(db::Db::open((dir / "library.db").string()), "open");
    auto start_fill = std::chrono::steady_clock::now();
    fill(db);
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start_fill;
    std::printf("library: %d feeds, %d articles, filled in %.1f s\n", kFeeds, kFeeds * kPerFeed,
                took.count());

    // A cursor 2,000 articles deep, for a page far from the top.
    auto deep = must(db.list_items(model::ItemScope{model::ItemScope::All{}}, false, {}, 2000), "list");
    const std::string cursor = api::items::encode_cursor(*deep.next);

    // Where the sidebar's time goes: the store call, then the JSON (one request at a time).
    {
      constexpr int kRuns = 20;
      double store_ms = 0, json_ms = 0;
      for (int i = 0; i < kRuns; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        auto sidebar = must(db.sidebar(), "sidebar");
        auto t1 = std::chrono::steady_clock::now();
        auto text = api::folders::sidebar_json(sidebar).dump();
        auto t2 = std::chrono::steady_clock::now();
        store_ms += std::chrono::duration<double, std::milli>(t1 - t0).count();
        json_ms += std::chrono::duration<double, std::milli>(t2 - t1).count();
        (void)text;
      }
      std::printf("sidebar without HTTP: store %.2f ms, JSON %.2f ms\n", store_ms / kRuns, json_ms / kRuns);
    }

    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    server::Runtime runtime(cores);
    asio::thread_pool blocking(cores + 4);
    asio::ip::tcp::acceptor listener(runtime.context(), {asio::ip::make_address("127.0.0.1"), 0});
    auto srv = server::start(blocking, db, std::move(listener));
    if (!srv) return 1;
    const std::string base = "http://127.0.0.1:" + std::to_string(srv->addr.port());
    std::printf("server: %u event-loop threads, %u blocking threads; wrk: 2 threads, %d s per row\n",
                cores, cores + 4, seconds);

    const std::pair<const char*, std::string> targets[] = {
        {"/api/sidebar", "/api/sidebar"},
        {"/api/items (first page of 50)", "/api/items"},
        {"/api/items (unread, first page)", "/api/items?unread=true"},
        {"/api/items (page after 2000)", "/api/items?cursor=" + cursor},
        {"/api/items (one folder)", "/api/items?folder=folder-3"},
        {"/api/items (200 per page)", "/api/items?limit=200"},
    };
    std::printf("%-34s %5s %12s %10s %10s\n", "route", "conns", "requests/s", "median", "p99");
    for (const auto& [name, path] : targets) for (int conns : {1, 32}) {
      auto out = run_wrk(base + path, conns == 1 ? 1 : 2, conns, seconds);
      const auto rps = find(out, R"(Requests/sec:\s+([0-9.]+))");
      const auto p50 = find(out, R"(\n\s+50%\s+(\S+))");
      const auto p99 = find(out, R"(\n\s+99%\s+(\S+))");
      if (out.find("Non-2xx") != std::string::npos) std::printf("  (some answers were not 2xx)\n");
      std::printf("%-34s %5d %12s %10s %10s\n", name, conns, rps.c_str(), p50.c_str(), p99.c_str());
    }
    auto done = asio::co_spawn(runtime.context(), std::move(*srv).shutdown(), asio::use_future);
    (void)done.get();
  }
  std::filesystem::remove_all(dir);
  return 0;
}
