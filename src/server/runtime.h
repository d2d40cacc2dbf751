#pragma once
// The process's async runtime: one io_context run on a pool of threads (one per core unless
// told otherwise), and as many connection loops beside it (see ConnectionLoops). The
// destructor stops them all and joins the threads.
//
// Blocking-pool tasks hand their completions to this context and still hold it for a moment
// after: an owner stops the runtime, then joins its blocking pool, and only then lets the
// runtime go.
#include "server/loops.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <thread>
#include <vector>

namespace server {

class Runtime {
 public:
  explicit Runtime(unsigned threads = std::thread::hardware_concurrency());
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& context() { return io_; }
  // Stops the context and the connection loops and joins the threads; handlers still queued stay until the runtime
  // goes. Not from one of its own threads; a second call does nothing.
  void stop();

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  ConnectionLoops& loops_;
};

}  // namespace server
