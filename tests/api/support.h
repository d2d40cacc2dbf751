#pragma once
// A server on 127.0.0.1 port 0 with a handler of the test's choosing, and two clients: libcurl
// (HTTP/1.1 or HTTP/2 with prior knowledge) and a raw socket for exact bytes and timing.
#include "shutdown.h"
#include "server/http.h"
#include "server/http_server.h"
#include "server/runtime.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace api_test {

using namespace std::chrono_literals;

class FnHandler final : public server::Handler {
 public:
  using Fn = std::function<boost::asio::awaitable<server::Response>(server::Request)>;
  explicit FnHandler(Fn fn) : fn_(std::move(fn)) {}
  boost::asio::awaitable<server::Response> handle(server::Request r) const override {
    return fn_(std::move(r));
  }

 private:
  Fn fn_;
};

class TestServer {
 public:
  explicit TestServer(std::shared_ptr<const server::Handler> handler,
                      const std::string& address = "127.0.0.1", server::Limits limits = {});
  ~TestServer();

  unsigned short port() const { return port_; }
  larkspindle::shutdown::ShutdownToken token() const { return token_; }
  server::Runtime& runtime() { return runtime_; }
  // Cancels the token; the server's end is then awaited with `finished`.
  void begin_shutdown() { token_.cancel(); }
  bool finished(std::chrono::milliseconds within);
  // Cancels the token, waits for the server's end and stops the runtime's threads. A test
  // whose handlers use a blocking pool calls this, joins the pool, then drops the server:
  // pool tasks still hold the runtime as they hand back their results.
  void stop();

 private:
  server::Runtime runtime_{4};
  larkspindle::shutdown::ShutdownToken token_;
  std::unique_ptr<server::HttpServer> server_;
  std::future<void> done_;
  unsigned short port_ = 0;
};

struct Reply {
  long status = 0;
  long version = 0;  // CURL_HTTP_VERSION_1_1 or CURL_HTTP_VERSION_2_0
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;
  std::string error;  // libcurl's, when the transfer failed

  std::optional<std::string> header(const std::string& name) const;
};

struct Ask {
  std::string method = "GET";
  std::string path = "/";
  std::vector<std::string> headers;  // "name: value"
  std::optional<std::string> body;
  bool http2 = false;
  // h2_exchange only: the :authority to send; a "Host:" header then goes as a plain field.
  std::optional<std::string> authority;
  // h2_exchange only: the client resets the stream this long after the exchange began.
  std::optional<std::chrono::milliseconds> reset_after;
};

Reply fetch(unsigned short port, const Ask& ask);

// Several requests as concurrent streams of one HTTP/2 connection (nghttp2's client), for what
// one libcurl transfer cannot show. Each reply's `elapsed` is the time until its stream closed.
struct StreamReply : Reply {
  std::chrono::milliseconds elapsed{0};
  bool closed = false;
};
struct Exchange {
  std::vector<StreamReply> replies;  // in the order asked
  bool goaway = false;               // the server said it is going away
  bool connection_closed = false;
};
// `during` runs once every request has been sent.
Exchange h2_exchange(unsigned short port, const std::vector<Ask>& asks,
                     std::chrono::milliseconds within = 5s,
                     const std::function<void()>& during = {});

// A plain TCP connection to the server.
class RawClient {
 public:
  explicit RawClient(unsigned short port);
  ~RawClient();
  void send(const std::string& bytes);
  // Reads until `received()` contains `needle` or the time is up; true when it does.
  bool read_until(const std::string& needle, std::chrono::milliseconds within);
  // Reads until the peer closes or the time is up; true when it closed.
  bool read_to_close(std::chrono::milliseconds within);
  // Hangs up with a reset, as a client that gives up abruptly does.
  void reset();
  const std::string& received() const { return received_; }
  void clear() { received_.clear(); }

 private:
  bool read_some(std::chrono::milliseconds within, bool& closed);
  int fd_ = -1;
  std::string received_;
};

}  // namespace api_test
