#pragma once
// Every outgoing HTTP request of the process (feeds, web pages, the AI service, the sync
// service) runs here: libcurl's multi interface driven by the Asio event loop, so a transfer
// in progress holds no thread, however slow the other end is. One `Transfers` per process;
// `perform` may be awaited from any executor, by any number of coroutines at once.
//
// What a request gets whatever it asks: http and https only, no redirect followed (a 3xx is
// an answer like any other; callers that follow do so by hand), compressed answers (gzip, deflate, br)
// requested and decoded, proxies from the environment as libcurl reads them, and the status
// and headers of the origin's own answer also behind a tunnelling proxy. Nothing is logged:
// header values (bearer keys among them) stay out of every trace.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/result.h"
#include "core/time.h"
#include "shutdown.h"

namespace transfer {

enum class Method { Get, Post, Put, Delete };

using Fields = std::vector<std::pair<std::string, std::string>>;

// Response header fields as received, in order; names compare ignoring ASCII case and the
// first field of a name wins. Values are raw bytes with the surrounding blanks removed.
class Headers {
 public:
  Headers() = default;
  explicit Headers(Fields fields) : fields_(std::move(fields)) {}

  const std::string* find(std::string_view name) const;
  const Fields& fields() const { return fields_; }

 private:
  Fields fields_;
};

struct Request {
  Method method = Method::Get;
  std::string url;
  // Sent as given, after the layer's own. A name or value holding a control character (a line
  // break would smuggle in further headers) fails the request before anything is sent.
  Fields headers;
  std::optional<std::string> body;  // sent with POST and PUT, and with DELETE when given
  core::Duration timeout = core::Duration::seconds(30);  // the whole request
  // Decoded body bytes allowed; a declared or received body over it is `TooLarge`. Every
  // transfer has one, and no more than it is ever held or reserved.
  std::size_t body_limit = 1024 * 1024;
  // The body of a non-2xx answer is read too (a service's error text); otherwise only a 2xx
  // answer has its body read and any other answer ends after its headers.
  bool read_every_body = false;
  std::string user_agent;  // empty: no User-Agent header
  // Ends the transfer at once, with `Aborted`, when the process's shutdown token (given to
  // `Transfers`) is cancelled. For background work; a request the server has taken on is
  // left to finish within its time-out.
  bool background = false;
  // Certificates to trust instead of the system's (a test's own authority); empty: the system's.
  std::string ca_file;
};

struct Response {
  unsigned status = 0;
  Headers headers;
  std::string body;  // empty unless read (see `Request::read_every_body`)
};

struct Error {
  enum class Kind {
    Timeout,   // the request's time-out, while connecting, waiting or reading
    Client,    // any other failure (connection, TLS, proxy, protocol, a bad request); see text
    TooLarge,  // declared or received body over `body_limit`
    Aborted,   // cancelled: the shutdown token, or the awaiting operation was cancelled
  };
  Kind kind;
  std::string text;  // curl's description, then its detail after ": " when it has one
};

using Result = core::Result<Response, Error>;

// The process's transfer engine. Cheap to copy; copies share one multi handle (and with it
// the connection, DNS and TLS session caches). It lives as long as any copy or any transfer.
class Transfers {
 public:
  // curl's work runs serialised on `ex` (on a strand of it); `shutdown` ends background
  // requests (see `Request::background`).
  explicit Transfers(boost::asio::any_io_executor ex,
                     larkspindle::shutdown::ShutdownToken shutdown = {});

  // One request to its answer (interim 1xx answers skipped). Cancelling
  // the awaiting operation (asio per-operation cancellation, any type) ends the transfer at
  // once with `Aborted`; so does the shutdown token for a background request.
  boost::asio::awaitable<Result> perform(Request request) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace transfer
