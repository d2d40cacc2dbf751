// The deadlines that end a connection's waits.
#include "server/connection.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Every request and every slice of an answer starts and stops a deadline: that posts nothing
// (each post wakes another thread). It still ends at the last time it was given, a sooner one
// included, and never once stopped.
TEST(Deadline, MovesWithoutPostingAndEndsAtItsLastTime) {
  boost::asio::io_context io;
  larkspindle::shutdown::ShutdownToken token, stopped;
  server::detail::Deadline deadline(io.get_executor());
  for (int i = 0; i < 100; ++i) {
    deadline.start(1h, token);
    deadline.stop();
  }
  EXPECT_EQ(io.poll(), 0u);
  io.restart();

  const auto start = Clock::now();
  deadline.start(100ms, token);
  deadline.start(300ms, token);
  while (!token.cancelled() && Clock::now() - start < 5s) io.run_one_for(50ms);
  EXPECT_TRUE(token.cancelled());
  EXPECT_GE(Clock::now() - start, 300ms);

  deadline.start(50ms, stopped);
  deadline.stop();
  io.run_for(300ms);
  EXPECT_FALSE(stopped.cancelled());
}

}  // namespace
