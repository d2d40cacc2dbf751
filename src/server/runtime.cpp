/*
 * Runs one io_context on a pool of threads beside the connection loops, and stops both.
 */
#include "server/runtime.h"

#include <algorithm>

namespace server {

Runtime::Runtime(unsigned threads)
    : io_(int(std::max(threads, 1u))),
      work_(boost::asio::make_work_guard(io_)),
      loops_(boost::asio::make_service<ConnectionLoops>(io_, threads)) {
  for (unsigned i = 0; i < std::max(threads, 1u); ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
  // The work guard goes first so that run can return; loop threads are joined before pool threads.
  work_.reset();
  io_.stop();
  loops_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

}  // namespace server
