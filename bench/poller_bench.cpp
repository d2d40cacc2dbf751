// One poll batch of 1,000 feeds (or the number given) on loopback sites that answer after 50 ms: its wall time
// against the floor that the limit of 8 fetches at once allows, the CPU time per feed and
// the peak memory. The sites run in a child process, so the CPU and memory figures are the
// poller's own.
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
#include "poller/batch.h"
#include "support/scripted_server.h"

namespace {

namespace asio = boost::asio;

constexpr int kDefaultFeeds = 1000;
constexpr int kOrigins = 10;
constexpr int kArticles = 20;
constexpr auto kAnswerAfter = std::chrono::milliseconds(50);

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

// Serves every feed from kOrigins servers; writes their ports to `out`, then serves until
// the parent closes `in`.
[[noreturn]] void serve(int feeds, int out, int in) {
  std::vector<std::unique_ptr<support::ScriptedServer>> sites;
  for (int o = 0; o < kOrigins; ++o) sites.push_back(std::make_unique<support::ScriptedServer>());
  for (int f = 0; f < feeds; ++f) {
    auto reply = support::Reply::ok(document(f), "application/rss+xml");
    reply.before_headers = kAnswerAfter;
    sites[f % kOrigins]->on("/feed/" + std::to_string(f), reply);
  }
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

}  // namespace

// The number of feeds may be given, so that runs of several sizes show whether memory grows
// with it.
int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int kFeeds = argc > 1 ? std::max(1, std::atoi(argv[1])) : kDefaultFeeds;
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
  std::vector<std::uint16_t> ports(kOrigins);
  for (auto& p : ports)
    if (::read(ports_pipe[0], &p, sizeof p) != sizeof p) return 1;

  auto dir = std::filesystem::temp_directory_path() / ("larkspindle-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  int status = 1;
  {
    auto db = db::Db::open((dir / "library.db").string());
    if (!db) return 1;
    for (int f = 0; f < kFeeds; ++f) {
      auto address = url::Url::parse("http://127.0.0.1:" + std::to_string(ports[f % kOrigins]) + "/feed/" +
                                     std::to_string(f));
      if (!db->insert_feed(model::NewFeed{{}, *address, "Feed " + std::to_string(f), std::nullopt}, {0, 0})) return 1;
    }

    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::vector<std::thread> loop;
    unsigned threads = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < threads; ++i) loop.emplace_back([&io] { io.run(); });
    asio::thread_pool pool(16);
    larkspindle::shutdown::ShutdownToken stop;
    fetch::Fetcher fetcher(pool, stop, fetch::REQUEST_TIMEOUT);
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

    std::printf("peak memory before the batches: %.1f MiB (library made)\n", static_cast<double>(peak_kib()) / 1024);
    bool ok = true;
    for (const char* round : {"new articles", "nothing new"}) {
      core::Instant now = core::Instant::now();
      if (!db->refresh(model::RefreshScope{model::RefreshScope::All{}}, now)) return 1;
      auto feeds = db->feeds_due(now);
      if (!feeds || feeds->size() != static_cast<std::size_t>(kFeeds)) return 1;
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
      auto batch = poller::run_batch(pool, *db, fetcher, std::nullopt, sender, std::move(*feeds), now);
      auto health = asio::co_spawn(io, std::move(batch), asio::use_future).get();
      const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - t0;
      const double cpu = cpu_seconds() - cpu0;

      counted.get();
      heap.stop();
      std::printf("batch (%s): %.3f s wall, %.1f%% over the floor, %.3f ms CPU per feed, health %s, "
                  "%zu feeds refreshed, %zu new articles\n",
                  round, wall.count(), (wall.count() / floor_s - 1) * 100, cpu * 1000 / kFeeds,
                  poller::to_string(health), refreshed.load(), new_items.load());
      std::printf("  heap in use: %.1f MiB before the batch, at most %.1f MiB during it\n", mib(heap.before),
                  mib(heap.most));
      ok = ok && health == poller::BatchHealth::Online && refreshed == static_cast<std::size_t>(kFeeds);
    }
    std::printf("peak memory: %.1f MiB (whole process, library included)\n", static_cast<double>(peak_kib()) / 1024);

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
