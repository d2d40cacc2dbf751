/*
 * Makes the listening acceptor step by step: open, close-on-exec, address reuse, bind, listen. The
 * first error stops the rest and is returned instead of the acceptor.
 */
#include "server/listen.h"

#include <fcntl.h>

#include <cerrno>

namespace server {

namespace {
constexpr int kBacklog = 128;
}

core::Result<boost::asio::ip::tcp::acceptor, boost::system::error_code> listen(boost::asio::any_io_executor ex,
                                                                             const boost::asio::ip::tcp::endpoint& at) {
  boost::asio::ip::tcp::acceptor acceptor(ex);
  boost::system::error_code ec;
  acceptor.open(at.protocol(), ec);
  // errno is read straight after the failed fcntl, before another call can change it.
  if (!ec && ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC) != 0)
    ec.assign(errno, boost::system::system_category());
  if (!ec) acceptor.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(kBacklog, ec);
  if (ec) return core::unexpected(ec);
  return acceptor;
}

}  // namespace server
