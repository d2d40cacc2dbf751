// HTTP/1.1 through Beast: one coroutine per connection owns the socket, the buffer and the
// parser of the request in hand; requests are answered one after another (keep-alive).
#include "server/connection.h"

#include "server/body_pace.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/range/iterator_range.hpp>

#include <array>
#include <chrono>
#include <cstdio>
#include <exception>
#include <sstream>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace server::detail {
namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// A body grows by at most this much per read.
constexpr std::size_t kBodyStep = 16 * 1024;
// Answers go out in slices of this size, each within the write time-out.
constexpr std::size_t kWriteSlice = 64 * 1024;

// The body is read into the request's own string, whose growth is paid from the budget.
using Parser = http::request_parser<http::buffer_body>;

// Ends the socket's operations when the connection's token or its abandon is cancelled, in
// place of racing every read and write with a wait for them: each race costs a parallel group
// of coroutines, and its end a hop through the executor. The token ends a wait for a request
// only; abandon ends whatever is under way. Made and dropped on the connection's executor.
class Stops {
 public:
  Stops(tcp::socket& socket, const Connection& conn) : state_(std::make_shared<State>(&socket)) {
    const auto ex = socket.get_executor();
    token_ = conn.token.on_cancel([state = state_, ex] {
      asio::post(ex, [state] {
        if (state->socket && state->waiting) state->socket->cancel();
      });
    });
    abandon_ = conn.abandon.on_cancel([state = state_, ex] {
      asio::post(ex, [state] {
        if (state->socket) state->socket->cancel();
      });
    });
  }
  ~Stops() { detach(); }
  Stops(const Stops&) = delete;
  Stops& operator=(const Stops&) = delete;

  // A read for a request is under way, or over.
  void waiting(bool w) { state_->waiting = w; }
  // The socket goes elsewhere, or away: nothing is cancelled on it any more.
  void detach() {
    token_.reset();
    abandon_.reset();
    state_->socket = nullptr;
  }

 private:
  struct State {
    explicit State(tcp::socket* s) : socket(s) {}
    tcp::socket* socket;
    bool waiting = false;
  };
  std::shared_ptr<State> state_;
  larkspindle::shutdown::ShutdownToken::Registration token_, abandon_;
};

// What watches a connection: `wait` ends its token when an idle or header wait lasts too long,
// `stall` abandons it when a body or an answer stops moving, and `stops` carries both ends to
// the socket.
struct Timers {
  Timers(tcp::socket& socket, const Connection& conn)
      : wait(socket.get_executor()), stall(socket.get_executor()), stops(socket, conn) {}
  Deadline wait;
  Deadline stall;
  Stops stops;
  // Until its first request is in, a new connection is not one only waiting for a request:
  // its client is sending it, as a rule, and would lose its place before it could.
  bool fresh = true;
};

std::string_view buffered(const beast::flat_buffer& b) {
  return {static_cast<const char*>(b.data().data()), b.size()};
}

// Reads what comes next of a request; operation_aborted once the connection's token is
// cancelled. Only a read that finds nothing there waits for its client (a new connection's
// first excepted): bytes already here are taken at once, and meanwhile the connection is not
// one to give way first.
asio::awaitable<void> read_more(tcp::socket& socket, beast::flat_buffer& buffer, const Connection& conn,
                                Timers& timers, beast::error_code& ec) {
  if (conn.token.cancelled()) {
    ec = asio::error::operation_aborted;
    co_return;
  }
  if (!timers.fresh && socket.available(ec) == 0) conn.set(Activity::waiting);
  timers.stops.waiting(true);
  auto [e, n] = co_await socket.async_read_some(buffer.prepare(4096), tuple_awaitable);
  timers.stops.waiting(false);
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

// Writes all of `bytes`, each slice within the write time-out; false when the peer has gone
// or the connection was abandoned (its answer stalled, or it gave its place away).
template <class Buffers>
asio::awaitable<bool> send_buffers(tcp::socket& socket, const Buffers& bytes, const Connection& conn, Timers& timers) {
  const auto was = conn.activity->load();
  conn.set(Activity::moving);
  beast::buffers_suffix<Buffers> rest(bytes);
  bool sent = true;
  while (sent && beast::buffer_bytes(rest) > 0) {
    if (conn.abandon.cancelled()) {
      sent = false;
      break;
    }
    timers.stall.start(conn.limits.write_timeout, conn.abandon);
    auto [e, n] = co_await asio::async_write(socket, beast::buffers_prefix(kWriteSlice, rest), tuple_awaitable);
    sent = !e;
    rest.consume(n);
  }
  timers.stall.stop();
  conn.set(was);
  co_return sent;
}

asio::awaitable<bool> send(tcp::socket& socket, std::string_view bytes, const Connection& conn, Timers& timers) {
  co_return co_await send_buffers(socket, asio::const_buffer(bytes.data(), bytes.size()), conn, timers);
}

// Writes the answer; false when the peer has gone or did not take it in time.
asio::awaitable<bool> write_response(tcp::socket& socket, Response& res, bool head, unsigned version,
                                     bool& keep_alive, const Connection& conn, Timers& timers) {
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
  std::ostringstream header_text;
  header_text << out.base();
  const std::string header = std::move(header_text).str();

  if (head || res.bodiless() || !streaming) {
    const auto body = head || res.bodiless() ? std::string_view() : res.bytes();
    const std::array<asio::const_buffer, 2> both{asio::buffer(header), asio::buffer(body.data(), body.size())};
    co_return co_await send_buffers(socket, both, conn, timers);
  }
  if (!co_await send(socket, header, conn, timers)) co_return false;
  // Between its pieces too, a stream lasts at its client's pace: it gives way to a new client
  // like a body that is still coming in.
  conn.set(Activity::moving);
  auto& body = *std::get<std::unique_ptr<BodyStream>>(res.body);
  for (;;) {
    auto next = body.next();
    auto r = co_await (std::move(next) || conn.abandon.wait());
    if (r.index() == 1) co_return false;
    auto piece = std::move(std::get<0>(r));
    if (!piece) break;
    if (piece->empty()) continue;
    if (chunked) {
      char size[20];
      const int n = std::snprintf(size, sizeof size, "%zx\r\n", piece->size());
      *piece = std::string(size, std::size_t(n)) + *piece + "\r\n";
    }
    if (!co_await send(socket, *piece, conn, timers)) co_return false;
  }
  if (chunked) co_return co_await send(socket, std::string_view("0\r\n\r\n"), conn, timers);
  co_return true;
}

Request to_request(const Parser& parser) {
  const auto& msg = parser.get();
  Request req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  for (const auto& f : msg) req.headers.add(std::string(f.name_string()), std::string(f.value()));
  return req;
}

bool iequal_prefix(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && beast::iequals(s.substr(0, prefix.size()), prefix);
}

// A request target in absolute form names the host itself, in place of any Host field (RFC
// 9112 3.2.2), and becomes the origin form that the router reads. An HTTP/1.1 request must name
// its host. False when the request is malformed.
bool settle_host(Request& req, unsigned version) {
  std::string_view target = req.target;
  if (!target.starts_with('/') && target != "*") {
    const std::size_t skip = iequal_prefix(target, "http://") ? 7 : iequal_prefix(target, "https://") ? 8 : 0;
    if (skip == 0) return false;
    target.remove_prefix(skip);
    const auto end = target.find_first_of("/?#");
    auto authority = target.substr(0, end);
    if (const auto at = authority.rfind('@'); at != authority.npos) authority.remove_prefix(at + 1);
    if (authority.empty()) return false;
    std::string rest(end == target.npos ? std::string_view() : target.substr(end));
    if (!rest.starts_with('/')) rest.insert(0, "/");
    req.headers.remove("host");
    req.headers.add("host", std::string(authority));
    req.target = std::move(rest);
  }
  return version < 11 || req.headers.count("host") > 0;
}

// Obsolete line folding (a field line that begins with white space) is refused rather than
// joined: hosts that read it otherwise would see another request (RFC 9112 5.2).
bool folds_lines(std::string_view header) {
  return header.find("\r\n ") != header.npos || header.find("\r\n\t") != header.npos;
}

// Only a lone chunked coding frames a body here. Any other leaves where the body ends unknown
// (RFC 9112 6.3), and the parser would take its bytes for the next request.
bool unknown_coding(const Parser& parser) {
  std::size_t codings = 0;
  bool present = false, chunked = true;
  for (const auto& field : boost::make_iterator_range(parser.get().equal_range(http::field::transfer_encoding))) {
    present = true;
    std::string_view list = field.value();
    while (!list.empty()) {
      const auto comma = list.find(',');
      auto coding = list.substr(0, comma);
      list = comma == list.npos ? std::string_view() : list.substr(comma + 1);
      while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
      while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
      if (coding.empty()) continue;
      ++codings;
      chunked = chunked && beast::iequals(coding, "chunked");
    }
  }
  return present && (codings != 1 || !chunked);
}

// Reads the body into `req`, growing its string in steps paid from `share`; each step must
// arrive within the idle time-out, and the whole at the body's pace. False when the connection
// is abandoned meanwhile.
asio::awaitable<bool> read_body(tcp::socket& socket, beast::flat_buffer& buffer, Parser& parser, Request& req,
                                BodyBudget::Share& share, const Connection& conn, Timers& timers) {
  auto& body = req.body;
  bool live = true;
  BodyPace pace(conn.limits.body_rate, conn.limits.body_grace);
  while (!parser.is_done()) {
    if (body.size() > kBodyLimit) {
      req.body_state = Request::Body::too_large;
      break;
    }
    if (body.capacity() < body.size() + kBodyStep) {
      const auto want = std::min(kBodyLimit + kBodyStep, std::max(body.capacity() * 2, body.size() + kBodyStep));
      if (!share.grow_to(want)) {
        req.body_state = Request::Body::refused;
        break;
      }
      body.reserve(want);
    }
    const auto before = body.size();
    body.resize(before + kBodyStep);
    parser.get().body().data = body.data() + before;
    parser.get().body().size = kBodyStep;
    if (conn.abandon.cancelled()) {
      live = false;
      break;
    }
    timers.stall.start(std::min(conn.limits.idle_timeout, pace.left()), conn.abandon);
    auto [e, n] = co_await http::async_read_some(socket, buffer, parser, tuple_awaitable);
    body.resize(before + kBodyStep - parser.get().body().size);
    if (conn.abandon.cancelled()) {
      live = false;
      break;
    }
    pace.arrived(body.size() - before);
    if (e && e != http::error::need_buffer) {
      req.body_state = Request::Body::failed;
      req.body_error = e.message();
      break;
    }
  }
  timers.stall.stop();
  if (req.body_state != Request::Body::complete) {
    std::string().swap(body);
    share.release();
  }
  co_return live;
}

// Waits for a place, then runs the handler; what either throws is handed on (see run_caught).
asio::awaitable<Handled> run_handler(const Connection& conn, Request req) {
  try {
    // Given back before the answer goes out: an answer not read holds no place.
    Admission::Permit place;
    if (conn.admission && conn.handler.takes_turn(req)) {
      auto entering = conn.admission->enter(&conn);
      place = co_await std::move(entering);
    }
    co_return co_await run_caught(conn.handler, std::move(req));
  } catch (...) {
    co_return Handled{{}, std::current_exception()};
  }
}

// Completes when the client hangs up while its request is handled, so that the handler and
// its transfers stop. Bytes of a next request that arrive meanwhile stay in `buffer`; past the
// header limit of them it stops looking.
asio::awaitable<void> hung_up(tcp::socket& socket, beast::flat_buffer& buffer) {
  while (buffer.size() < kHeaderLimit) {
    auto [e, n] = co_await socket.async_read_some(buffer.prepare(4096), tuple_awaitable);
    if (e) co_return;
    buffer.commit(n);
  }
  asio::steady_timer never(socket.get_executor(), asio::steady_timer::time_point::max());
  co_await never.async_wait(tuple_awaitable);
}

struct Outcome {
  bool keep = false;   // the connection may carry another request
  bool drain = false;  // unread request bytes may still arrive
};

// One request with its answer; the first bytes of the request are in `buffer`, and the
// deadline for its header runs.
asio::awaitable<Outcome> serve_one(tcp::socket& socket, beast::flat_buffer& buffer, const Connection& conn,
                                   Timers& timers) {
  // The header is read whole before it is parsed, so that its bytes can be judged as sent.
  // Until it is in, a request has not been taken on: shutdown closes the connection rather
  // than wait for a client that may never finish sending it.
  std::size_t header_end = 0;
  while (header_end == 0) {
    if (const auto at = buffered(buffer).find("\r\n\r\n"); at != std::string_view::npos) {
      header_end = at + 4;
    } else if (buffer.size() >= kHeaderLimit) {
      break;
    } else {
      beast::error_code ec;
      co_await read_more(socket, buffer, conn, timers, ec);
      if (ec) co_return Outcome{};
    }
  }
  timers.wait.stop();
  conn.set(Activity::moving);
  bool ignored = false;
  if (header_end == 0 || header_end > kHeaderLimit) {
    Response big = plain_text(431, "");
    co_await write_response(socket, big, false, 11, ignored, conn, timers);
    co_return Outcome{false, true};
  }

  Parser parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(boost::none);  // judged as it arrives
  beast::error_code ec;
  const auto used = parser.put(asio::buffer(buffer.data().data(), header_end), ec);
  const bool folded = folds_lines(buffered(buffer).substr(0, header_end));
  buffer.consume(used);
  if (ec || !parser.is_header_done() || folded || unknown_coding(parser)) {
    Response bad = plain_text(400, "");
    co_await write_response(socket, bad, false, 11, ignored, conn, timers);
    co_return Outcome{false, true};
  }

  Request req = to_request(parser);
  const unsigned version = parser.get().version();
  const bool head = parser.get().method() == http::verb::head;
  bool keep = parser.get().keep_alive();
  bool drain = false;

  std::optional<Response> refusal;
  if (!settle_host(req, version)) {
    refusal = plain_text(400, "");
  } else {
    refusal = conn.guard.check(req);
  }
  // Held until the handler has finished with the body.
  BodyBudget::Share share = conn.budget ? conn.budget->share() : BodyBudget::Share();
  if (!refusal && !parser.is_done()) {
    const auto length = parser.content_length();
    if (length && *length > kBodyLimit) {
      req.body_state = Request::Body::too_large;
    } else {
      const auto expect = parser.get()[http::field::expect];
      if (beast::iequals(expect, "100-continue")) {
        const auto cont = "HTTP/1.1 100 Continue\r\n\r\n";
        if (!co_await send(socket, std::string_view(cont), conn, timers)) co_return Outcome{};
      }
      if (!co_await read_body(socket, buffer, parser, req, share, conn, timers)) co_return Outcome{};
    }
    if (req.body_state != Request::Body::complete) {
      keep = false;
      drain = true;
    }
    if (req.body_state == Request::Body::refused) refusal = server_busy();
  } else if (refusal && !parser.is_done()) {
    keep = false;
    drain = true;
  }

  Response res;
  if (refusal) {
    res = std::move(*refusal);
  } else {
    conn.set(Activity::handling);
    auto ran = run_handler(conn, std::move(req));
    auto gone = hung_up(socket, buffer);
    auto r = co_await (std::move(ran) || std::move(gone));
    if (r.index() == 1) co_return Outcome{};  // nobody is left to read the answer
    auto& handled = std::get<0>(r);
    if (handled.failed) std::rethrow_exception(handled.failed);  // ends only this connection
    res = std::move(handled.response);
  }

  keep = keep && !conn.token.cancelled();
  const bool written = co_await write_response(socket, res, head, version, keep, conn, timers);
  co_return Outcome{written && keep && !conn.token.cancelled(), drain && written};
}

}  // namespace

asio::awaitable<void> serve_connection(tcp::socket socket, Connection conn) {
  beast::flat_buffer buffer;
  Timers timers(socket, conn);
  bool first = true;
  for (;;) {
    conn.set(Activity::moving);  // until it waits for a request (see read_more)
    if (buffer.size() == 0) {
      // Idle: nothing of a next request has arrived, so shutdown closes at once.
      if (conn.token.cancelled()) break;
      timers.wait.start(conn.limits.idle_timeout, conn.token);
      beast::error_code ec;
      co_await read_more(socket, buffer, conn, timers, ec);
      if (ec) break;
    }
    // A request has begun: its header must be in before the deadline.
    timers.wait.start(conn.limits.header_timeout, conn.token);
    if (first) {
      first = false;
      beast::error_code ec;
      while (buffer.size() < kPreface.size() && kPreface.starts_with(buffered(buffer)) && !ec) {
        co_await read_more(socket, buffer, conn, timers, ec);
      }
      if (buffered(buffer).starts_with(kPreface)) {
        timers.wait.stop();
        timers.stops.detach();
        std::string received(buffered(buffer));
        co_await serve_http2(std::move(socket), std::move(received), conn);
        co_return;
      }
      if (ec == asio::error::operation_aborted) break;
      if (ec && buffer.size() == 0) break;
    }
    auto outcome = co_await serve_one(socket, buffer, conn, timers);
    timers.fresh = false;
    if (!outcome.keep) {
      timers.wait.stop();
      co_await close(socket, outcome.drain && !conn.abandon.cancelled());
      co_return;
    }
  }
  timers.wait.stop();
  co_await close(socket, false);
}

}  // namespace server::detail
