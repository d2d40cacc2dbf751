/*
 * Starts one thread per io_context, each running only its own loop, hands their executors out in
 * turn, and stops them together. connection_loop finds the service through an executor's context.
 */
#include "server/loops.h"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

#include <algorithm>

namespace asio = boost::asio;

namespace server {

ConnectionLoops::ConnectionLoops(asio::execution_context& owner, unsigned threads) : service(owner) {
  // Zero threads still makes one loop, so next never divides by zero.
  for (unsigned i = 0; i < std::max(threads, 1u); ++i) {
    auto& loop = *loops_.emplace_back(std::make_unique<Loop>());
    loop.thread = std::thread([&loop] { loop.io.run(); });
  }
}

ConnectionLoops::~ConnectionLoops() { stop(); }

asio::any_io_executor ConnectionLoops::next() {
  // With 4 loops, turns 0 to 4 go to loops 0, 1, 2, 3, 0; the counter orders nothing else.
  return loops_[turn_.fetch_add(1, std::memory_order_relaxed) % loops_.size()]->io.get_executor();
}

void ConnectionLoops::stop() {
  for (auto& loop : loops_) {
    loop->work.reset();
    loop->io.stop();
  }
  for (auto& loop : loops_) {
    if (loop->thread.joinable()) loop->thread.join();
  }
}

std::optional<asio::any_io_executor> connection_loop(const asio::any_io_executor& ex) {
  auto& context = asio::query(ex, asio::execution::context);
  if (!asio::has_service<ConnectionLoops>(context)) return std::nullopt;
  return asio::use_service<ConnectionLoops>(context).next();
}

}  // namespace server
