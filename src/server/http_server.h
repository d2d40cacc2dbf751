#pragma once
// The local HTTP server: accepts on a bound listener and serves every connection on one of the
// runtime's connection loops (or a strand of its own where there are none), HTTP/1.1 or HTTP/2 (prior knowledge) on the same port, until the shutdown token
// is cancelled. Then it accepts nothing more, closes idle connections at once, lets busy ones
// finish the request in hand for up to the drain time-out, closes those still open then, and
// ends when the last connection has closed.
#include "shutdown.h"
#include "server/admission.h"
#include "server/body_budget.h"
#include "server/guard.h"
#include "server/http.h"
#include "server/limits.h"
#include "server/memory.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>

namespace server {

class HttpServer {
 public:
  // `acceptor` is bound and listening.
  HttpServer(boost::asio::ip::tcp::acceptor acceptor, std::shared_ptr<const Handler> handler,
             larkspindle::shutdown::ShutdownToken token, Limits limits = {});

  boost::asio::ip::tcp::endpoint local_endpoint() const { return local_; }

  // Run on a strand; the server must outlive it. Accept failures never end it.
  boost::asio::awaitable<void> serve();

 private:
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::ip::tcp::endpoint local_;
  std::shared_ptr<const Handler> handler_;
  larkspindle::shutdown::ShutdownToken token_;
  Limits limits_;
  Guard guard_;
  Admission admission_;
  BodyBudget budget_;
  MemoryTrim trim_;
};

}  // namespace server
