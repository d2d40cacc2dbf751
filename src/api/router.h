#pragma once
// The router: method and path pattern to handler. Paths are matched exactly and
// case-sensitively, a {name} segment matching one non-empty segment, before any
// percent-decoding; a GET handler also answers HEAD; a known path asked with another method
// gets 405 with `allow`; every other request goes to the fallback whatever its method.
#include "server/http.h"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace api {

// The path parameters of the matched route, percent-decoded and valid UTF-8.
class Params {
 public:
  // The parameter's text; empty when the route has none of that name.
  std::string_view operator[](std::string_view name) const;
  void add(std::string name, std::string value) { values_.emplace_back(std::move(name), std::move(value)); }

 private:
  std::vector<std::pair<std::string, std::string>> values_;
};

struct Call {
  server::Request request;
  Params params;

  // The request target's path and query string (without '?'; empty when there is none).
  std::string_view path() const;
  std::string_view query() const;
};

// A route's handler. It runs while the router lives: the router outlives every request.
// With g++ 12, build class temporaries (a Call, a string) outside any co_await expression:
// one that lives across the suspension is corrupted.
using RouteHandler = std::function<boost::asio::awaitable<server::Response>(Call)>;

// What a handler waits on besides the library: a read that asks another server takes no place
// of the handler admission, as a write does not.
enum class Waits { library, network };

class Router final : public server::Handler {
 public:
  explicit Router(RouteHandler fallback) : fallback_(std::move(fallback)) {}

  // Adds `method` on `pattern`, e.g. ("GET", "/api/feeds/{slug}/filters"); a pattern given
  // again gains one more method.
  Router& add(std::string method, std::string_view pattern, RouteHandler handler,
              Waits waits = Waits::library);

  boost::asio::awaitable<server::Response> handle(server::Request request) const override;
  bool takes_turn(const server::Request& request) const override;

 private:
  struct Segment {
    std::string text;  // the literal, or the parameter's name
    bool parameter = false;
  };
  struct Method {
    std::string name;
    RouteHandler handler;
    Waits waits;
  };
  struct Route {
    std::string pattern;
    std::vector<Segment> segments;
    std::vector<Method> methods;
    std::string allow;
  };

  static bool match(const Route& route, std::string_view path,
                    std::vector<std::string_view>& raw);
  // The matched route and the method that answers the request (HEAD by GET's); none when no
  // route matches, a null method when the route has none for it.
  std::pair<const Route*, const Method*> find(const server::Request& request,
                                              std::vector<std::string_view>& raw) const;

  std::vector<Route> routes_;
  RouteHandler fallback_;
};

// The path and query of a request target, the absolute form included.
struct Target {
  std::string_view path;
  std::string_view query;
};
Target split_target(std::string_view target);

}  // namespace api
