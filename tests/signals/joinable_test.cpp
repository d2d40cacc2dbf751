#include "joinable.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace {

namespace asio = boost::asio;

// A task that ends by an exception is reported as failed, with its text, to every waiter,
// also to one that comes after the end; a task that returns is reported as ended normally.
TEST(Joinable, ReportsHowTheTaskEnded) {
  asio::thread_pool pool(2);
  std::vector<std::string> logged;
  auto failing = joinable::spawn(
      pool.get_executor(), []() -> asio::awaitable<void> {
        throw std::runtime_error("database is on fire");
        co_return;
      }(),
      [&](const std::string& text) { logged.push_back(text); });
  auto ok = joinable::spawn(pool.get_executor(), []() -> asio::awaitable<void> { co_return; }());

  auto wait = [&](const joinable::JoinHandle& h) {
    return asio::co_spawn(pool, h.wait(), asio::use_future).get();
  };
  EXPECT_EQ(wait(failing), "database is on fire");
  EXPECT_EQ(wait(failing), "database is on fire");
  EXPECT_TRUE(failing.finished());
  EXPECT_EQ(logged, std::vector<std::string>{"database is on fire"});
  EXPECT_EQ(wait(ok), std::nullopt);
}

}  // namespace
