#include "server/http_server.h"

#include <poll.h>

#include "server/connection.h"
#include "server/loops.h"

#include "log.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <list>
#include <tuple>

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace server {
namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kTarget = "larkspindle::server";
// At most this many connections left open counts as the end of a burst of load.
constexpr std::size_t kQuiet = 8;

// An open connection as the accept loop sees it.
struct Open {
  larkspindle::shutdown::ShutdownToken token;    // the connection's own
  larkspindle::shutdown::ShutdownToken abandon;  // ends it at once
  // Just accepted, its request is as a rule on its way or here: it waits only once it has
  // been answered and its connection finds nothing to read.
  std::shared_ptr<std::atomic<detail::Activity>> activity =
      std::make_shared<std::atomic<detail::Activity>>(detail::Activity::moving);
  larkspindle::shutdown::ShutdownToken::Registration shutdown;  // passes the server's stop on
};

// Closes the oldest connection that is only waiting for a request, else the oldest whose body
// or answer moves at its client's pace; false when there is none.
bool make_room(std::list<Open>& open) {
  for (const auto activity : {detail::Activity::waiting, detail::Activity::moving}) {
    for (auto& c : open) {
      if (*c.activity == activity && !c.token.cancelled()) {
        if (activity == detail::Activity::moving) c.abandon.cancel();
        c.token.cancel();
        return true;
      }
    }
  }
  return false;
}

// Those not told to close: one that was closes at once, so its place counts as free.
std::size_t staying(const std::list<Open>& open) {
  return std::size_t(std::count_if(open.begin(), open.end(), [](const Open& c) { return !c.token.cancelled(); }));
}

// A connection waits in the listen queue.
bool pending(tcp::acceptor& a) {
  pollfd p{a.native_handle(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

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
                       larkspindle::shutdown::ShutdownToken token, Limits limits)
    : acceptor_(std::move(acceptor)),
      local_(local_of(acceptor_)),
      handler_(std::move(handler)),
      token_(std::move(token)),
      limits_(limits),
      guard_(local_),
      admission_(limits.handlers_at_once),
      budget_(limits.body_budget),
      trim_(acceptor_.get_executor()) {}

asio::awaitable<void> HttpServer::serve() {
  auto ex = co_await asio::this_coro::executor;
  // Connections report their end on this strand; every end wakes the waits below.
  std::list<Open> open;
  asio::steady_timer closed(ex);
  auto wait_for_a_close = [&]() { closed.expires_at(asio::steady_timer::time_point::max()); };

  boost::system::error_code blocking_ec;
  acceptor_.non_blocking(true, blocking_ec);  // failing that, a queue is taken one race at a time
  for (;;) {
    // Those told to close go at once, as a rule; a client that reads nothing can hold one up,
    // so they get no more than as many places again.
    if (staying(open) >= limits_.max_connections || open.size() >= 2 * limits_.max_connections) {
      // One already waiting gets its place at once (see make_room below).
      if (open.size() < 2 * limits_.max_connections && pending(acceptor_) && make_room(open)) continue;
      // Full: new connections wait in the listen queue until one ends. Once one is waiting
      // there, a connection that is only waiting for a request (or, failing that, one whose
      // body or answer moves at its client's pace) is closed for it; as busy ones change
      // without telling, they are looked at again every little while.
      wait_for_a_close();
      auto r = co_await (acceptor_.async_wait(tcp::acceptor::wait_read, tuple_awaitable) ||
                         closed.async_wait(tuple_awaitable) || token_.wait());
      if (r.index() == 2) break;
      if (r.index() == 0 && !make_room(open)) {
        closed.expires_after(std::chrono::milliseconds(50));
        auto again = co_await (closed.async_wait(tuple_awaitable) || token_.wait());
        if (again.index() == 1) break;
      }
      continue;
    }
    // Every connection lives on a loop run by one thread (see ConnectionLoops), else on a
    // strand of its own.
    auto loop = connection_loop(acceptor_.get_executor());
    const asio::any_io_executor at = loop ? *loop : asio::make_strand(acceptor_.get_executor());
    if (token_.cancelled()) break;
    // A connection already in the listen queue is taken at once: under a flood of them, a
    // race through the executor for each one keeps a new client waiting behind the others.
    tcp::socket socket(at);
    boost::system::error_code ec;
    acceptor_.accept(socket, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      auto r = co_await (acceptor_.async_accept(at, tuple_awaitable) || token_.wait());
      if (r.index() == 1) break;
      std::tie(ec, socket) = std::get<0>(std::move(r));
    }
    if (ec) {
      if (connection_only(ec)) continue;
      // Anything else (out of descriptors, say) is retried after a pause.
      logging::error(kTarget, "accept error: " + ec.message());
      asio::steady_timer pause(ex, std::chrono::seconds(1));
      co_await (pause.async_wait(tuple_awaitable) || token_.wait());
      continue;
    }
    // Headers and body go out as separate writes: without this, Nagle's algorithm holds the
    // body back until the client's delayed ACK, some 40 ms per answer.
    boost::system::error_code nodelay_ec;
    socket.set_option(tcp::no_delay(true), nodelay_ec);
    auto& entry = open.emplace_back();
    entry.shutdown = token_.on_cancel([own = entry.token] { own.cancel(); });
    const detail::Connection conn{*handler_,      guard_,      entry.token, entry.abandon,
                                  limits_,        entry.activity, &admission_, &budget_};
    auto socket_ex = socket.get_executor();
    asio::co_spawn(socket_ex, detail::serve_connection(std::move(socket), conn),
                   [&open, &closed, this, it = std::prev(open.end()), ex](std::exception_ptr) {
                     // A connection that failed ends alone; the server goes on.
                     asio::post(ex, [&open, &closed, this, it] {
                       open.erase(it);
                       closed.cancel();
                       if (open.size() <= kQuiet) trim_.soon();
                     });
                   });
  }
  boost::system::error_code ec;
  acceptor_.close(ec);
  // Whatever their clients do, the connections left after the drain time-out are closed at
  // once: what they had in hand goes unanswered.
  asio::steady_timer drained(ex, limits_.drain_timeout);
  bool abandoned = false;
  while (!open.empty()) {
    wait_for_a_close();
    if (abandoned) {
      co_await closed.async_wait(tuple_awaitable);
      continue;
    }
    auto r = co_await (closed.async_wait(tuple_awaitable) || drained.async_wait(tuple_awaitable));
    if (r.index() == 1) {
      abandoned = true;
      for (auto& c : open) c.abandon.cancel();
    }
  }
}

}  // namespace server
