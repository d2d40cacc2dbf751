#include "blocking.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

// An awaiter abandoned while the work runs (a race it loses) waits for the work to end and
// does not bring the process down.
TEST(RunBlocking, AnAwaiterCancelledMidWorkWaitsForItAndLives) {
  asio::thread_pool loop(2), pool(2);
  std::atomic<bool> finished = false;
  auto race = [&]() -> asio::awaitable<std::size_t> {
    auto work = [&] {
      std::this_thread::sleep_for(200ms);
      finished = true;
      return 1;
    };
    auto slow = blocking::run_blocking(pool, std::move(work));
    asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
    auto quick = timer.async_wait(asio::use_awaitable);
    auto first = co_await (std::move(slow) || std::move(quick));
    co_return first.index();
  };
  auto first = asio::co_spawn(loop, race(), asio::use_future).get();
  EXPECT_EQ(first, 1u);
  EXPECT_TRUE(finished);  // the race ended only after the work
  pool.join();
  loop.join();
}

}  // namespace
