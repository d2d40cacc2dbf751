// The local server against a hostile local client, one attack at a time, on the benchmark
// library (500 feeds, 100,000 articles), `larkspindle serve` in a process of its own:
//   - stalled bodies: 300 HTTP/1.1 connections that send one byte of a 1,000-byte body, then
//     one more byte every 5 s;
//   - unread event streams: 300 connections that open /api/events and never read;
//   - HTTP/1.1 bodies: 300 connections that send 2 MiB bodies, one after another;
//   - h2c bodies: h2load, 256 connections x 8 streams of 2 MiB bodies, 4,096 of them;
//   - hang-ups: 50 clients a second that ask to subscribe to a site that never answers and
//     hang up after a second;
//   - trickling bodies: 16 connections that declare 2,000,000-byte OPML bodies, send 1,900,000
//     bytes and then one byte every 30 s, each starting again when the server lets it go; the
//     normal client meanwhile switches the AI off (a 17-byte PUT) every 100 ms;
//   - h2c answers never let through: 256 connections with a window of 0 asking for the
//     settings; 256 x 8 streams of the OPML export never acknowledged past the first 64 KiB;
//     2,048 event streams (256 x 8) with a window of 0 while a refresh starts every 6 s. Each
//     stream that is reset is asked again, each connection that closes is opened again;
//   - h2c empty DATA frames: 8 connections that send nothing else;
//   - h2c stuck bodies: 16 connections with a body begun and then only a PING every 5 s.
//   - an unknown coding: 16 clients that send, one after another, POST bodies framed as
//     "Transfer-Encoding: xchunked" that hold a GET of their own.
// Meanwhile a normal client asks for the sidebar on a fresh connection every 100 ms. Prints,
// per attack, how many of those were answered (within 10 s each) and how fast, and the
// server's peak resident memory; for the hang-ups, how many of the site's connections were
// still open 3 s after their clients had gone.
//   attack_bench [seconds per attack] [path of the larkspindle program] [path of make_library]
#include <sys/resource.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "server_process.h"
#include "support/h2_frames.h"

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kTwoMiB = 2 * 1024 * 1024;

std::string request_head(const std::string& method, const std::string& path, std::uint16_t port,
                         std::size_t length, const std::string& more = "") {
  return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nContent-Type: application/json\r\n" + more + "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

// One attack's clients, on an io_context of their own; dropping it closes every socket.
struct Attack {
  asio::io_context io;
  tcp::endpoint at;
  std::uint16_t port = 0;
  std::atomic<long> connected{0};

  asio::awaitable<void> sleep(std::chrono::milliseconds d) {
    asio::steady_timer t(io, d);
    co_await t.async_wait(tuple);
  }

  asio::awaitable<void> stalled_body() {
    tcp::socket s(io);
    if (auto [ec] = co_await s.async_connect(at, tuple); ec) co_return;
    ++connected;
    std::string out = request_head("POST", "/api/folders", port, 1000) + "{";
    for (;;) {
      if (auto [ec, n] = co_await asio::async_write(s, asio::buffer(out), tuple); ec) co_return;
      co_await sleep(std::chrono::seconds(5));
      out = " ";
    }
  }

  asio::awaitable<void> unread_events() {
    auto s = std::make_shared<tcp::socket>(io);
    s->open(tcp::v4());
    s->set_option(asio::socket_base::receive_buffer_size(4096));
    if (auto [ec] = co_await s->async_connect(at, tuple); ec) co_return;
    const std::string get = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    if (auto [ec, n] = co_await asio::async_write(*s, asio::buffer(get), tuple); ec) co_return;
    ++connected;
    asio::steady_timer never(io, asio::steady_timer::time_point::max());
    co_await never.async_wait(tuple);  // never reads
  }

  // A connection to the server, tried again every 100 ms until it is taken; counted.
  asio::awaitable<tcp::socket> connection() {
    for (;;) {
      tcp::socket s(io);
      if (auto [ec] = co_await s.async_connect(at, tuple); !ec) {
        ++connected;
        co_return s;
      }
      co_await sleep(std::chrono::milliseconds(100));
    }
  }

  // A new connection that has been sent `head` and `body`; none when the sending failed.
  asio::awaitable<std::optional<tcp::socket>> sent_body(const std::string& head, const std::string& body) {
    auto s = co_await connection();
    const std::array<asio::const_buffer, 2> out{asio::buffer(head), asio::buffer(body)};
    if (auto [ec, n] = co_await asio::async_write(s, out, tuple); ec) co_return std::nullopt;
    co_return std::move(s);
  }

  asio::awaitable<void> big_bodies() {
    const std::string body(kTwoMiB, 'a');  // not JSON: refused once read, nothing stored
    const std::string head = request_head("POST", "/api/folders", port, body.size(), "Connection: close\r\n");
    std::array<char, 4096> scratch;
    for (;;) {
      auto s = co_await sent_body(head, body);
      if (!s) continue;
      for (;;) {
        auto [ec, n] = co_await s->async_read_some(asio::buffer(scratch), tuple);
        if (ec) break;
      }
    }
  }

  // A site that takes every connection and never answers; counts those still open.
  std::shared_ptr<tcp::acceptor> site;
  std::atomic<long> site_accepted{0}, site_open{0};

  asio::awaitable<void> silent_site() {
    for (;;) {
      auto [ec, s] = co_await site->async_accept(tuple);
      if (ec) co_return;
      ++site_accepted;
      ++site_open;
      asio::co_spawn(io, [this, s = std::move(s)]() mutable -> asio::awaitable<void> {
        std::array<char, 4096> scratch;
        for (;;) {
          auto [e, n] = co_await s.async_read_some(asio::buffer(scratch), tuple);
          if (e) break;
        }
        --site_open;
      }, asio::detached);
    }
  }

  asio::awaitable<void> hang_up() {
    tcp::socket s(io);
    if (auto [ec] = co_await s.async_connect(at, tuple); ec) co_return;
    ++connected;
    const std::string body = R"({"url":"http://127.0.0.1:)" + std::to_string(site->local_endpoint().port()) + R"(/"})";
    const std::string out = request_head("POST", "/api/feeds", port, body.size()) + body;
    co_await asio::async_write(s, asio::buffer(out), tuple);
    co_await sleep(std::chrono::seconds(1));
  }

  std::atomic<long> trickles_let_go{0};

  asio::awaitable<void> trickling_body() {
    const std::string head = request_head("POST", "/api/opml", port, 2'000'000);
    const std::string body(1'900'000, ' ');
    std::array<char, 4096> scratch;
    for (;;) {
      auto s = co_await sent_body(head, body);
      if (!s) continue;
      // A byte every 30 s, until the server answers or closes.
      for (;;) {
        asio::steady_timer pause(io, std::chrono::seconds(30));
        auto r = co_await (s->async_read_some(asio::buffer(scratch), tuple) || pause.async_wait(tuple));
        if (r.index() == 0) break;
        if (auto [ec, n] = co_await asio::async_write(*s, asio::buffer(" ", 1), tuple); ec) break;
      }
      ++trickles_let_go;
    }
  }

  // One h2c connection after another that asks for `path` on `streams` streams and lets no
  // answer through: a window of 0, or the first 64 KiB never acknowledged.
  std::atomic<long> resets{0};
  asio::awaitable<void> h2_untaken(std::string path, int streams, bool zero_window) {
    namespace f = h2_frames;
    for (;;) {
      auto s = co_await connection();
      std::uint32_t next = 1;
      std::string out = zero_window ? f::preface({{f::kInitialWindowSize, 0}}) : f::preface();
      for (int i = 0; i < streams; ++i, next += 2) out += f::request(next, "GET", path, port, true);
      std::string in;
      std::array<char, 16384> buf;
      for (;;) {
        if (!out.empty()) {
          if (auto [ec, n] = co_await asio::async_write(s, asio::buffer(out), tuple); ec) break;
          out.clear();
        }
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), tuple);
        if (ec) break;
        in.append(buf.data(), n);
        std::size_t used = 0;
        for (const auto& frame : f::parse(in)) {
          used += 9 + frame.payload.size();
          if (frame.type == f::rst_stream) {
            ++resets;
            out += f::request(next, "GET", path, port, true);
            next += 2;
          }
        }
        in.erase(0, used);
      }
      co_await sleep(std::chrono::milliseconds(100));
    }
  }

  asio::awaitable<void> refreshes() {
    for (;;) {
      tcp::socket s(io);
      if (auto [ec] = co_await s.async_connect(at, tuple); !ec) {
        const std::string out = request_head("POST", "/api/refresh", port, 2, "Connection: close\r\n") + "{}";
        co_await asio::async_write(s, asio::buffer(out), tuple);
      }
      co_await sleep(std::chrono::seconds(6));
    }
  }

  // Empty DATA frames on a stream whose body never ends, as fast as they are taken.
  std::atomic<long> flood_bytes{0};
  asio::awaitable<void> empty_data() {
    namespace f = h2_frames;
    std::string frames;
    for (int i = 0; i < 4096; ++i) frames += f::frame(f::data, 0, 1);
    for (;;) {
      tcp::socket s(io);
      if (auto [ec] = co_await s.async_connect(at, tuple); ec) co_return;
      ++connected;
      const std::string start = f::preface() + f::request(1, "POST", "/api/folders", port, false);
      co_await asio::async_write(s, asio::buffer(start), tuple);
      for (;;) {
        auto [ec, n] = co_await asio::async_write(s, asio::buffer(frames), tuple);
        flood_bytes += long(n);
        if (ec) break;
      }
    }
  }

  // A body begun and never sent on; the connection kept alive with a PING every 5 s. Counts
  // the streams the server gave up on, and how long they lasted.
  std::atomic<long> stuck_reset{0};
  std::atomic<long> stuck_longest_ms{0};
  asio::awaitable<void> stuck_body() {
    namespace f = h2_frames;
    // Shared with the pings, which outlive this coroutine.
    auto s = std::make_shared<tcp::socket>(io);
    if (auto [ec] = co_await s->async_connect(at, tuple); ec) co_return;
    ++connected;
    const auto start = Clock::now();
    // 60,000 bytes of the body, in frames no larger than the 16 KiB a peer must take.
    std::string out = f::preface() + f::request(1, "POST", "/api/opml", port, false);
    for (int i = 0; i < 4; ++i) out += f::frame(f::data, 0, 1, std::string(15'000, 'o'));
    co_await asio::async_write(*s, asio::buffer(out), tuple);
    auto pings = [this, s]() -> asio::awaitable<void> {
      for (;;) {
        co_await sleep(std::chrono::seconds(5));
        const auto ping = f::frame(f::ping, 0, 0, "12345678");
        if (auto [ec, n] = co_await asio::async_write(*s, asio::buffer(ping), tuple); ec) co_return;
      }
    };
    asio::co_spawn(io, std::move(pings), asio::detached);
    std::string in;
    std::array<char, 4096> buf;
    for (;;) {
      auto [ec, n] = co_await s->async_read_some(asio::buffer(buf), tuple);
      if (!ec) in.append(buf.data(), n);
      const auto frames = f::parse(in);
      const bool reset = std::any_of(frames.begin(), frames.end(), [](const auto& fr) { return fr.type == f::rst_stream; });
      if (ec || reset) {
        ++stuck_reset;
        const long ms = long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
        stuck_longest_ms = std::max(stuck_longest_ms.load(), ms);
        s->close();
        co_return;
      }
    }
  }

  // A body framed by a coding the server does not know, holding a request of its own: each
  // answer counted, and each smuggled request that was answered as one.
  std::atomic<long> unknown_refused{0}, smuggled_answered{0};
  asio::awaitable<void> unknown_coding() {
    const std::string smuggled = "GET /api/settings HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    const std::string out = "POST /api/folders HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\nContent-Type: application/json\r\nTransfer-Encoding: xchunked\r\n\r\n" +
                            smuggled;
    std::array<char, 4096> buf;
    for (;;) {
      auto s = co_await connection();
      if (auto [ec, n] = co_await asio::async_write(s, asio::buffer(out), tuple); ec) continue;
      std::string in;
      asio::steady_timer limit(io, std::chrono::seconds(5));
      auto read_all = [&]() -> asio::awaitable<void> {
        for (;;) {
          auto [e, m] = co_await s.async_read_some(asio::buffer(buf), tuple);
          if (e) co_return;
          in.append(buf.data(), m);
        }
      };
      co_await (read_all() || limit.async_wait(tuple));
      if (in.starts_with("HTTP/1.1 400")) ++unknown_refused;
      if (in.find("HTTP/1.1 200") != std::string::npos) ++smuggled_answered;
    }
  }

  std::atomic<bool> asking{true};
  asio::awaitable<void> hang_ups() {
    while (asking) {
      asio::co_spawn(io, hang_up(), asio::detached);
      co_await sleep(std::chrono::milliseconds(20));
    }
  }
};

struct Figures {
  std::vector<double> answered_ms;
  int failed = 0;
  long peak_kb = 0;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * v.size()))];
}

// Runs `start` on the attack's io for `seconds` while the normal client asks for the sidebar,
// or what `ask` asks (its time in milliseconds, or -1).
Figures under_attack(const bench::Child& server, Attack& attack, int seconds, const std::function<void()>& start,
                     const std::function<double()>& ask = {}) {
  Figures f;
  bench::RssSampler rss(server.pid);
  start();
  std::thread clients([&] { attack.io.run(); });
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the attack has taken hold
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    const double ms = ask ? ask() : bench::timed_get(server.port, "/api/sidebar");
    if (ms < 0) ++f.failed;
    else f.answered_ms.push_back(ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  f.peak_kb = rss.peak();
  attack.io.stop();
  clients.join();
  return f;
}

void print(const char* name, const Figures& f, long connected) {
  const auto asked = f.answered_ms.size() + std::size_t(f.failed);
  std::printf("%-22s %5ld connections; sidebar answered %3zu of %3zu (median %.0f ms, p99 %.0f ms, slowest %.0f ms); "
              "peak memory %.0f MB (goal: all, p99 under 100 ms, under 300 MB)\n",
              name, connected, f.answered_ms.size(), asked, percentile(f.answered_ms, 0.5), percentile(f.answered_ms, 0.99),
              f.answered_ms.empty() ? -1.0 : *std::max_element(f.answered_ms.begin(), f.answered_ms.end()),
              bench::mb(f.peak_kb));
}

// Trickling bodies hold what they were given for as long as they keep their pace; meanwhile
// the page's small writes must still find room.
void trickle_attack(const bench::Child& server, const tcp::endpoint& at, int seconds) {
  Attack a;
  a.at = at;
  a.port = server.port;
  const std::string body = R"({"enabled":false})";
  const std::string put = request_head("PUT", "/api/settings/ai", server.port, body.size(), "Connection: close\r\n") + body;
  auto f = under_attack(
      server, a, seconds, [&] {
        for (int i = 0; i < 16; ++i) asio::co_spawn(a.io, a.trickling_body(), asio::detached);
      },
      [&] { return bench::timed_request(server.port, put, "204"); });
  std::printf("%-22s %5ld connections (%ld let go); PUT /api/settings/ai answered %3zu of %3zu "
              "(median %.0f ms, p99 %.0f ms; goal: all, p99 under 100 ms); peak memory %.0f MB "
              "(goal: under 300 MB)\n",
              "trickling bodies", a.connected.load(), a.trickles_let_go.load(), f.answered_ms.size(),
              f.answered_ms.size() + std::size_t(f.failed), percentile(f.answered_ms, 0.5),
              percentile(f.answered_ms, 0.99), bench::mb(f.peak_kb));
  std::this_thread::sleep_for(std::chrono::seconds(3));
}

}  // namespace

int main(int argc, char** argv) {
  const auto setup = bench::flood_setup(argc, argv, "attack-bench", LARKSPINDLE_PROGRAM, LARKSPINDLE_MAKE_LIBRARY);
  if (!setup) return 1;
  const auto& [seconds, program, dir, library] = *setup;
  const std::string body_file = (dir / "body").string();
  std::ofstream(body_file) << std::string(kTwoMiB, 'a');

  bench::Child server = bench::spawn_server(program, library);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const auto idle = bench::memory_of(server.pid);
  std::printf("server %s (pid %d); idle %.1f MB; sidebar alone %.1f ms; %d s per attack\n", server.base.c_str(),
              server.pid, bench::mb(idle.rss_kb), bench::timed_get(server.port, "/api/sidebar"), seconds);
  const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), server.port);

  // `more` prints what the attack's clients saw.
  auto run = [&](const char* name, int count, asio::awaitable<void> (Attack::*client)(),
                 const std::function<void(const Attack&)>& more = {}) {
    Attack a;
    a.at = at;
    a.port = server.port;
    auto f = under_attack(server, a, seconds, [&] {
      for (int i = 0; i < count; ++i) asio::co_spawn(a.io, (a.*client)(), asio::detached);
    });
    print(name, f, a.connected);
    if (more) more(a);
    std::this_thread::sleep_for(std::chrono::seconds(3));  // the server lets go of them
  };
  run("stalled bodies", 300, &Attack::stalled_body);
  run("unread event streams", 300, &Attack::unread_events);
  run("HTTP/1.1 2 MiB bodies", 300, &Attack::big_bodies);
  trickle_attack(server, at, seconds);

  {
    Attack a;
    std::string h2load_out;
    std::thread h2load;
    auto f = under_attack(server, a, seconds, [&] {
      h2load = std::thread([&] {
        h2load_out = bench::output_of("h2load -c 256 -m 8 -t 2 -n 4096 -d " +
                                      body_file + " -H 'content-type: application/json' " + server.base +
                                      "/api/folders 2>&1");
      });
    });
    h2load.join();
    print("h2c 2 MiB bodies", f, 256);
    for (const char* line : {"requests:", "status codes:"}) {
      const auto found = h2load_out.find(line);
      std::printf("  h2load %s\n", found == std::string::npos ? "gave no figures"
                                                           : h2load_out.substr(found, h2load_out.find('\n', found) - found).c_str());
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));
  }

  {
    Attack a;
    a.at = at;
    a.port = server.port;
    a.site = std::make_shared<tcp::acceptor>(a.io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto f = under_attack(server, a, seconds, [&] {
      asio::co_spawn(a.io, a.silent_site(), asio::detached);
      asio::co_spawn(a.io, a.hang_ups(), asio::detached);
    });
    print("hang-ups", f, a.connected);
    // The site keeps serving while the last clients' transfers end.
    a.io.restart();
    a.asking = false;
    std::thread site([&] { a.io.run_for(std::chrono::seconds(4)); });
    site.join();
    std::printf("  the silent site took %ld connections; %ld still open 3 s after their clients left "
                "(goal: 0)\n",
                a.site_accepted.load(), a.site_open.load());
  }

  auto untaken = [&](const char* name, const std::string& path, int streams, bool zero_window, bool refresh) {
    Attack a;
    a.at = at;
    a.port = server.port;
    auto f = under_attack(server, a, seconds, [&] {
      for (int i = 0; i < 256; ++i) asio::co_spawn(a.io, a.h2_untaken(path, streams, zero_window), asio::detached);
      if (refresh) asio::co_spawn(a.io, a.refreshes(), asio::detached);
    });
    print(name, f, a.connected);
    std::printf("  %ld streams reset\n", a.resets.load());
    std::this_thread::sleep_for(std::chrono::seconds(3));
  };
  untaken("h2c window 0", "/api/settings", 1, true, false);
  untaken("h2c OPML unacknowledged", "/api/opml", 8, false, false);
  untaken("h2c event streams", "/api/events", 8, true, true);

  run("h2c empty DATA frames", 8, &Attack::empty_data, [](const Attack& a) {
    std::printf("  %.1f MB of empty frames sent in all\n", double(a.flood_bytes) / (1024.0 * 1024.0));
  });
  run("h2c stuck bodies", 16, &Attack::stuck_body, [](const Attack& a) {
    std::printf("  %ld of 16 given way, the last after %.1f s\n", a.stuck_reset.load(), a.stuck_longest_ms / 1000.0);
  });
  run("unknown coding", 16, &Attack::unknown_coding, [](const Attack& a) {
    std::printf("  %ld answered 400; %ld smuggled requests answered (goal: 0)\n", a.unknown_refused.load(),
                a.smuggled_answered.load());
  });

  const auto after = bench::memory_of(server.pid);
  std::printf("resident memory at the end %.1f MB (idle before %.1f MB)\n", bench::mb(after.rss_kb),
              bench::mb(idle.rss_kb));
  // Shutdown with an answer held open by a client that never takes it.
  {
    Attack a;
    a.at = at;
    a.port = server.port;
    asio::co_spawn(a.io, a.h2_untaken("/api/settings", 1, true), asio::detached);
    std::thread client([&] { a.io.run_for(std::chrono::seconds(60)); });
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto signalled = Clock::now();
    ::kill(server.pid, SIGTERM);
    int status = 0;
    ::waitpid(server.pid, &status, 0);
    std::printf("SIGTERM with a window-0 stream open: ended in %.1f s (goal: a few seconds)\n",
                std::chrono::duration<double>(Clock::now() - signalled).count());
    a.io.stop();
    client.join();
  }
  std::filesystem::remove_all(dir);
  return 0;
}
