#pragma once
// One blocking HTTP GET on libcurl, as the feed fetcher needs it: no automatic redirects,
// http and https only, compressed answers decoded, the body read only for 2xx answers and
// capped (decoded bytes counted), and the transfer aborted at once when the shutdown token
// is cancelled. Call it from a blocking pool, never from an event-loop thread.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "core/time.h"
#include "shutdown.h"

namespace http_get {

// Response header fields as received; names compare ignoring ASCII case and the first
// field of a name wins. Values are raw bytes with the surrounding blanks removed.
class Headers {
 public:
  using Fields = std::vector<std::pair<std::string, std::string>>;
  Headers() = default;
  explicit Headers(Fields fields) : fields_(std::move(fields)) {}

  const std::string* find(std::string_view name) const;
  const Fields& fields() const { return fields_; }

 private:
  Fields fields_;
};

struct Request {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // extra request headers
  std::size_t body_limit = 0;
};

// A final answer. Only a 2xx answer has its body read; any other is left after its headers.
struct Answer {
  unsigned status = 0;
  Headers headers;
  std::string body;
};

struct Error {
  enum class Kind {
    Timeout,   // the client's time-out, while connecting, waiting or reading the body
    Client,    // any other client failure; `text` says what
    TooLarge,  // declared or received body over the limit
    Aborted,   // the shutdown token was cancelled
  };
  Kind kind;
  std::string text;  // curl's description, then its detail after ": " when it has one
};

class Client {
 public:
  // `timeout` bounds each request as a whole; `user_agent` goes with every request.
  Client(std::string user_agent, core::Duration timeout);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Thread-safe; transfers run in parallel, each on its calling thread.
  core::Result<Answer, Error> get(const Request& request, const larkspindle::shutdown::ShutdownToken& stop) const;

 private:
  struct Handle;
  class Pool;
  std::string user_agent_;
  long timeout_ms_;
  std::unique_ptr<Pool> pool_;  // idle handles with their open connections
};

}  // namespace http_get
