#pragma once
// `larkspindle serve`: the whole server in the foreground until an interrupt or terminate
// signal.
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>

#include "cli/error.h"
#include "cli/run.h"
#include "core/result.h"
#include "db/db.h"

namespace cli {

// Listens on exactly (host, port), starts the server, prints its address, opens it in the
// browser when asked, and returns once a signal has come and the server has shut down.
boost::asio::awaitable<core::Result<void, Error>> serve(const Context& ctx, db::Db db, boost::asio::ip::address host,
                                                        std::uint16_t port, bool open);

// The stop signals, SIGINT and SIGTERM, caught from construction for as long as it lives, so
// that a second signal during the shutdown does not end the process.
class ShutdownSignal {
 public:
  explicit ShutdownSignal(boost::asio::any_io_executor ex);
  // Completes at the first of the two. When SIGINT cannot be caught it completes at once;
  // when only SIGTERM cannot, only SIGINT ends it.
  boost::asio::awaitable<void> wait();

 private:
  boost::asio::signal_set signals_;
  bool interrupt_missing_ = false;
};

// "http://" and the socket address, an IPv6 address in brackets.
std::string web_address(const boost::asio::ip::tcp::endpoint& addr);

}  // namespace cli
