/*
 * Checks three signalling primitives on a shared thread pool. Notify keeps at most one pending
 * permit and wakes a waiting coroutine. Broadcast delivers values in order to each subscriber,
 * reports values lost to a full buffer as one Lagged count, and gives Closed once every strong
 * sender is gone. Watch wakes its receivers on every store, and wait_for resolves only once the
 * predicate holds. The tests sleep briefly so a coroutine is already suspended before the event
 * that should wake it.
 */
#include "signals.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace {

namespace asio = boost::asio;
using signals::Broadcast;

// Blocks the calling thread until the task ends on the pool; use_future makes get() rethrow any
// exception the task ended with.
template <class T>
T run_on(asio::thread_pool& pool, asio::awaitable<T> task) {
  return asio::co_spawn(pool, std::move(task), asio::use_future).get();
}

TEST(Notify, StoresOnePermit) {
  asio::thread_pool pool(4);
  signals::Notify n(pool.get_executor());
  n.notify();
  n.notify();
  n.notify();
  // The three notify calls above leave one permit, not three, so only the first take succeeds.
  EXPECT_TRUE(n.try_take());
  EXPECT_FALSE(n.try_take());

  std::promise<void> woke;
  asio::co_spawn(pool, [&]() -> asio::awaitable<void> { co_await n.wait(); woke.set_value(); }, asio::detached);
  // Gives the coroutine time to suspend in wait(), so the notify below tests waking a waiter
  // rather than taking a stored permit.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  n.notify();
  EXPECT_EQ(woke.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

TEST(Broadcast, DeliversInOrderAndReportsLag) {
  asio::thread_pool pool(4);
  Broadcast<int> chan(pool.get_executor(), 4);
  auto sender = std::make_optional(chan.sender());
  auto rx = chan.subscribe();
  // Values 0 to 5 go into a buffer of 4, so 0 and 1 are overwritten before the receiver reads
  // anything.
  for (int i = 0; i < 6; ++i) sender->send(i);
  // Capacity 4: the two oldest are lost and reported once.
  auto first = run_on(pool, rx.recv());
  ASSERT_TRUE(std::holds_alternative<signals::Lagged>(first));
  EXPECT_EQ(std::get<signals::Lagged>(first).missed, 2u);
  for (int want = 2; want < 6; ++want) {
    auto m = run_on(pool, rx.recv());
    ASSERT_TRUE(std::holds_alternative<int>(m));
    EXPECT_EQ(std::get<int>(m), want);
  }
  // A receiver that subscribes later sees only later events.
  auto late = chan.subscribe();
  sender->send(99);
  EXPECT_EQ(std::get<int>(run_on(pool, late.recv())), 99);

  // Only the strong sender keeps the channel open: once it is reset, the receiver gets Closed and
  // the weak sender can no longer upgrade.
  auto weak = chan.weak_sender();
  sender.reset();
  EXPECT_TRUE(std::holds_alternative<signals::Closed>(run_on(pool, late.recv())));
  EXPECT_FALSE(weak.upgrade().has_value());
}

TEST(Broadcast, WaitingReceiverWakesOnSendAndClose) {
  asio::thread_pool pool(4);
  Broadcast<int> chan(pool.get_executor(), 16);
  auto sender = std::make_optional(chan.sender());
  auto rx = chan.subscribe();
  auto got = asio::co_spawn(pool, rx.recv(), asio::use_future);
  // Lets recv suspend before the send, so the value reaches an already waiting receiver.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  sender->send(7);
  EXPECT_EQ(std::get<int>(got.get()), 7);
  auto end = asio::co_spawn(pool, rx.recv(), asio::use_future);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  sender.reset();
  EXPECT_TRUE(std::holds_alternative<signals::Closed>(end.get()));

  auto closed = Broadcast<int>::closed_receiver(pool.get_executor());
  EXPECT_TRUE(std::holds_alternative<signals::Closed>(run_on(pool, closed.recv())));
}

TEST(Watch, EveryStoreNotifies) {
  asio::thread_pool pool(4);
  signals::Watch<bool> flag(true);
  auto rx = flag.subscribe(pool.get_executor());
  auto changed = asio::co_spawn(pool, rx.changed(), asio::use_future);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  flag.set(true);  // same value still wakes
  EXPECT_EQ(changed.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  flag.set(false);
  auto until_true = asio::co_spawn(pool, rx.wait_for([](bool v) { return v; }), asio::use_future);
  // After set(false) the predicate fails, so the wait must still be pending after 50 ms.
  EXPECT_EQ(until_true.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  flag.set(true);
  EXPECT_EQ(until_true.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

}  // namespace
