#pragma once
// One accepted connection, served on its own strand: HTTP/1.1, or HTTP/2 when the client
// opens with the HTTP/2 connection preface.
#include "shutdown.h"
#include "server/guard.h"
#include "server/http.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <string>

namespace server::detail {

struct Connection {
  const Handler& handler;
  const Guard& guard;
  larkspindle::shutdown::ShutdownToken token;
};

inline constexpr std::size_t kHeaderLimit = 16 * 1024;

boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket,
                                              Connection conn);
// Takes over after the preface has been seen; `received` holds the bytes read so far.
boost::asio::awaitable<void> serve_http2(boost::asio::ip::tcp::socket socket, std::string received,
                                         Connection conn);

}  // namespace server::detail
