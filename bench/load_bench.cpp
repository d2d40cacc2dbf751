// The local server under hostile load, on the benchmark library (500 feeds, 100,000 articles;
// the sidebar answer is some 100 KB), `larkspindle serve` in a process of its own:
//   - h2load: 40 HTTP/2 connections asking up to 100 sidebars at once each, for the whole run;
//   - 200 HTTP/2 connections that open with a zero flow-control window, ask for 100 sidebars
//     each and never read;
//   - 20 HTTP/2 connections that ask for the settings and reset each stream at once, over and over;
//   - 2,000 connections that send half a request header and then nothing.
// Meanwhile a normal client asks for the settings on a fresh connection every 100 ms. Prints
// the server's peak resident memory, the normal requests' latency, and the resident memory
// once the load is over, beside their goals.
//   load_bench [seconds] [path of the larkspindle program] [path of make_library]
#include <sys/resource.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <filesystem>
#include <memory>
#include <vector>

#include "server_process.h"

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
constexpr int kH2loadConnections = 40;
constexpr int kZeroWindowConnections = 200;
constexpr int kResetConnections = 20;
constexpr int kSlowHeaders = 2000;

// --- HTTP/2 frames, header fields as literals without Huffman coding ---

std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, const std::string& payload) {
  std::string f;
  const auto n = static_cast<std::uint32_t>(payload.size());
  f += static_cast<char>(n >> 16);
  f += static_cast<char>(n >> 8);
  f += static_cast<char>(n);
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  for (int shift : {24, 16, 8, 0}) f += static_cast<char>((stream >> shift) & 0xff);
  return f + payload;
}

std::string literal(const std::string& name, const std::string& value) {
  return std::string(1, '\0') + static_cast<char>(name.size()) + name + static_cast<char>(value.size()) + value;
}

std::string u32(std::uint32_t v) {
  std::string s;
  for (int shift : {24, 16, 8, 0}) s += static_cast<char>((v >> shift) & 0xff);
  return s;
}

// The preface and settings: INITIAL_WINDOW_SIZE (4) as given.
std::string h2_open(std::uint32_t window) {
  return std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + frame(4, 0, 0, std::string("\0\4", 2) + u32(window));
}

std::string h2_get(std::uint32_t stream, const std::string& path, std::uint16_t port) {
  const std::string block = literal(":method", "GET") + literal(":scheme", "http") + literal(":path", path) +
                            literal(":authority", "127.0.0.1:" + std::to_string(port));
  return frame(1, 0x5, stream, block);  // END_STREAM | END_HEADERS
}

// --- the hostile clients ---

struct Flood {
  asio::io_context io;
  std::vector<std::unique_ptr<tcp::socket>> held;
  std::atomic<bool> stop{false};
  tcp::endpoint at;
  int connected_slow = 0, connected_zero = 0;

  asio::awaitable<void> zero_window() {
    auto s = std::make_unique<tcp::socket>(io);
    s->open(tcp::v4());
    s->set_option(asio::socket_base::receive_buffer_size(4096));
    if (auto [ec] = co_await s->async_connect(at, tuple); ec) co_return;
    std::string out = h2_open(0);
    for (std::uint32_t i = 0; i < 100; ++i) out += h2_get(2 * i + 1, "/api/sidebar", at.port());
    co_await asio::async_write(*s, asio::buffer(out), tuple);
    ++connected_zero;
    held.push_back(std::move(s));  // never read
  }

  asio::awaitable<void> resetting() {
    tcp::socket s(io);
    if (auto [ec] = co_await s.async_connect(at, tuple); ec) co_return;
    if (auto [ec, n] = co_await asio::async_write(s, asio::buffer(h2_open(65535)), tuple); ec) co_return;
    std::array<char, 16384> scratch;
    auto drain = [&]() -> asio::awaitable<void> {
      for (;;) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(scratch), tuple);
        if (ec) co_return;
      }
    };
    asio::co_spawn(io, drain(), asio::detached);
    asio::steady_timer pace(io);
    for (std::uint32_t id = 1; !stop && id < 0x7fff0000; id += 2) {
      const std::string out = h2_get(id, "/api/settings", at.port()) + frame(3, 0, id, u32(8));  // RST_STREAM CANCEL
      if (auto [ec, n] = co_await asio::async_write(s, asio::buffer(out), tuple); ec) co_return;
      if (id % 64 == 1) {
        pace.expires_after(std::chrono::milliseconds(1));
        co_await pace.async_wait(tuple);
      }
    }
  }

  asio::awaitable<void> slow_header() {
    auto s = std::make_unique<tcp::socket>(io);
    if (auto [ec] = co_await s->async_connect(at, tuple); ec) co_return;
    const std::string half = "GET /api/sidebar HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
    if (auto [ec, n] = co_await asio::async_write(*s, asio::buffer(half), tuple); ec) co_return;
    ++connected_slow;
    held.push_back(std::move(s));
  }
};

std::string run_h2load(std::uint16_t port, int seconds) {
  const std::string cmd = "h2load -c " + std::to_string(kH2loadConnections) + " -m 100 -t 2 -D " +
                          std::to_string(seconds) + " http://127.0.0.1:" + std::to_string(port) +
                          "/api/sidebar 2>&1";
  return bench::output_of(cmd);
}

std::string line_of(const std::string& text, const std::string& start) {
  const auto at = text.find(start);
  if (at == std::string::npos) return "?";
  return text.substr(at, text.find('\n', at) - at);
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * v.size()))];
}

}  // namespace

int main(int argc, char** argv) {
  const auto setup = bench::flood_setup(argc, argv, "load-bench", LARKSPINDLE_PROGRAM, LARKSPINDLE_MAKE_LIBRARY);
  if (!setup) return 1;
  const auto& [seconds, program, dir, library] = *setup;

  bench::Child server = bench::spawn_server(program, library);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double sidebar_alone = bench::timed_get(server.port, "/api/sidebar");
  const double settings_alone = bench::timed_get(server.port, "/api/settings");
  const auto idle = bench::memory_of(server.pid);
  std::printf("server %s (pid %d); idle %.1f MB; alone: sidebar %.1f ms, settings %.1f ms\n",
              server.base.c_str(), server.pid, bench::mb(idle.rss_kb), sidebar_alone, settings_alone);

  long peak = 0;
  std::vector<double> normal;
  int normal_failed = 0;
  std::string h2load_out;
  Flood flood;
  flood.at = tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port);
  {
    bench::RssSampler rss(server.pid);
    std::thread h2load([&] { h2load_out = run_h2load(server.port, seconds); });
    for (int i = 0; i < kZeroWindowConnections; ++i) asio::co_spawn(flood.io, flood.zero_window(), asio::detached);
    for (int i = 0; i < kResetConnections; ++i) asio::co_spawn(flood.io, flood.resetting(), asio::detached);
    for (int i = 0; i < kSlowHeaders; ++i) asio::co_spawn(flood.io, flood.slow_header(), asio::detached);
    std::thread clients([&] { flood.io.run_for(std::chrono::seconds(seconds + 5)); });

    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto end = Clock::now() + std::chrono::seconds(seconds - 2);
    while (Clock::now() < end) {
      const double ms = bench::timed_get(server.port, "/api/settings");
      if (ms < 0) ++normal_failed;
      else normal.push_back(ms);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    h2load.join();
    flood.stop = true;
    flood.io.stop();
    clients.join();
    std::printf("flood: h2load %d connections x 100 streams; %d of %d zero-window connections; %d resetting "
                "connections; %d of %d half headers sent\n",
                kH2loadConnections, flood.connected_zero, kZeroWindowConnections, kResetConnections,
                flood.connected_slow, kSlowHeaders);
    std::printf("  h2load: %s\n  h2load: %s\n", line_of(h2load_out, "requests:").c_str(),
                line_of(h2load_out, "status codes:").c_str());
    flood.held.clear();  // every hostile connection closes
    peak = rss.peak();
  }
  const auto load_over = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const auto after = bench::memory_of(server.pid);
  const double settings_after = bench::timed_get(server.port, "/api/settings");

  std::printf("normal request (settings, fresh connection) during the flood: %zu answered, %d failed; "
              "median %.1f ms, p99 %.1f ms, slowest %.1f ms (goal: within 100 ms)\n",
              normal.size(), normal_failed, percentile(normal, 0.5), percentile(normal, 0.99),
              normal.empty() ? -1.0 : *std::max_element(normal.begin(), normal.end()));
  std::printf("resident memory: peak %.1f MB (goal: under 300 MB); %.0f s after the load %.1f MB "
              "(goal: under 40 MB); idle before %.1f MB; settings afterwards %.1f ms\n",
              bench::mb(peak), std::chrono::duration<double>(Clock::now() - load_over).count(),
              bench::mb(after.rss_kb), bench::mb(idle.rss_kb), settings_after);

  ::kill(server.pid, SIGTERM);
  int status = 0;
  ::waitpid(server.pid, &status, 0);
  std::filesystem::remove_all(dir);
  return 0;
}
