// The HTTP request path on any bytes a client may send: HTTP/1.1 requests, or HTTP/2 frames
// after the connection preface, through the Host and Origin checks into the real router over
// a library in memory-backed storage. Invariants: no crash or sanitizer report, and the
// connection always ends once the client has sent everything and stopped.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "api/mod.h"
#include "db/db.h"
#include "fetch.h"
#include "poller/handle.h"
#include "server/connection.h"
#include "server/guard.h"

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using larkspindle::shutdown::ShutdownToken;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// The event stream never ends by itself while the channel is open, so it is left out.
class WithoutEvents final : public server::Handler {
 public:
  explicit WithoutEvents(std::shared_ptr<const server::Handler> inner) : inner_(std::move(inner)) {}
  asio::awaitable<server::Response> handle(server::Request request) const override {
    const auto path = api::split_target(request.target).path;
    if (path == "/api/events") co_return server::plain_text(404, "");
    co_return co_await inner_->handle(std::move(request));
  }

 private:
  std::shared_ptr<const server::Handler> inner_;
};

db::Db open_library() {
  char dir[] = "/dev/shm/http-fuzz-XXXXXX";
  if (!::mkdtemp(dir)) std::abort();
  auto db = db::Db::open(std::string(dir) + "/library.db");
  if (!db) std::abort();
  return std::move(*db);
}

// Every outgoing transfer (a subscription, the key check) goes to a closed port on loopback.
struct NoNetwork {
  NoNetwork() {
    for (const char* name : {"http_proxy", "https_proxy", "ALL_PROXY"}) ::setenv(name, "http://127.0.0.1:9", 1);
    ::setenv("no_proxy", "", 1);
  }
};

struct Harness {
  NoNetwork no_network;
  asio::io_context io;
  asio::thread_pool pool{2};
  db::Db db = open_library();
  ShutdownToken fetch_token;
  fetch::Fetcher fetcher{pool, transfer::Transfers(io.get_executor(), fetch_token), core::Duration::seconds(2)};
  poller::EventChannel events{io.get_executor(), poller::EVENT_CAPACITY};
  std::optional<poller::EventSender> sender = events.sender();
  std::shared_ptr<signals::Notify> wakeup = std::make_shared<signals::Notify>(io.get_executor());
  poller::PollerHandle poller{db, wakeup, events.weak_sender(), signals::Watch<bool>(true),
                              io.get_executor(), pool};
  WithoutEvents handler{api::router(api::AppState{
      "http://127.0.0.1:9", *url::Url::parse("http://127.0.0.1:9/agent"), db, fetcher, poller,
      std::make_shared<signals::Notify>(io.get_executor()), &pool})};
  tcp::acceptor acceptor{io, {asio::ip::make_address("127.0.0.1"), 0}};
  server::Guard guard{acceptor.local_endpoint()};
};

asio::awaitable<void> client_side(tcp::socket& client, std::string_view bytes) {
  auto send = [&]() -> asio::awaitable<void> {
    co_await asio::async_write(client, asio::buffer(bytes.data(), bytes.size()), tuple_awaitable);
    boost::system::error_code ec;
    client.shutdown(tcp::socket::shutdown_send, ec);
  };
  auto receive = [&]() -> asio::awaitable<void> {
    std::array<char, 16384> scratch;
    for (;;) {
      auto [ec, n] = co_await client.async_read_some(asio::buffer(scratch), tuple_awaitable);
      if (ec) co_return;
    }
  };
  co_await (send() && receive());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Harness h;
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  tcp::socket client(h.io);
  boost::system::error_code ec;
  do {
    client.close(ec);
    client.connect(h.acceptor.local_endpoint(), ec);  // libFuzzer's timer signal may interrupt it
  } while (ec == boost::asio::error::interrupted);
  if (ec) std::abort();
  tcp::socket served = h.acceptor.accept();
  ShutdownToken token;
  bool served_done = false, client_done = false;
  asio::co_spawn(asio::make_strand(h.io),
                 server::detail::serve_connection(std::move(served), {h.handler, h.guard, token}),
                 [&](std::exception_ptr) { served_done = true; });
  asio::co_spawn(h.io, client_side(client, in), [&](std::exception_ptr) { client_done = true; });

  h.io.restart();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!served_done || !client_done) {
    h.io.run_one_for(std::chrono::milliseconds(50));
    if (std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr, "the connection did not end after the client had stopped\n");
      std::abort();
    }
  }
  return 0;
}
