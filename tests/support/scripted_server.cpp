/*
 * Loopback HTTP/1.1 server run by one io_context on one thread. The accept loop spawns a coroutine
 * per connection that reads a request with Beast, counts it in the ConcurrencyMeter, takes a Reply
 * from the handler map, records the request, writes the reply in scripted pieces and pauses, then
 * loops while the connection stays open. Handlers and the request log are shared with test threads
 * under m_. The destructor stops the loop, joins the thread, then destroys the coroutines.
 */
#include "support/scripted_server.h"

#include <algorithm>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

namespace support {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // Lowercases ASCII letters only; every other byte must match exactly.
           auto l = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
           return l(x) == l(y);
         });
}

const std::string* find_header(const HeaderList& h, std::string_view name) {
  for (const auto& [n, v] : h)
    if (iequals(n, name)) return &v;
  return nullptr;
}

// The pieces are views into r.body, so r must outlive them. A 10-byte body with piece_size 4 gives
// pieces of 4, 4 and 2; an empty body gives none.
std::vector<std::string_view> pieces_of(const Reply& r) {
  std::vector<std::string_view> out;
  std::string_view body = r.body;
  if (r.piece_size == 0) {
    if (!body.empty()) out.push_back(body);
    return out;
  }
  for (std::size_t i = 0; i < body.size(); i += r.piece_size) out.push_back(body.substr(i, r.piece_size));
  return out;
}

std::string head_of(const Reply& r) {
  std::string reason = r.reason;
  if (reason.empty()) reason = std::string(http::obsolete_reason(static_cast<http::status>(r.status)));
  std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " + reason + "\r\n";
  for (const auto& [n, v] : r.headers) head += n + ": " + v + "\r\n";
  switch (r.framing) {
    case Reply::Framing::Length:
      // The check ignores case, so a test can set its own, even wrong, Content-Length and have it
      // sent unchanged.
      if (!find_header(r.headers, "content-length"))
        head += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
      break;
    case Reply::Framing::Chunked:
      head += "Transfer-Encoding: chunked\r\n";
      break;
    case Reply::Framing::Close:
      // No length is sent: the session shuts down its sending side after this reply, which ends
      // the body.
      head += "Connection: close\r\n";
      break;
  }
  return head + "\r\n";
}

std::string hex(std::size_t n) {
  char buf[32];
  // Lowercase hex, as a chunk size line needs: 26 gives "1a".
  int len = std::snprintf(buf, sizeof buf, "%zx", n);
  return std::string(buf, static_cast<std::size_t>(len));
}

}  // namespace

const std::string* Request::header(std::string_view name) const { return find_header(headers, name); }

// With no '?', find returns npos and the whole target is kept.
std::string Request::path() const { return target.substr(0, target.find('?')); }

Reply Reply::ok(std::string body, std::string content_type) {
  Reply r;
  r.headers.emplace_back("Content-Type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

Reply Reply::redirect(unsigned status, std::string location) {
  Reply r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

Reply Reply::with_status(unsigned status) {
  Reply r;
  r.status = status;
  return r;
}

// Returns *this so calls can be chained on a named Reply.
Reply& Reply::header(std::string name, std::string value) & {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

std::size_t ConcurrencyMeter::current() const {
  std::lock_guard lock(m_);
  return all_.current;
}
std::size_t ConcurrencyMeter::peak() const {
  std::lock_guard lock(m_);
  return all_.peak;
}
std::size_t ConcurrencyMeter::current(const std::string& host) const {
  std::lock_guard lock(m_);
  auto it = by_host_.find(host);
  return it == by_host_.end() ? 0 : it->second.current;
}
std::size_t ConcurrencyMeter::peak(const std::string& host) const {
  std::lock_guard lock(m_);
  auto it = by_host_.find(host);
  return it == by_host_.end() ? 0 : it->second.peak;
}
void ConcurrencyMeter::enter(const std::string& host) {
  std::lock_guard lock(m_);
  // Updates the overall count and the one for this host in the same way: current 1 becomes 2, and
  // peak rises to 2 if it was lower. An unseen host gets a fresh entry.
  for (Count* c : {&all_, &by_host_[host]}) c->peak = std::max(c->peak, ++c->current);
}
void ConcurrencyMeter::leave(const std::string& host) {
  std::lock_guard lock(m_);
  // Each leave must pair with an earlier enter for the same host.
  --all_.current;
  --by_host_[host].current;
}

// The serving side: one io_context on one thread, one coroutine per connection.
struct ScriptedServer::Impl {
  // Port 0 lets the system pick a free port; binding here means the port is known before the
  // thread starts.
  explicit Impl(ScriptedServer& s) : owner(s), acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      // Accepting fails once the io_context stops, which ends the loop.
      if (ec) co_return;
      // Heads and bodies go out as separate writes; without this, Nagle's algorithm holds
      // the body back for the client's delayed acknowledgement (some 40 ms).
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      asio::co_spawn(io, session(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> pause(std::chrono::milliseconds d) {
    // A zero or negative pause does not touch a timer.
    if (d.count() <= 0) co_return;
    asio::steady_timer t(io, d);
    // as_tuple keeps a timer cancelled at shutdown from throwing.
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  }

  // Returns false once the peer is gone.
  asio::awaitable<bool> send(tcp::socket& s, std::string_view bytes) {
    // async_write returns only when every byte is written or an error occurs.
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(bytes.data(), bytes.size()),
                                              asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  }

  // A request counts as in progress until its last write starts: the client cannot have the
  // whole answer before then, so a client that starts its next request once an answer is
  // complete is never counted twice.
  struct Presence {
    ConcurrencyMeter& meter;
    std::string host;
    // Starts true because a Presence is built right after enter.
    bool in = true;
    // Leaving twice is harmless, so the destructor can run after an explicit leave.
    void leave() {
      if (in) meter.leave(host);
      in = false;
    }
    // Covers paths where the write fails or the server stops mid-answer.
    ~Presence() { leave(); }
  };

  asio::awaitable<bool> answer(tcp::socket& s, const Reply& r, Presence& presence) {
    co_await pause(r.before_headers);
    auto pieces = pieces_of(r);
    const bool chunked = r.framing == Reply::Framing::Chunked;
    // With no body and no chunks the head is the last write, so the request stops counting before
    // it.
    if (pieces.empty() && !chunked) presence.leave();
    if (!co_await send(s, head_of(r))) co_return false;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      if (i > 0) co_await pause(r.between_pieces);
      // Stops counting just before the last piece, the last write in length or close framing.
      if (i + 1 == pieces.size() && !chunked) presence.leave();
      if (chunked) {
        std::string chunk = hex(pieces[i].size()) + "\r\n" + std::string(pieces[i]) + "\r\n";
        if (!co_await send(s, chunk)) co_return false;
      } else if (!co_await send(s, pieces[i])) {
        co_return false;
      }
    }
    if (chunked) {
      // In chunked framing the terminating zero chunk is the last write.
      presence.leave();
      if (!co_await send(s, "0\r\n\r\n")) co_return false;
    }
    co_return true;
  }

  asio::awaitable<void> session(tcp::socket socket) {
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      // A body larger than 64 MiB fails the read and ends the connection.
      parser.body_limit(64 * 1024 * 1024);
      // buffer lives across iterations because it may already hold the start of the next request.
      auto [ec, n] = co_await http::async_read(socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      const auto& msg = parser.get();

      Request req;
      req.method = std::string(msg.method_string());
      req.target = std::string(msg.target());
      for (const auto& f : msg) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      req.body = msg.body();
      const bool keep_alive = msg.keep_alive();
      // A request without Host is counted under the empty string.
      const std::string host = req.header("host") ? *req.header("host") : "";

      // Entering before reply_for makes the handler's time count as in progress.
      owner.meter_->enter(host);
      Presence presence{*owner.meter_, host};

      Reply reply = owner.reply_for(req);
      owner.record(std::move(req));
      if (!co_await answer(socket, reply, presence)) co_return;
      // Shutting down the sending side is what ends a close-framed body for the client.
      if (!keep_alive || reply.framing == Reply::Framing::Close) {
        boost::system::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_send, ignored);
        co_return;
      }
    }
  }

  ScriptedServer& owner;
  asio::io_context io;
  tcp::acceptor acceptor;
  std::thread thread;
};

ScriptedServer::ScriptedServer(std::shared_ptr<ConcurrencyMeter> meter)
    : meter_(meter ? std::move(meter) : std::make_shared<ConcurrencyMeter>()),
      impl_(std::make_unique<Impl>(*this)) {
  port_ = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  // The thread gets only the io_context's address, which lives as long as impl_.
  impl_->thread = std::thread([io = &impl_->io] { io->run(); });
}

ScriptedServer::~ScriptedServer() {
  // Stopping first lets join return; destroying impl_ after the join means no coroutine runs while
  // it goes.
  impl_->io.stop();
  impl_->thread.join();
  impl_.reset();  // destroys the connections' coroutines while the members they use live
}

std::string ScriptedServer::host() const { return "127.0.0.1:" + std::to_string(port_); }
std::string ScriptedServer::origin() const { return "http://" + host(); }
std::string ScriptedServer::url(std::string_view path) const { return origin() + std::string(path); }

void ScriptedServer::on(std::string path, Reply reply) {
  // The reply is copied into the handler and returned by value on each request.
  on(std::move(path), Handler([reply = std::move(reply)](const Request&) { return reply; }));
}

void ScriptedServer::on(std::string path, Handler handler) {
  std::lock_guard lock(m_);
  // A later on() for the same path replaces the earlier answer.
  handlers_[std::move(path)] = std::move(handler);
}

Reply ScriptedServer::reply_for(const Request& r) {
  Handler h;
  {
    std::lock_guard lock(m_);
    // "/feed?x=1" is answered by a handler for "/feed?x=1" if one exists, else by one for "/feed".
    auto it = handlers_.find(r.target);
    if (it == handlers_.end()) it = handlers_.find(r.path());
    if (it == handlers_.end()) return Reply::with_status(404);
    h = it->second;
  }
  // Called outside the lock, so a handler may call on() or requests() without deadlocking on m_.
  return h(r);
}

void ScriptedServer::record(Request r) {
  std::lock_guard lock(m_);
  requests_.push_back(std::move(r));
}

std::vector<Request> ScriptedServer::requests() const {
  std::lock_guard lock(m_);
  return requests_;
}

std::vector<Request> ScriptedServer::requests(std::string_view path) const {
  std::lock_guard lock(m_);
  std::vector<Request> out;
  for (const auto& r : requests_)
    if (r.target == path || r.path() == path) out.push_back(r);
  return out;
}

}  // namespace support
