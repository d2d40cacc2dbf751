#include "server/http_server.h"

#include "server/connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace server {
namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

tcp::endpoint local_of(const tcp::acceptor& a) {
  boost::system::error_code ec;
  auto ep = a.local_endpoint(ec);
  return ec ? tcp::endpoint{} : ep;
}

// Failures that concern only the connection being accepted.
bool connection_only(const boost::system::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::connection_refused;
}

}  // namespace

HttpServer::HttpServer(tcp::acceptor acceptor, std::shared_ptr<const Handler> handler,
                       larkspindle::shutdown::ShutdownToken token)
    : acceptor_(std::move(acceptor)),
      local_(local_of(acceptor_)),
      handler_(std::move(handler)),
      token_(std::move(token)),
      guard_(local_) {}

asio::awaitable<void> HttpServer::serve() {
  auto ex = co_await asio::this_coro::executor;
  // Connections report their end on this strand; the last one wakes the wait below.
  struct Open {
    std::size_t count = 0;
    asio::steady_timer all_closed;
  } open{0, asio::steady_timer(ex)};
  const detail::Connection conn{*handler_, guard_, token_};

  for (;;) {
    // Every connection gets a strand of its own.
    const auto strand = asio::make_strand(acceptor_.get_executor());
    auto r = co_await (acceptor_.async_accept(strand, tuple_awaitable) || token_.wait());
    if (r.index() == 1) break;
    auto [ec, socket] = std::get<0>(std::move(r));
    if (ec) {
      if (connection_only(ec)) continue;
      // Anything else (out of descriptors, say) is retried after a pause.
      asio::steady_timer pause(ex, std::chrono::seconds(1));
      co_await (pause.async_wait(tuple_awaitable) || token_.wait());
      continue;
    }
    // Headers and body go out as separate writes: without this, Nagle's algorithm holds the
    // body back until the client's delayed ACK, some 40 ms per answer.
    boost::system::error_code nodelay_ec;
    socket.set_option(tcp::no_delay(true), nodelay_ec);
    ++open.count;
    auto socket_ex = socket.get_executor();
    asio::co_spawn(socket_ex, detail::serve_connection(std::move(socket), conn),
                   [&open, ex](std::exception_ptr) {
                     // A connection that failed ends alone; the server goes on.
                     asio::post(ex, [&open] {
                       if (--open.count == 0) open.all_closed.cancel();
                     });
                   });
  }
  boost::system::error_code ec;
  acceptor_.close(ec);
  while (open.count > 0) {
    open.all_closed.expires_at(asio::steady_timer::time_point::max());
    co_await open.all_closed.async_wait(tuple_awaitable);
  }
}

}  // namespace server
