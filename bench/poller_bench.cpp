// One poll batch of 1,000 feeds (or the number given) on loopback sites that answer after 50 ms: its wall time
// against the floor that the limit of 8 fetches at once allows, the CPU time per feed and
// the peak memory, for small generated feeds and for feeds of realistic size (20 to 200
// articles, 20 KB to 1.2 MB, escaped HTML, full content in a third of them; cold, then warm
// with every answer 304). Then the threads the process runs while 1,000 transfers are in
// flight at once. The sites run in a child process, so the CPU and memory figures are the
// poller's own.
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <future>
#include <optional>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "fetch.h"
#include "transfer.h"
#include "poller/batch.h"
#include "server_process.h"
#include "support/scripted_server.h"

namespace {

namespace asio = boost::asio;

constexpr int kDefaultFeeds = 1000;
constexpr int kOrigins = 10;
constexpr int kArticles = 20;
constexpr auto kAnswerAfter = std::chrono::milliseconds(50);
constexpr int kInFlight = 1000;
constexpr auto kSlowAnswer = std::chrono::milliseconds(1500);

// A small deterministic generator, so that every run serves the same corpus.
struct Random {
  std::uint64_t state;
  std::uint64_t next() {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return state >> 33;
  }
  double unit() { return static_cast<double>(next() % 1'000'000) / 1'000'000.0; }
};

std::string xml_escape(const std::string& html) {
  std::string out;
  out.reserve(html.size() * 6 / 5);
  for (char c : html) {
    if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else if (c == '&') out += "&amp;";
    else if (c == '"') out += "&quot;";
    else out += c;
  }
  return out;
}

// Markup as feeds write it: unclosed paragraphs, void elements without a slash, entities,
// figures, code, the odd inline handler.
std::string article_html(Random& r, std::size_t bytes) {
  static const char* pieces[] = {
      "<p>The council met on Tuesday &mdash; and, as expected, nothing was decided&hellip; ",
      "<p>We&rsquo;ve updated the <a href=\"/docs/setup\" target=_blank>setup guide</a>.<br>",
      "<figure><img src=\"https://cdn.example/i/1.jpg\" width=640 height=360 loading=lazy alt=''><figcaption>A view</figcaption></figure>",
      "<ul><li>first point<li>second point, with <em>emphasis</em><li>third</ul>",
      "<pre><code>for (int i = 0; i &lt; n; ++i) sum += v[i];</code></pre>",
      "<P CLASS=lead>Mixed-case markup from an older tool, &nbsp;spaced.</P>",
      "<blockquote>Quoted words, &laquo;with guillemets&raquo; and &#8220;curly&#8221; quotes.</blockquote>",
      "<p onclick=\"track()\">Müller, Ørsted, 東京, and an emoji 🎉 in the text.",
      "<table><tr><td>a<td>b</tr><tr><td>1<td>2</tr></table>",
      "<!-- a comment --><hr><p>Read more on the site.</p>",
  };
  std::string out;
  while (out.size() < bytes) out += pieces[r.next() % std::size(pieces)];
  return out;
}

// A feed of realistic size: its number of articles, its bytes and whether it carries the
// full text follow the spread of real subscriptions (most small, a few large).
std::string real_document(int feed) {
  Random r{static_cast<std::uint64_t>(feed) * 7919 + 17};
  const double u = r.unit();
  const int articles = 20 + static_cast<int>(180 * u * u * u);
  const bool full = feed % 3 == 0;
  const std::size_t target = std::clamp<std::size_t>(static_cast<std::size_t>(20'000 * std::pow(60.0, r.unit() * r.unit())),
                                                     20'000, 1'200'000);
  const std::size_t per_article = std::max<std::size_t>(300, target / static_cast<std::size_t>(articles) * 3 / 4);
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rss version=\"2.0\" "
                    "xmlns:content=\"http://purl.org/rss/1.0/modules/content/\"><channel><title>Real site " +
                    std::to_string(feed) + "</title><link>https://real" + std::to_string(feed) +
                    ".example/</link><description>News &amp; notes</description>\n";
  for (int i = 0; i < articles; ++i) {
    std::string id = std::to_string(feed) + "-" + std::to_string(i);
    std::string summary = article_html(r, full ? 300 : per_article);
    out += "<item><guid isPermaLink=\"false\">" + id + "</guid><title>Article " + id +
           " &amp; its &quot;title&quot;</title><link>https://real" + std::to_string(feed) + ".example/p/" + id +
           "</link><pubDate>Mon, 0" + std::to_string(1 + i % 9) + " Jan 2024 12:00:00 +0000</pubDate><description>" +
           xml_escape(summary) + "</description>";
    if (full) {
      if (i % 2 == 0)
        out += "<content:encoded><![CDATA[" + article_html(r, per_article) + "]]></content:encoded>";
      else
        out += "<content:encoded>" + xml_escape(article_html(r, per_article)) + "</content:encoded>";
    }
    out += "</item>\n";
  }
  return out + "</channel></rss>\n";
}

std::string document(int feed) {
  std::string out = "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>Site " + std::to_string(feed) +
                    "</title><link>https://site.example/</link>";
  for (int i = 0; i < kArticles; ++i) {
    std::string id = std::to_string(feed) + "-" + std::to_string(i);
    out += "<item><guid>" + id + "</guid><title>Article " + id + "</title><link>https://site.example/" + id +
           "</link><pubDate>Mon, 0" + std::to_string(1 + i % 9) +
           " Jan 2024 12:00:00 +0000</pubDate><description>&lt;p&gt;Some words about article " + id +
           ", with a &lt;a href=\"/more\"&gt;link&lt;/a&gt;.&lt;/p&gt;</description></item>";
  }
  return out + "</channel></rss>";
}

// Serves the small feeds from kOrigins servers, the realistic ones (with an ETag, so that a
// second round is all 304) from kOrigins more and the slow answer from one; writes their ports
// to `out`, then serves until the parent closes `in`.
[[noreturn]] void serve(int feeds, int out, int in) {
  std::vector<std::unique_ptr<support::ScriptedServer>> sites;
  for (int o = 0; o < 2 * kOrigins + 1; ++o) sites.push_back(std::make_unique<support::ScriptedServer>());
  for (int f = 0; f < feeds; ++f) {
    auto reply = support::Reply::ok(document(f), "application/rss+xml");
    reply.before_headers = kAnswerAfter;
    sites[f % kOrigins]->on("/feed/" + std::to_string(f), reply);

    auto fresh = support::Reply::ok(real_document(f), "application/rss+xml");
    const std::string etag = "\"r" + std::to_string(f) + "\"";
    fresh.header("ETag", etag);
    fresh.before_headers = kAnswerAfter;
    auto same = support::Reply::with_status(304);
    same.before_headers = kAnswerAfter;
    sites[kOrigins + f % kOrigins]->on("/real/" + std::to_string(f), [fresh, same, etag](const support::Request& r) {
      const std::string* given = r.header("if-none-match");
      return given && *given == etag ? same : fresh;
    });
  }
  auto slow = support::Reply::ok("late");
  slow.before_headers = kSlowAnswer;
  sites.back()->on("/slow", slow);
  for (auto& s : sites) {
    std::uint16_t port = s->port();
    if (::write(out, &port, sizeof port) != sizeof port) std::_Exit(1);
  }
  char c;
  while (::read(in, &c, 1) > 0) {
  }
  std::_Exit(0);
}

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double mib(std::size_t bytes) { return static_cast<double>(bytes) / (1024 * 1024); }

// The most heap in use while it lives, sampled every 2 ms: what the batch itself holds, apart
// from what the allocator keeps.
struct HeapSampler {
  std::size_t before = ::mallinfo2().uordblks;
  std::atomic<std::size_t> most = before;
  std::atomic<bool> running = true;
  std::thread thread{[this] {
    while (running) {
      most = std::max(most.load(), ::mallinfo2().uordblks);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }};
  void stop() {
    running = false;
    if (thread.joinable()) thread.join();
  }
  ~HeapSampler() { stop(); }
};

long peak_kib() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}


int threads_now() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  int n = -1;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "Threads: %d", &n) == 1) break;
  std::fclose(f);
  return n;
}

struct Bench {
  asio::io_context& io;
  asio::thread_pool& pool;
  fetch::Fetcher& fetcher;
  poller::EventSender& sender;
  poller::EventChannel& channel;
  double floor_s;
  int feeds;

  // One batch over every feed of `db`; its wall time beside the floor and `goal` (the share
  // over the floor it may take).
  bool round(db::Db& db, const char* name, double goal) {
    core::Instant now = core::Instant::now();
    if (!db.refresh(model::RefreshScope{model::RefreshScope::All{}}, now)) return false;
    auto due = db.feeds_due(now);
    if (!due || due->size() != static_cast<std::size_t>(feeds)) return false;
    std::atomic<std::size_t> refreshed = 0, new_items = 0;
    auto follow = [&refreshed, &new_items](poller::EventReceiver rx) -> asio::awaitable<void> {
      for (;;) {
        auto m = co_await rx.recv();
        auto* e = std::get_if<poller::PollerEvent>(&m);
        if (!e) break;  // a lag report would spoil the count; the listener keeps up
        if (auto* r = std::get_if<poller::FeedRefreshed>(e)) {
          ++refreshed;
          new_items += r->new_items;
        }
        if (std::holds_alternative<poller::BatchFinished>(*e)) break;
      }
    };
    auto counted = asio::co_spawn(io, follow(channel.subscribe()), asio::use_future);
    HeapSampler heap;
    const double cpu0 = cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    auto batch = poller::run_batch(pool, db, fetcher, std::nullopt, sender, std::move(*due), now);
    auto health = asio::co_spawn(io, std::move(batch), asio::use_future).get();
    const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - t0;
    const double cpu = cpu_seconds() - cpu0;

    counted.get();
    heap.stop();
    std::printf("batch (%s): %.3f s wall, %.1f%% over the floor (goal: %.0f%%), %.3f ms CPU per feed, health %s, "
                "%zu feeds refreshed, %zu new articles\n",
                name, wall.count(), (wall.count() / floor_s - 1) * 100, goal * 100, cpu * 1000 / feeds,
                poller::to_string(health), refreshed.load(), new_items.load());
    std::printf("  heap in use: %.1f MiB before the batch, at most %.1f MiB during it\n", mib(heap.before),
                mib(heap.most));
    return health == poller::BatchHealth::Online && refreshed == static_cast<std::size_t>(feeds);
  }
};

std::optional<db::Db> library(const std::filesystem::path& file, int feeds, const std::vector<std::uint16_t>& ports,
                              int first_port, const std::string& path) {
  auto db = db::Db::open(file.string());
  if (!db) return std::nullopt;
  for (int f = 0; f < feeds; ++f) {
    auto address = url::Url::parse("http://127.0.0.1:" + std::to_string(ports[first_port + f % kOrigins]) + path +
                                   std::to_string(f));
    if (!db->insert_feed(model::NewFeed{{}, *address, "Feed " + std::to_string(f), std::nullopt}, {0, 0}))
      return std::nullopt;
  }
  return std::move(*db);
}

}  // namespace

// The number of feeds may be given, so that runs of several sizes show whether memory grows
// with it.
int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int kFeeds = argc > 1 ? std::max(1, std::atoi(argv[1])) : kDefaultFeeds;
  // Room for a thousand connections at once, on both sides.
  bench::raise_file_limit();
  // Fork before any thread exists.
  int ports_pipe[2], hold_pipe[2];
  if (::pipe(ports_pipe) != 0 || ::pipe(hold_pipe) != 0) return 1;
  pid_t child = ::fork();
  if (child == 0) {
    ::close(ports_pipe[0]);
    ::close(hold_pipe[1]);
    serve(kFeeds, ports_pipe[1], hold_pipe[0]);
  }
  ::close(ports_pipe[1]);
  ::close(hold_pipe[0]);
  std::vector<std::uint16_t> ports(2 * kOrigins + 1);
  for (auto& p : ports)
    if (::read(ports_pipe[0], &p, sizeof p) != sizeof p) return 1;

  auto dir = std::filesystem::temp_directory_path() / ("larkspindle-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  int status = 1;
  {
    auto small = library(dir / "small.db", kFeeds, ports, 0, "/feed/");
    auto real = library(dir / "real.db", kFeeds, ports, kOrigins, "/real/");
    if (!small || !real) return 1;

    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::vector<std::thread> loop;
    unsigned threads = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < threads; ++i) loop.emplace_back([&io] { io.run(); });
    // As the server sizes it: parsing on every core, and the store calls beside.
    asio::thread_pool pool(threads + 2);
    larkspindle::shutdown::ShutdownToken stop;
    transfer::Transfers transfers(io.get_executor(), stop);
    fetch::Fetcher fetcher(pool, transfers, fetch::REQUEST_TIMEOUT);
    poller::EventChannel channel(io.get_executor(), poller::EVENT_CAPACITY);
    auto sender = channel.sender();  // keeps the channel open between the rounds

    const double floor_s = kFeeds * std::chrono::duration<double>(kAnswerAfter).count() /
                           static_cast<double>(poller::BATCH_FETCHES);
    std::printf("%d feeds on %d loopback origins, answers after %lld ms, %d articles each\n", kFeeds, kOrigins,
                static_cast<long long>(kAnswerAfter.count()), kArticles);
    std::printf("floor: %d x %lld ms / %zu = %.3f s\n", kFeeds, static_cast<long long>(kAnswerAfter.count()),
                poller::BATCH_FETCHES, floor_s);

    // What one fetch costs on its own (request, 50 ms wait, transfer, parse), one at a time.
    {
      constexpr int kAlone = 40;
      auto address = *url::Url::parse("http://127.0.0.1:" + std::to_string(ports[0]) + "/feed/0");
      auto one = [&](bool parse) -> asio::awaitable<void> {
        for (int i = 0; i < kAlone; ++i) {
          if (parse) {
            auto fetch = fetcher.fetch(address, model::Validators{}, core::Instant::now());
            co_await std::move(fetch);
          } else {
            auto get = fetcher.get(address, model::Validators{}, core::Instant::now());
            co_await std::move(get);
          }
        }
      };
      auto mean = [&](bool parse) {
        const auto t0 = std::chrono::steady_clock::now();
        asio::co_spawn(io, one(parse), asio::use_future).get();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / kAlone;
      };
      const double transfer = mean(false), alone = mean(true);
      std::printf("one fetch alone: %.2f ms (%.2f ms of it the parse), so the limit allows %.3f s\n",
                  alone * 1000, (alone - transfer) * 1000, kFeeds * alone / static_cast<double>(poller::BATCH_FETCHES));
    }

    std::printf("peak memory before the batches: %.1f MiB (libraries made)\n", static_cast<double>(peak_kib()) / 1024);
    Bench bench{io, pool, fetcher, sender, channel, floor_s, kFeeds};
    bool ok = bench.round(*small, "new articles", 0.10) && bench.round(*small, "nothing new", 0.05);

    std::size_t bytes = 0, articles = 0;
    for (int f = 0; f < kFeeds; ++f) {
      auto doc = real_document(f);
      bytes += doc.size();
      for (std::size_t at = doc.find("<item>"); at != std::string::npos; at = doc.find("<item>", at + 1)) ++articles;
    }
    std::printf("realistic feeds: %.1f MB, %zu articles\n", static_cast<double>(bytes) / 1e6, articles);
    ok = bench.round(*real, "realistic, cold", 0.10) && ok;
    ok = bench.round(*real, "realistic, warm: all 304", 0.05) && ok;
    std::printf("peak memory: %.1f MiB (whole process, libraries included)\n", static_cast<double>(peak_kib()) / 1024);

    // Threads while many transfers wait at once: the loop's and the pool's, not one per transfer.
    {
      const int before = threads_now();
      std::atomic<int> answered = 0;
      std::vector<std::future<void>> pending;
      const std::string slow = "http://127.0.0.1:" + std::to_string(ports.back()) + "/slow";
      // Arguments, not captures: the frames outlive the loop's iterations.
      auto one = [](const transfer::Transfers& t, std::atomic<int>& count, std::string url) -> asio::awaitable<void> {
        transfer::Request request;
        request.url = std::move(url);
        request.timeout = core::Duration::seconds(30);
        auto r = co_await t.perform(std::move(request));
        if (r && r->status == 200) ++count;
      };
      for (int i = 0; i < kInFlight; ++i) pending.push_back(asio::co_spawn(io, one(transfers, answered, slow), asio::use_future));
      std::this_thread::sleep_for(kSlowAnswer / 2);
      const int during = threads_now();
      for (auto& p : pending) p.get();
      std::printf("threads with %d transfers in flight: %d (%d before them, of which %u event-loop and %u pool "
                  "threads); %d answered\n",
                  kInFlight, during, before, threads, threads + 2, answered.load());
      ok = ok && answered == kInFlight;
    }

    stop.cancel();
    work.reset();
    for (auto& t : loop) t.join();
    pool.join();
    status = ok ? 0 : 1;
  }
  ::close(hold_pipe[1]);
  ::waitpid(child, nullptr, 0);
  std::filesystem::remove_all(dir);
  return status;
}
