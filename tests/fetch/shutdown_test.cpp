/*
 * Checks ShutdownToken, a copyable cancellation flag whose copies share one state: cancel() runs
 * each still-registered callback once, a callback registered afterwards runs at once, and wait()
 * completes on cancellation. on_cancel returns a handle, and dropping it withdraws the callback; a
 * wait that loses a race under awaitable_operators is withdrawn too.
 */
#include "shutdown.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

namespace {

namespace asio = boost::asio;
using larkspindle::shutdown::ShutdownToken;
using namespace std::chrono_literals;

TEST(ShutdownToken, CallbacksRunOnceAndLateOnesAtOnce) {
  ShutdownToken token;
  // A copy shares state, so cancelling it cancels the original.
  const ShutdownToken copy = token;
  int first = 0, dropped = 0, late = 0;
  auto keep = token.on_cancel([&] { ++first; });
  { auto gone = token.on_cancel([&] { ++dropped; }); }
  EXPECT_FALSE(copy.cancelled());

  copy.cancel();
  // A second cancel runs nothing again: first stays at 1.
  copy.cancel();
  EXPECT_TRUE(token.cancelled());
  EXPECT_EQ(first, 1);
  EXPECT_EQ(dropped, 0);

  auto after = token.on_cancel([&] { ++late; });
  EXPECT_EQ(late, 1);
}

TEST(ShutdownToken, WaitEndsWhenCancelledFromAnotherThread) {
  ShutdownToken token;
  asio::io_context io;
  bool woke = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await token.wait();
    woke = true;
  }, asio::detached);
  // Cancelling from another thread wakes the coroutine waiting on io's thread.
  std::thread t([&] {
    std::this_thread::sleep_for(50ms);
    token.cancel();
  });
  io.run();  // returns only once the waiting coroutine is done
  t.join();
  EXPECT_TRUE(woke);

  // Already cancelled: the wait ends at once.
  asio::io_context again;
  bool at_once = false;
  asio::co_spawn(again, [&]() -> asio::awaitable<void> { co_await token.wait(); at_once = true; }, asio::detached);
  again.run();
  EXPECT_TRUE(at_once);
}

TEST(ShutdownToken, AWaitThatLosesARaceIsWithdrawn) {
  using namespace asio::experimental::awaitable_operators;
  ShutdownToken token;
  asio::io_context io;
  bool timer_won = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(io, 20ms);
    // With no cancel, the timer completes after 20 ms, so the || operator yields index 1 and
    // cancels the wait.
    auto r = co_await (token.wait() || timer.async_wait(asio::use_awaitable));
    timer_won = r.index() == 1;
  }, asio::detached);
  io.run();
  EXPECT_TRUE(timer_won);
  // The cancel must not reach the finished coroutine through the withdrawn wait.
  token.cancel();  // the withdrawn wait is no longer registered
}

}  // namespace
