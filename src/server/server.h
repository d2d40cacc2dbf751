#pragma once
// Server start and shutdown: an open library and a bound listener become a running local
// server (the poller, the sync task and the HTTP server task), all stopped by one
// shutdown token that only `Server::shutdown` cancels.
#include "core/result.h"
#include "db/db.h"
#include "poller/handle.h"
#include "shutdown.h"
#include "signals.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include <memory>
#include <optional>
#include <string>

namespace server {

// The one failure of start.
struct StartError {
  std::string cause;  // the operating system's text
  // "could not read the listening address"
  std::string message() const { return "could not read the listening address"; }
};

// How the server task ended abnormally: it threw, or a task it waits for failed.
struct ServerError {
  std::string text;
  const std::string& message() const { return text; }
};

// The join handle of the server task.
class ServerTask {
 public:
  struct Ended {
    bool done = false;
    std::optional<ServerError> failure;
  };

  explicit ServerTask(std::shared_ptr<signals::Watch<Ended>> ended) : ended_(std::move(ended)) {}
  // Waits for the end of the task; its failure, if any.
  boost::asio::awaitable<core::Result<void, ServerError>> wait() const;
  bool finished() const { return ended_->get().done; }

 private:
  std::shared_ptr<signals::Watch<Ended>> ended_;
};

class Server {
 public:
  boost::asio::ip::tcp::endpoint addr;  // as bound: with port 0 the chosen port shows here
  poller::PollerHandle poller;
  std::shared_ptr<signals::Notify> sync_wake;
  larkspindle::shutdown::ShutdownToken token;
  ServerTask task;

  // Cancels the token, then waits for the server task: it stops accepting, lets open
  // connections finish the request in hand, and ends after the last one has closed, the
  // poller task has ended and then the sync task (which finishes a pass in progress). The
  // server is moved out at the call; awaiting the task does the rest. Dropping a Server
  // without this stops nothing.
  boost::asio::awaitable<core::Result<void, ServerError>> shutdown() &&;
};

// The sync service's base address for signing in: LARKSPINDLE_SYNC_API exactly as set (empty
// too), else the built-in one; also when the value is not UTF-8.
std::string sync_api_from_env();

// Takes the open library and the bound, listening socket; the tasks run on the listener's
// executor (the process's runtime), transfers on its event loop, and store calls and parsing
// on `blocking`, which must outlive every task. Waits for nothing: all work is started when it returns.
core::Result<Server, StartError> start(boost::asio::thread_pool& blocking, db::Db db,
                                       boost::asio::ip::tcp::acceptor listener);

}  // namespace server
