// HTTP/1.1 through Beast: one coroutine per connection owns the socket, the buffer and the
// parser of the request in hand; requests are answered one after another (keep-alive).
#include "server/connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <chrono>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace server::detail {
namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

std::string_view buffered(const beast::flat_buffer& b) {
  return {static_cast<const char*>(b.data().data()), b.size()};
}

// Reads what comes next; operation_aborted once the connection's token is cancelled.
asio::awaitable<void> read_more(tcp::socket& socket, beast::flat_buffer& buffer, const Connection& conn,
                                beast::error_code& ec) {
  auto r = co_await (socket.async_read_some(buffer.prepare(4096), tuple_awaitable) || conn.token.wait());
  if (r.index() == 1) {
    ec = asio::error::operation_aborted;
    co_return;
  }
  auto [e, n] = std::get<0>(r);
  ec = e;
  buffer.commit(n);
}

// Closes our side; when the peer may still be sending a body we did not read, its bytes are
// drained for a moment so that the kernel does not reset the connection under our answer.
asio::awaitable<void> close(tcp::socket& socket, bool drain) {
  beast::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  if (drain && !ec) {
    asio::steady_timer limit(socket.get_executor(), std::chrono::seconds(1));
    auto discard = [&]() -> asio::awaitable<void> {
      std::array<char, 16384> scratch;
      for (;;) {
        auto [e, n] = co_await socket.async_read_some(asio::buffer(scratch), tuple_awaitable);
        if (e) co_return;
      }
    };
    co_await (discard() || limit.async_wait(tuple_awaitable));
  }
  socket.close(ec);
}

// Writes the answer; false when the peer has gone.
asio::awaitable<bool> write_response(tcp::socket& socket, Response& res, bool head,
                                     unsigned version, bool& keep_alive) {
  http::response<http::empty_body> out;
  out.version(version);
  out.result(res.status);
  for (const auto& [name, value] : res.headers.fields()) out.insert(name, value);
  out.set(http::field::date, http_date_now());
  for (const auto& [name, value] : kSecurityHeaders) out.set(name, value);
  const bool streaming = res.streaming();
  bool chunked = false;
  if (streaming) {
    if (version >= 11) {
      chunked = true;
      out.chunked(true);
    } else {
      keep_alive = false;  // an HTTP/1.0 stream ends with the connection
    }
  } else if (!res.bodiless()) {
    out.content_length(res.bytes().size());
  }
  out.keep_alive(keep_alive);

  http::response_serializer<http::empty_body> sr{out};
  auto [ec, _] = co_await http::async_write_header(socket, sr, tuple_awaitable);
  if (ec) co_return false;
  if (head || res.bodiless()) co_return true;

  if (!streaming) {
    if (res.bytes().empty()) co_return true;
    auto [e, n] = co_await asio::async_write(socket, asio::buffer(res.bytes()), tuple_awaitable);
    co_return !e;
  }
  auto& body = *std::get<std::unique_ptr<BodyStream>>(res.body);
  for (;;) {
    auto piece = co_await body.next();
    if (!piece) break;
    if (piece->empty()) continue;
    beast::error_code e;
    if (chunked) {
      const auto chunk = http::make_chunk(asio::buffer(*piece));
      std::tie(e, std::ignore) = co_await asio::async_write(socket, chunk, tuple_awaitable);
    } else {
      std::tie(e, std::ignore) =
          co_await asio::async_write(socket, asio::buffer(*piece), tuple_awaitable);
    }
    if (e) co_return false;
  }
  if (chunked) {
    const auto last = http::make_chunk_last();
    auto [e, n] = co_await asio::async_write(socket, last, tuple_awaitable);
    co_return !e;
  }
  co_return true;
}

Request to_request(const http::request_parser<http::string_body>& parser) {
  const auto& msg = parser.get();
  Request req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  for (const auto& f : msg) req.headers.add(std::string(f.name_string()), std::string(f.value()));
  return req;
}

struct Outcome {
  bool keep = false;   // the connection may carry another request
  bool drain = false;  // unread request bytes may still arrive
};

// One request with its answer; the first bytes of the request are in `buffer`, and the
// deadline for its header runs.
asio::awaitable<Outcome> serve_one(tcp::socket& socket, beast::flat_buffer& buffer,
                                   const Connection& conn, Deadline& deadline) {
  http::request_parser<http::string_body> parser;
  parser.header_limit(kHeaderLimit);
  // The length is judged once the header is in, so that the answer can still be chosen.
  parser.body_limit(boost::none);
  // Until its header is in, a request has not been taken on: shutdown closes the connection
  // rather than wait for a client that may never finish sending it.
  auto header = co_await (http::async_read_header(socket, buffer, parser, tuple_awaitable) || conn.token.wait());
  if (header.index() == 1) co_return Outcome{};
  deadline.stop();
  *conn.waiting = false;
  auto [ec, n] = std::get<0>(header);
  if (ec) {
    if (ec == http::error::end_of_stream || ec == asio::error::eof ||
        ec == asio::error::connection_reset || ec == asio::error::operation_aborted) {
      co_return Outcome{};
    }
    Response bad = plain_text(ec == http::error::header_limit ? 431 : 400, "");
    bool keep = false;
    co_await write_response(socket, bad, false, 11, keep);
    co_return Outcome{false, true};
  }

  Request req = to_request(parser);
  const unsigned version = parser.get().version();
  const bool head = parser.get().method() == http::verb::head;
  bool keep = parser.get().keep_alive();
  bool drain = false;

  Response res;
  if (auto refusal = conn.guard.check(req)) {
    res = std::move(*refusal);
    if (!parser.is_done()) {
      keep = false;
      drain = true;
    }
  } else {
    if (!parser.is_done()) {
      const auto length = parser.content_length();
      if (length && *length > kBodyLimit) {
        req.body_state = Request::Body::too_large;
      } else {
        parser.body_limit(kBodyLimit);
        const auto expect = parser.get()[http::field::expect];
        if (beast::iequals(expect, "100-continue")) {
          http::response<http::empty_body> cont{http::status::continue_, version};
          co_await http::async_write(socket, cont, tuple_awaitable);
        }
        auto [e, m] = co_await http::async_read(socket, buffer, parser, tuple_awaitable);
        if (e == http::error::body_limit) {
          req.body_state = Request::Body::too_large;
        } else if (e) {
          req.body_state = Request::Body::failed;
          req.body_error = e.message();
        } else {
          req.body = std::move(parser.get().body());
        }
      }
      if (req.body_state != Request::Body::complete) {
        keep = false;
        drain = true;
      }
    }
    // Taken once the whole request is in, and given back before the answer goes out: a
    // request still arriving or an answer not read holds no place.
    Admission::Permit place;
    if (conn.admission && takes_turn(req.method)) {
      auto entering = conn.admission->enter(&conn);
      place = co_await std::move(entering);
    }
    auto handled = conn.handler.handle(std::move(req));
    res = co_await std::move(handled);
  }

  keep = keep && !conn.token.cancelled();
  const bool written = co_await write_response(socket, res, head, version, keep);
  co_return Outcome{written && keep && !conn.token.cancelled(), drain && written};
}

}  // namespace

asio::awaitable<void> serve_connection(tcp::socket socket, Connection conn) {
  beast::flat_buffer buffer;
  Deadline deadline(socket.get_executor());
  bool first = true;
  for (;;) {
    *conn.waiting = true;
    if (buffer.size() == 0) {
      // Idle: nothing of a next request has arrived, so shutdown closes at once.
      if (conn.token.cancelled()) break;
      deadline.start(conn.limits.idle_timeout, conn.token);
      beast::error_code ec;
      co_await read_more(socket, buffer, conn, ec);
      if (ec) break;
    }
    // A request has begun: its header must be in before the deadline.
    deadline.start(conn.limits.header_timeout, conn.token);
    if (first) {
      first = false;
      beast::error_code ec;
      while (buffer.size() < kPreface.size() &&
             kPreface.starts_with(buffered(buffer)) && !ec) {
        co_await read_more(socket, buffer, conn, ec);
      }
      if (buffered(buffer).starts_with(kPreface)) {
        deadline.stop();
        std::string received(buffered(buffer));
        co_await serve_http2(std::move(socket), std::move(received), conn);
        co_return;
      }
      if (ec == asio::error::operation_aborted) break;
      if (ec && buffer.size() == 0) break;
    }
    auto outcome = co_await serve_one(socket, buffer, conn, deadline);
    if (!outcome.keep) {
      deadline.stop();
      co_await close(socket, outcome.drain);
      co_return;
    }
  }
  deadline.stop();
  co_await close(socket, false);
}

}  // namespace server::detail
