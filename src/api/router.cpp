#include "api/router.h"

#include "api/decode.h"

namespace api {

std::string_view Params::operator[](std::string_view name) const {
  for (const auto& [n, v] : values_) {
    if (n == name) return v;
  }
  return {};
}

Target split_target(std::string_view target) {
  if (!target.starts_with('/')) {
    // Absolute form ("http://host/path"): the path starts after the authority.
    if (auto scheme = target.find("://"); scheme != target.npos) {
      const auto slash = target.find_first_of("/?", scheme + 3);
      target = slash == target.npos ? std::string_view() : target.substr(slash);
    }
  }
  Target t;
  const auto q = target.find('?');
  t.path = target.substr(0, q);
  t.query = q == target.npos ? std::string_view() : target.substr(q + 1);
  return t;
}

std::string_view Call::path() const { return split_target(request.target).path; }
std::string_view Call::query() const { return split_target(request.target).query; }

Router& Router::add(std::string method, std::string_view pattern, RouteHandler handler, Waits waits) {
  auto it = std::find_if(routes_.begin(), routes_.end(),
                         [&](const Route& r) { return r.pattern == pattern; });
  if (it == routes_.end()) {
    Route route;
    route.pattern = std::string(pattern);
    std::string_view rest = pattern.substr(1);
    for (;;) {
      const auto slash = rest.find('/');
      const auto seg = rest.substr(0, slash);
      if (seg.size() >= 2 && seg.front() == '{' && seg.back() == '}') {
        route.segments.push_back({std::string(seg.substr(1, seg.size() - 2)), true});
      } else {
        route.segments.push_back({std::string(seg), false});
      }
      if (slash == rest.npos) break;
      rest.remove_prefix(slash + 1);
    }
    routes_.push_back(std::move(route));
    it = routes_.end() - 1;
  }
  if (!it->allow.empty()) it->allow += ',';
  it->allow += method;
  if (method == "GET") it->allow += ",HEAD";
  it->methods.push_back(Method{std::move(method), std::move(handler), waits});
  return *this;
}

bool Router::match(const Route& route, std::string_view path, std::vector<std::string_view>& raw) {
  raw.clear();
  if (!path.starts_with('/')) return false;
  path.remove_prefix(1);
  for (std::size_t i = 0; i < route.segments.size(); ++i) {
    const auto slash = path.find('/');
    const bool last = i + 1 == route.segments.size();
    if (last != (slash == path.npos)) return false;
    const auto seg = path.substr(0, slash);
    const auto& want = route.segments[i];
    if (want.parameter) {
      if (seg.empty()) return false;
      raw.push_back(seg);
    } else if (seg != want.text) {
      return false;
    }
    if (!last) path.remove_prefix(slash + 1);
  }
  return true;
}

std::pair<const Router::Route*, const Router::Method*> Router::find(
    const server::Request& request, std::vector<std::string_view>& raw) const {
  const auto path = split_target(request.target).path;
  for (const auto& route : routes_) {
    if (!match(route, path, raw)) continue;
    const Method* found = nullptr;
    for (const auto& m : route.methods) {
      if (m.name == request.method) found = &m;
    }
    if (!found && request.method == "HEAD") {
      for (const auto& m : route.methods) {
        if (m.name == "GET") found = &m;
      }
    }
    return {&route, found};
  }
  return {nullptr, nullptr};
}

bool Router::takes_turn(const server::Request& request) const {
  std::vector<std::string_view> raw;
  const auto [route, method] = find(request, raw);
  if (method && method->waits == Waits::network) return false;
  return server::Handler::takes_turn(request);
}

boost::asio::awaitable<server::Response> Router::handle(server::Request request) const {
  std::vector<std::string_view> raw;
  const auto [route, method] = find(request, raw);
  if (route) {
    if (!method) {
      server::Response r;
      r.status = 405;
      r.headers.add("allow", route->allow);
      co_return r;
    }
    Params params;
    std::size_t k = 0;
    for (const auto& seg : route->segments) {
      if (!seg.parameter) continue;
      auto value = percent_decode(raw[k++]);
      if (find_invalid_utf8(value)) {
        co_return server::plain_text(400, "Invalid URL: Invalid UTF-8 in `" + seg.text + "`");
      }
      params.add(seg.text, std::move(value));
    }
    // Made outside the co_await expression: g++ 12 mishandles class temporaries that live
    // across a suspension inside one (a by-value argument of a coroutine, say).
    auto task = method->handler(Call{std::move(request), std::move(params)});
    co_return co_await std::move(task);
  }
  auto task = fallback_(Call{std::move(request), {}});
  co_return co_await std::move(task);
}

}  // namespace api
