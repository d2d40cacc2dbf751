#pragma once
// What the HTTP layer hands to a handler and what it takes back, the same for HTTP/1.1 and
// HTTP/2. Handlers never see the protocol.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace server {

// Request bodies are kept up to this size; a longer one is dropped and flagged.
inline constexpr std::size_t kBodyLimit = 2 * 1024 * 1024;

// Header fields in arrival order; names are lower case.
class Headers {
 public:
  void add(std::string name, std::string value);
  // Drops every field of that name (given in lower case).
  void remove(std::string_view name);
  // The first field of that name (given in lower case).
  std::optional<std::string_view> get(std::string_view name) const;
  std::size_t count(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  enum class Body {
    complete,   // `body` holds all of it
    too_large,  // longer than kBodyLimit; `body` is empty
    failed,     // could not be read; `body_error` says why
    refused,    // the bodies held at once have spent their budget; `body` is empty
  };

  std::string method;  // as sent, e.g. "GET"
  std::string target;  // the request target, e.g. "/api/items?unread=true"
  Headers headers;
  std::string body;
  Body body_state = Body::complete;
  std::string body_error;
};

// A response body that is produced piece by piece, such as an event stream.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // The next piece to send, or nothing once the body has ended. Runs on the connection's
  // strand; the connection may cancel it (terminal cancellation) when its peer has gone.
  virtual boost::asio::awaitable<std::optional<std::string>> next() = 0;
};

// Bytes that outlive every connection (the built-in file table): sent without a copy.
struct StaticBytes {
  std::string_view bytes;
};

// Bytes kept for many answers (a kept JSON answer): sent without a copy, held until sent.
struct SharedBytes {
  std::shared_ptr<const std::string> bytes;
};

struct Response {
  using Body = std::variant<std::string, StaticBytes, SharedBytes, std::unique_ptr<BodyStream>>;

  unsigned status = 200;
  Headers headers;  // the HTTP layer adds the length (or chunking) and the date itself
  Body body;

  bool streaming() const { return std::holds_alternative<std::unique_ptr<BodyStream>>(body); }
  // 1xx, 204 and 304 answers carry neither a body nor a length.
  bool bodiless() const { return status < 200 || status == 204 || status == 304; }
  // The bytes of a body that is not streamed.
  std::string_view bytes() const;
};

// Sent with every answer, the HTTP layer's own refusals included: no other page may frame the
// reader, and the page runs only the server's own scripts. Styles may be inline because the
// page's libraries add style elements at run time; article images come from anywhere.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' http: https: data:; font-src 'self'; connect-src 'self'; "
    "object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";
inline constexpr std::pair<std::string_view, std::string_view> kSecurityHeaders[] = {
    {"x-frame-options", "DENY"},
    {"content-security-policy", kContentSecurityPolicy},
};

// A plain-text answer ("text/plain; charset=utf-8").
Response plain_text(unsigned status, std::string text);
// The HTTP layer's answer to a body refused for the budget.
Response server_busy();

// The one interface that both protocols dispatch to.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual boost::asio::awaitable<Response> handle(Request request) const = 0;
  // Whether the request waits for a place of the handler admission. Only reads do. A write's
  // answer is small, and its handler may wait on another server for as long as that
  // transfer's time-out (a subscription, a key check, a sync sign-in): were it to hold a place
  // meanwhile, a few slow hosts would hold up every other request. A read that waits on
  // another server is kept out for the same reason.
  virtual bool takes_turn(const Request& request) const {
    return request.method == "GET" || request.method == "HEAD";
  }
};

// The Date header's IMF-fixdate form of the current time.
std::string http_date_now();

}  // namespace server
