#pragma once
// One blocking HTTP request on libcurl for the JSON services (the AI agent): GET or POST,
// extra headers, no redirects followed (a 3xx is just a status), http and https only, one
// time-out for the whole request, and the body read only for a 2xx answer. Nothing is ever
// logged: header values (bearer keys among them) stay out of every trace. Call it from a
// blocking pool, never from an event-loop thread.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"
#include "core/time.h"

namespace http_send {

struct Request {
  std::string method;  // "GET" or "POST"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // sent with POST
};

struct Answer {
  unsigned status = 0;
  std::string body;  // empty unless the status is 2xx
};

struct Error {
  bool timed_out = false;
  std::string text;  // curl's description, then its detail after ": " when it has one
};

class Client {
 public:
  explicit Client(core::Duration timeout);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Thread-safe; requests run in parallel, each on its calling thread. A header value with a
  // line break or another control character is refused before anything is sent.
  core::Result<Answer, Error> send(const Request& request) const;

 private:
  class Pool;
  long timeout_ms_;
  std::unique_ptr<Pool> pool_;  // idle handles with their open connections
};

}  // namespace http_send
