// The local server under load: a library of 500 feeds (400 of them in 20 folders) and 100,000
// articles served by `larkspindle serve` in a process of its own on 127.0.0.1, driven by wrk.
// Prints requests per second with the median and 99th-percentile latency for the article list,
// the sidebar and a static file; the settings, the page and the sidebar one request at a time
// and with 32 connections, beside nginx (one worker) serving the same bytes as files; 200 event
// streams open at once, each receiving the events of one poll batch; the sidebar while 200
// subscriptions wait on a host that never answers, with the server's threads meanwhile; and the
// server's resident memory, idle and under that load.
//   api_bench [seconds per row] [path of the larkspindle program] [feeds]
// With a number of feeds, the library holds that many feeds sharing its 100,000 articles
// (`api_bench 10 "" 1000` for the 1,000 feeds of a reader's library).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "api/items.h"
#include "api/web.h"
#include "db/db.h"
#include "library.h"
#include "server_process.h"
#include "support/scripted_server.h"

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

using bench::kFeeds;
using bench::kFolders;
using bench::kPerFeed;
using bench::Child;
using bench::mb;
using bench::Memory;
using bench::memory_of;
using bench::must;
using bench::RssSampler;
using bench::spawn_server;
using bench::threads_of;
constexpr int kConnections = 64;
constexpr int kStreams = 200;
constexpr int kSilentSubscriptions = 200;

// Feed 0 lives on the loopback feed server, so that a refresh of it makes a real poll batch;
// the others are never due, so that the poller does not reach beyond loopback.
std::string fill(const db::Db& db, const std::string& loopback_feed, int feeds, int per_feed) {
  std::vector<model::FolderId> folders;
  for (int i = 0; i < kFolders; ++i)
    folders.push_back(must(db.create_folder("Folder " + std::to_string(i)), "create_folder").id);
  // A body of some 2 KB, about the size of a short post.
  std::string body;
  while (body.size() < 2000) body += "<p>Some words of an article body, with a <a href=\"https://example.com/\">link</a>.</p>";
  std::string loopback_slug;
  for (int f = 0; f < feeds; ++f) {
    const std::string site = "https://site" + std::to_string(f) + ".example/";
    auto address = url::Url::parse(f == 0 ? loopback_feed : site + "feed");
    std::optional<model::FolderId> folder;
    if (f % 5 != 0) folder = folders[static_cast<std::size_t>(f % kFolders)];
    core::ParsedFeed doc{.title = "Feed " + std::to_string(f), .site_url = url::Url::parse(site)};
    for (int i = 0; i < per_feed; ++i) {
      doc.items.push_back(core::NewItem{
          .guid = "guid-" + std::to_string(i),
          .url = url::Url::parse(site + "a/" + std::to_string(i)),
          .title = "Article " + std::to_string(i) + " of feed " + std::to_string(f),
          .content_html = core::SanitizedHtml::from_stored(body),
          .summary = std::string(200, 'x'),
          .published_at = core::Instant{1'700'000'000 + (i * 997 + f * 31) % 50'000, 0},
      });
    }
    auto [feed, n] = must(db.subscribe(model::NewFeed{folder, *address, doc.title, doc.site_url}, {}, doc,
                                       core::Instant{1'700'100'000, 0}, core::Instant{9'000'000'000, 0}),
                          "subscribe");
    if (f == 0) loopback_slug = feed.slug;
  }
  (void)must(db.with_conn([](db::Connection& c) -> core::Result<void, db::DbError> {
               if (auto r = c.exec("UPDATE items SET read_at = 1 WHERE id % 3 = 0; "
                                   "UPDATE items SET starred_at = 1 WHERE id % 50 = 0; "
                                   "UPDATE items SET hidden_at = 1 WHERE id % 20 = 0 AND starred_at IS NULL; "
                                   "UPDATE feeds SET last_error = 'request timed out' WHERE id % 50 = 0;");
                   !r)
                 return core::unexpected(db::DbError(r.error()));
               return {};
             }),
             "mark");
  return loopback_slug;
}

// --- wrk ---

std::string run_wrk(const std::string& url, int threads, int connections, int seconds) {
  const std::string cmd = "wrk --latency -t" + std::to_string(threads) + " -c" +
                          std::to_string(connections) + " -d" + std::to_string(seconds) + "s '" +
                          url + "' 2>&1";
  return bench::output_of(cmd);
}

std::string find(const std::string& text, const std::string& pattern) {
  std::smatch m;
  if (std::regex_search(text, m, std::regex(pattern))) return m[1];
  return "?";
}

// --- beside a plain file server ---

// The body of a GET answered 200 on a connection of its own; none when it was not.
std::optional<std::string> body_of(std::uint16_t port, const std::string& path) {
  asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nConnection: close\r\n\r\n";
  if (!ec) asio::write(s, asio::buffer(req), ec);
  std::string got;
  std::array<char, 16384> buf;
  while (!ec) got.append(buf.data(), s.read_some(asio::buffer(buf), ec));
  const auto end = got.find("\r\n\r\n");
  if (!got.starts_with("HTTP/1.1 200") || end == std::string::npos) return std::nullopt;
  return got.substr(end + 4);
}

std::uint16_t free_port() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// nginx with one worker, serving the files under `dir`/www from a port of its own; stopped
// when dropped. No pid when it did not start.
struct FileServer {
  pid_t pid = -1;
  std::uint16_t port = 0;

  explicit FileServer(const std::filesystem::path& dir) : port(free_port()) {
    const auto d = dir.string();
    std::ofstream(dir / "nginx.conf")
        << "worker_processes 1;\ndaemon off;\n" << (::geteuid() == 0 ? "user root;\n" : "")
        << "pid " << d << "/nginx.pid;\nerror_log " << d << "/nginx-error.log error;\n"
        << "events { worker_connections 1024; }\nhttp {\n  access_log off;\n  keepalive_requests 1000000;\n"
        << "  default_type application/json;\n  client_body_temp_path " << d << "/nginx-body;\n"
        << "  proxy_temp_path " << d << "/nginx-proxy;\n  fastcgi_temp_path " << d << "/nginx-fastcgi;\n"
        << "  uwsgi_temp_path " << d << "/nginx-uwsgi;\n  scgi_temp_path " << d << "/nginx-scgi;\n"
        << "  server { listen 127.0.0.1:" << port << "; root " << d << "/www; }\n}\n";
    pid = ::fork();
    if (pid == 0) {
      const std::string conf = d + "/nginx.conf";
      ::execlp("nginx", "nginx", "-p", d.c_str(), "-c", conf.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 100; ++i) {
      asio::io_context io;
      tcp::socket s(io);
      boost::system::error_code ec;
      s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
      if (!ec) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    stop();
  }
  ~FileServer() { stop(); }
  FileServer(const FileServer&) = delete;
  FileServer& operator=(const FileServer&) = delete;

  void stop() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
};

struct WrkRow {
  std::string rps, p50, p99;
};

WrkRow wrk_row(const std::string& url, int connections, int seconds) {
  const auto out = run_wrk(url, connections == 1 ? 1 : 2, connections, seconds);
  if (out.find("Non-2xx") != std::string::npos) std::printf("  (some answers of %s were not 2xx)\n", url.c_str());
  return {find(out, R"(Requests/sec:\s+([0-9.]+))"), find(out, R"(\n\s+50%\s+(\S+))"), find(out, R"(\n\s+99%\s+(\S+))")};
}

// Each answer beside nginx serving the same bytes as a file: one request at a time on a
// kept-alive connection (the time per request), and 32 connections at once.
void beside_nginx(const Child& server, const std::filesystem::path& dir, int seconds) {
  struct Row {
    std::string name, path, file;
  };
  const Row rows[] = {
      {"GET /api/settings", "/api/settings", "settings"},
      {"GET / (the page)", "/", "index.html"},
      {"GET /api/sidebar (kept)", "/api/sidebar", "sidebar"},
  };
  std::filesystem::create_directories(dir / "www");
  std::ofstream(dir / "www" / "eight") << "12345678";
  for (const auto& row : rows) {
    const auto body = body_of(server.port, row.path);
    if (!body) {
      std::printf("%s was not answered 200\n", row.path.c_str());
      return;
    }
    std::ofstream(dir / "www" / row.file, std::ios::binary) << *body;
  }
  FileServer nginx(dir);
  if (nginx.pid <= 0) {
    std::printf("nginx did not start; no figures beside it\n");
    return;
  }
  const std::string files = "http://127.0.0.1:" + std::to_string(nginx.port) + "/";
  const auto per_request = [](const std::string& rps) {
    const double r = std::atof(rps.c_str());
    return r > 0 ? 1e6 / r : 0.0;
  };
  std::printf("beside nginx (one worker) serving the same bytes as files (goal: within 2x)\n");
  std::printf("%-28s %8s %5s %11s %9s %9s | %11s %9s %9s | %6s\n", "answer", "bytes", "conns", "requests/s", "median",
              "per req", "nginx r/s", "median", "per req", "ratio");
  auto print_row = [&](const std::string& name, const std::string& ours_url, const std::string& file, int conns) {
    const auto size = std::filesystem::file_size(dir / "www" / file);
    const auto ours = wrk_row(ours_url, conns, seconds);
    const auto theirs = wrk_row(files + file, conns, seconds);
    const double a = per_request(ours.rps), b = per_request(theirs.rps);
    std::printf("%-28s %8ju %5d %11s %9s %7.0fus | %11s %9s %7.0fus | %5.1fx\n", name.c_str(), std::uintmax_t(size), conns,
                ours.rps.c_str(), ours.p50.c_str(), a, theirs.rps.c_str(), theirs.p50.c_str(), b, b > 0 ? a / b : 0.0);
  };
  for (const auto& row : rows) print_row(row.name, server.base + row.path, row.file, 1);
  print_row("GET /api/settings (8-byte file)", server.base + "/api/settings", "eight", 1);
  print_row("GET /api/sidebar (kept)", server.base + "/api/sidebar", "sidebar", 32);
}

// --- event streams ---

struct StreamRun {
  int opened = 0;       // answered 200 with the stream's headers
  int complete = 0;     // received batch_started, feed_refreshed and batch_finished
  int refresh_status = 0;
  std::vector<double> delivery_ms;  // from the refresh request to batch_finished, per stream
  long rss_open_kb = 0;             // with every stream open, before the batch
};

std::string request_head(const std::string& method, const std::string& target, std::uint16_t port) {
  return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
}

StreamRun run_streams(const Child& server, const std::string& feed_slug) {
  asio::io_context io;
  StreamRun run;
  Clock::time_point asked{};
  const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), server.port);
  constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

  auto refresh = [&]() -> asio::awaitable<void> {
    tcp::socket s(io);
    co_await s.async_connect(at, tuple);
    const std::string body = "{\"feed\":\"" + feed_slug + "\"}";
    const std::string req = request_head("POST", "/api/refresh", server.port) +
                            "Content-Type: application/json\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    asked = Clock::now();
    co_await asio::async_write(s, asio::buffer(req), tuple);
    std::string answer;
    auto [ec, n] = co_await asio::async_read_until(s, asio::dynamic_buffer(answer), "\r\n", tuple);
    if (!ec && answer.size() > 12) run.refresh_status = std::atoi(answer.c_str() + 9);
  };

  auto stream = [&]() -> asio::awaitable<void> {
    tcp::socket s(io);
    if (auto [ec] = co_await s.async_connect(at, tuple); ec) co_return;
    const std::string req = request_head("GET", "/api/events", server.port) + "\r\n";
    if (auto [ec, n] = co_await asio::async_write(s, asio::buffer(req), tuple); ec) co_return;
    std::string got;
    auto [ec, n] = co_await asio::async_read_until(s, asio::dynamic_buffer(got), "\r\n\r\n", tuple);
    if (ec || !got.starts_with("HTTP/1.1 200")) co_return;
    if (++run.opened == kStreams) {
      run.rss_open_kb = memory_of(server.pid).rss_kb;
      asio::co_spawn(io, refresh(), asio::detached);
    }
    // Each message is one chunk, so the event types show whole in the bytes received.
    std::array<char, 4096> buf{};
    while (got.find("\"type\":\"batch_finished\"") == std::string::npos) {
      auto [e, m] = co_await s.async_read_some(asio::buffer(buf), tuple);
      if (e) co_return;
      got.append(buf.data(), m);
    }
    run.delivery_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
    if (got.find("\"type\":\"batch_started\"") != std::string::npos &&
        got.find("\"type\":\"feed_refreshed\"") != std::string::npos) {
      ++run.complete;
    }
    if (run.delivery_ms.size() == kStreams) io.stop();
    // Kept open until every stream has its events, so that all 200 are open at once.
    co_await s.async_read_some(asio::buffer(buf), tuple);
  };

  for (int i = 0; i < kStreams; ++i) asio::co_spawn(io, stream(), asio::detached);
  io.run_for(std::chrono::seconds(30));
  std::sort(run.delivery_ms.begin(), run.delivery_ms.end());
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  const std::string program = argc > 2 && *argv[2] ? argv[2] : LARKSPINDLE_PROGRAM;
  const int feeds = argc > 3 ? std::atoi(argv[3]) : kFeeds;
  const int per_feed = kFeeds * kPerFeed / feeds;
  ::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  char tmpl[] = "/tmp/larkspindle-api-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const std::filesystem::path dir = tmpl;
  const std::string library = (dir / "library.db").string();

  support::ScriptedServer site;
  site.on("/feed.xml", support::Reply::ok("<?xml version=\"1.0\"?><rss version=\"2.0\"><channel>"
                                          "<title>Feed 0</title><item><guid>fresh</guid>"
                                          "<title>Fresh</title></item></channel></rss>",
                                          "application/rss+xml"));

  std::string cursor, feed_slug;
  {
    auto db = must(db::Db::open(library), "open");
    const auto start = Clock::now();
    feed_slug = fill(db, site.url("/feed.xml"), feeds, per_feed);
    std::chrono::duration<double> took = Clock::now() - start;
    std::printf("library: %d feeds, %d articles (2 KB bodies), %.0f MB, filled in %.1f s\n", feeds,
                feeds * per_feed, std::filesystem::file_size(library) / 1e6, took.count());
    // A cursor 2,000 articles deep, for a page far from the top.
    auto deep = must(db.list_items(model::ItemScope{model::ItemScope::All{}}, false, {}, 2000), "list");
    cursor = api::items::encode_cursor(*deep.next);
  }

  // The largest file of the page's table, or the placeholder page when the page was not built.
  std::string asset = "/";
  std::size_t asset_size = 0;
  for (const auto& a : web::Assets::embedded().entries()) {
    if (a.path.starts_with("assets/") && a.size > asset_size) {
      asset = "/" + std::string(a.path);
      asset_size = a.size;
    }
  }

  Child server = spawn_server(program, library);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const Memory idle = memory_of(server.pid);
  std::printf("server: %s (pid %d); wrk: 2 threads, %d s per row\n", server.base.c_str(), server.pid, seconds);

  const std::pair<std::string, std::string> targets[] = {
      {"/api/items (first page of 50)", "/api/items"},
      {"/api/sidebar", "/api/sidebar"},
      {"static " + asset.substr(0, 24) + " (" + std::to_string(asset_size / 1024) + " KB)", asset},
      {"/api/items (unread, first page)", "/api/items?unread=true"},
      {"/api/items (page after 2000)", "/api/items?cursor=" + cursor},
      {"/api/items (one folder)", "/api/items?folder=folder-3"},
      {"/api/items (starred)", "/api/items?starred=true"},
      {"/api/items (200 per page)", "/api/items?limit=200"},
  };
  long load_peak = 0;
  std::printf("%-38s %5s %12s %10s %10s\n", "route", "conns", "requests/s", "median", "p99");
  for (std::size_t t = 0; t < std::size(targets); ++t) {
    const auto& [name, path] = targets[t];
    for (int conns : {1, kConnections}) {
      if (t >= 3 && conns == 1) continue;  // the other lists only under load
      RssSampler rss(server.pid);
      auto out = run_wrk(server.base + path, conns == 1 ? 1 : 2, conns, seconds);
      if (conns > 1) load_peak = std::max(load_peak, rss.peak());
      const auto rps = find(out, R"(Requests/sec:\s+([0-9.]+))");
      const auto p50 = find(out, R"(\n\s+50%\s+(\S+))");
      const auto p99 = find(out, R"(\n\s+99%\s+(\S+))");
      if (out.find("Non-2xx") != std::string::npos) std::printf("  (some answers were not 2xx)\n");
      std::printf("%-38s %5d %12s %10s %10s\n", name.c_str(), conns, rps.c_str(), p50.c_str(), p99.c_str());
    }
  }

  beside_nginx(server, dir, seconds);

  StreamRun streams = run_streams(server, feed_slug);
  const auto pct = [&](double p) {
    if (streams.delivery_ms.empty()) return 0.0;
    return streams.delivery_ms[std::min(streams.delivery_ms.size() - 1,
                                        static_cast<std::size_t>(p * streams.delivery_ms.size()))];
  };
  std::printf("event streams: %d of %d open at once; refresh answered %d; %d received the batch's "
              "events (batch_started, feed_refreshed, batch_finished); batch_finished after "
              "median %.1f ms, slowest %.1f ms\n",
              streams.opened, kStreams, streams.refresh_status, streams.complete, pct(0.5),
              streams.delivery_ms.empty() ? 0.0 : streams.delivery_ms.back());

  // Subscriptions waiting on a host that never answers hold no thread the sidebar needs.
  {
    support::ScriptedServer silent;
    auto never = support::Reply::ok("");
    never.before_headers = std::chrono::seconds(120);
    silent.on("/feed.xml", never);
    const std::string body = "{\"url\":\"" + silent.url("/feed.xml") + "\"}";
    const std::string req = request_head("POST", "/api/feeds", server.port) +
                            "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\n\r\n" + body;
    asio::io_context io;
    std::vector<tcp::socket> waiting;
    const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), server.port);
    for (int i = 0; i < kSilentSubscriptions; ++i) {
      tcp::socket& sock = waiting.emplace_back(io);
      boost::system::error_code ec;
      sock.connect(at, ec);
      if (!ec) asio::write(sock, asio::buffer(req), ec);
    }
    for (int i = 0; i < 500 && silent.requests().size() < static_cast<std::size_t>(kSilentSubscriptions); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const int threads = threads_of(server.pid);
    auto out = run_wrk(server.base + "/api/sidebar", 1, 1, seconds);
    std::printf("%-38s %5d %12s %10s %10s\n",
                ("/api/sidebar, " + std::to_string(silent.requests().size()) + " subscriptions waiting").c_str(), 1,
                find(out, R"(Requests/sec:\s+([0-9.]+))").c_str(), find(out, R"(\n\s+50%\s+(\S+))").c_str(),
                find(out, R"(\n\s+99%\s+(\S+))").c_str());
    std::printf("server threads with those transfers in flight: %d\n", threads);
  }

  std::this_thread::sleep_for(std::chrono::seconds(1));
  const Memory after = memory_of(server.pid);
  std::printf("server memory (VmRSS): idle %.1f MB; under load %.1f MB (largest sample during the "
              "%d-connection rows); with %d streams open %.1f MB; afterwards %.1f MB; peak (VmHWM) %.1f MB\n",
              mb(idle.rss_kb), mb(load_peak), kConnections, kStreams, mb(streams.rss_open_kb),
              mb(after.rss_kb), mb(after.hwm_kb));

  ::kill(server.pid, SIGTERM);
  int status = 0;
  ::waitpid(server.pid, &status, 0);
  std::filesystem::remove_all(dir);
  return 0;
}
