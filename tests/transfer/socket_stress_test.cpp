// Transfers that end early (their own time-out, a cancelled await) close their sockets while
// other threads of the process accept connections on the same event loop. A descriptor
// number is reused at once, so a transfer that forgot its socket too late would take the
// events of a stranger's. An echo server shares the transfers' loop here, and every echo
// must come back. Prints its figures.
#include "transfer.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <random>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

core::Duration ms(std::uint32_t n) { return {n / 1000, (n % 1000) * 1'000'000}; }

// Echoes every byte back (`answer`), or reads and never answers; either way until the peer
// goes.
asio::awaitable<void> converse(tcp::socket s, bool answer) {
  char buf[512];
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
    if (ec) co_return;
    if (!answer) continue;
    auto [wec, wn] = co_await asio::async_write(s, asio::buffer(buf, n), kTuple);
    if (wec) co_return;
  }
}

asio::awaitable<void> serve(tcp::acceptor& acceptor, bool answer) {
  for (;;) {
    auto [ec, s] = co_await acceptor.async_accept(kTuple);
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (!ec) asio::co_spawn(acceptor.get_executor(), converse(std::move(s), answer), asio::detached);
  }
}

// Echoes from a thread of its own with plain blocking sockets, a few on each connection:
// each new connection is a new descriptor on the loop, and then needs its events for a
// while. Closed with a reset, so that no port waits.
struct Echoes {
  static constexpr int kPerConnection = 50;
  std::atomic<int> sent{0}, lost{0};

  void run(std::uint16_t port, Clock::time_point until) {
    while (Clock::now() < until) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(port);
      timeval wait{2, 0};  // far beyond any echo's time, even on a loaded machine
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
      linger reset{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        for (int i = 0; i < kPerConnection && ::send(fd, "x", 1, MSG_NOSIGNAL) == 1; ++i) {
          char c = 0;
          ++sent;
          if (::recv(fd, &c, 1, 0) != 1) {
            ++lost;
            break;
          }
        }
      }
      ::close(fd);
    }
  }
};

enum class Ending { TimeOut, Cancel };

class SocketStress : public ::testing::TestWithParam<Ending> {
 protected:
  asio::thread_pool loop{4};
  transfer::Transfers transfers{loop.get_executor()};
  tcp::acceptor echo{loop, {asio::ip::address_v4::loopback(), 0}};
  tcp::acceptor silent{loop, {asio::ip::address_v4::loopback(), 0}};

  ~SocketStress() override {
    asio::post(echo.get_executor(), [this] {
      echo.close();
      silent.close();
    });
    loop.stop();
    loop.join();
  }

  // Transfers to the server that never answers, one after another until `until`, each
  // ended by a short time-out or by a cancelled await. Counts the ended ones.
  asio::awaitable<int> end_early(Ending ending, Clock::time_point until, unsigned seed) {
    using namespace asio::experimental::awaitable_operators;
    std::minstd_rand random(seed);
    transfer::Request r;
    r.url = "http://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/";
    int ended = 0;
    while (Clock::now() < until) {
      const auto after = static_cast<std::uint32_t>(1 + random() % 20);
      if (ending == Ending::TimeOut) {
        r.timeout = ms(after);
        auto got = co_await transfers.perform(r);
        ended += !got && got.error().kind == transfer::Error::Kind::Timeout;
      } else {
        r.timeout = core::Duration::seconds(5);
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(after));
        auto first = co_await (transfers.perform(r) || timer.async_wait(asio::use_awaitable));
        ended += first.index() == 1;
      }
    }
    co_return ended;
  }
};

TEST_P(SocketStress, NoOtherSocketGoesDeaf) {
  asio::co_spawn(loop, serve(echo, true), asio::detached);
  asio::co_spawn(loop, serve(silent, false), asio::detached);
  const auto until = Clock::now() + 2s;

  std::vector<std::future<int>> transferring;
  for (unsigned i = 0; i < 64; ++i)
    transferring.push_back(asio::co_spawn(loop, end_early(GetParam(), until, i), asio::use_future));
  Echoes echoes;
  std::vector<std::thread> clients;
  for (int i = 0; i < 4; ++i) clients.emplace_back([&] { echoes.run(echo.local_endpoint().port(), until); });
  for (auto& c : clients) c.join();
  int ended = 0;
  for (auto& t : transferring) ended += t.get();

  std::printf("%s: %d transfers ended early, %d of %d echoes unanswered\n",
              GetParam() == Ending::TimeOut ? "time-outs" : "cancels", ended, echoes.lost.load(), echoes.sent.load());
  EXPECT_GT(ended, 100);
  EXPECT_GT(echoes.sent.load(), 100);
  EXPECT_EQ(echoes.lost.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Endings, SocketStress, ::testing::Values(Ending::TimeOut, Ending::Cancel),
                         [](const auto& p) { return p.param == Ending::TimeOut ? "TimeOuts" : "Cancels"; });

}  // namespace
