#pragma once
// The one way a listening socket is made, for `serve` and the desktop shell alike.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "core/result.h"

namespace server {

// Listens on exactly `at` (no name lookup, no second socket). Close-on-exec, so that a program
// this process starts (a browser, the opener, a privileged step) never holds the port.
core::Result<boost::asio::ip::tcp::acceptor, boost::system::error_code> listen(boost::asio::any_io_executor ex,
                                                                             const boost::asio::ip::tcp::endpoint& at);

}  // namespace server
