#pragma once
// Event loops for connections: one io_context per thread, each run by that thread alone. A
// connection lives on one of them from accept to close, so that its reads, writes and timers
// never wake another thread. (One io_context shared by many threads wakes one of them for
// almost every completion: some twenty futex calls per request.)
//
// A service of the runtime's io_context, made by the Runtime; the loops stop with it and go
// when it goes, after its owner has joined the blocking pool.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace server {

class ConnectionLoops : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;

  explicit ConnectionLoops(boost::asio::execution_context& owner,
                           unsigned threads = std::thread::hardware_concurrency());
  ~ConnectionLoops() override;

  // The loop for the next connection, in turn.
  boost::asio::any_io_executor next();
  // Stops the loops and joins their threads; handlers still queued stay until the service
  // goes. Not from one of its own threads; a second call does nothing.
  void stop();

 private:
  void shutdown() override { stop(); }

  struct Loop {
    boost::asio::io_context io{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work =
        boost::asio::make_work_guard(io);
    std::thread thread;
  };
  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<std::size_t> turn_{0};
};

// The loop for a new connection when `ex`'s context has connection loops; none otherwise.
std::optional<boost::asio::any_io_executor> connection_loop(const boost::asio::any_io_executor& ex);

}  // namespace server
