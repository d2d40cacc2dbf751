#pragma once
// The pause of a background loop (the poll loop, the sync task): it ends at its time, at a
// wake-up or when the server stops, whichever comes first.
#include <chrono>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "shutdown.h"
#include "signals.h"

namespace signals {

enum class Slept { Elapsed, Woken, Stopped };

inline boost::asio::awaitable<Slept> sleep_or_wake(std::chrono::nanoseconds how_long, signals::Notify& wake,
                                                   const larkspindle::shutdown::ShutdownToken& stop) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, how_long);
  auto elapsed = timer.async_wait(boost::asio::use_awaitable);
  auto woken = wake.wait();
  auto stopped = stop.wait();
  auto first = co_await (std::move(elapsed) || std::move(woken) || std::move(stopped));
  co_return static_cast<Slept>(first.index());
}

}  // namespace signals
