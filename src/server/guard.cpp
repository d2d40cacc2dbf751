/*
 * Decides from the bound endpoint which Host values a loopback-bound server accepts, and refuses
 * with 403 requests that fail that test or send a cross-origin Origin on anything other than GET
 * or HEAD. Both tests lower-case the value and drop a trailing ":80" before comparing, so
 * "LocalHost:80" and "localhost" match.
 */
#include "server/guard.h"

#include <algorithm>

namespace server {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : char(c); });
  return out;
}

// "host:80" and "host" name the same place for http.
std::string without_default_port(std::string host) {
  // The size check keeps a value that is only ":80" as it is rather than emptying it.
  if (host.size() > 3 && host.ends_with(":80")) host.resize(host.size() - 3);
  return host;
}

std::string host_value(const boost::asio::ip::address& a, unsigned short port) {
  std::string h = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
  return without_default_port(h + ":" + std::to_string(port));
}

}  // namespace

Guard::Guard(const boost::asio::ip::tcp::endpoint& local) {
  auto addr = local.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, addr.to_v6());
  }
  loopback_ = addr.is_loopback();
  own_host_ = host_value(addr, local.port());
  const auto port = ":" + std::to_string(local.port());
  for (std::string h : {own_host_, "localhost" + port, "127.0.0.1" + port, "[::1]" + port}) {
    hosts_.push_back(without_default_port(std::move(h)));
  }
}

bool Guard::host_allowed(std::string_view host) const {
  const auto h = without_default_port(lower(host));
  return std::find(hosts_.begin(), hosts_.end(), h) != hosts_.end();
}

bool Guard::same_origin(std::string_view origin, const Request& request) const {
  const auto o = lower(origin);
  if (!o.starts_with("http://")) return false;
  const auto host = request.headers.get("host");
  // With no Host field, the bound address stands in.
  const auto own = host ? without_default_port(lower(*host)) : own_host_;
  return without_default_port(o.substr(7)) == own;
}

std::optional<Response> Guard::check(const Request& request) const {
  const auto hosts = request.headers.count("host");
  // A request with no Host field passes; only a duplicated or unlisted one is refused.
  if (loopback_ && (hosts > 1 || (hosts == 1 && !host_allowed(*request.headers.get("host"))))) {
    return plain_text(403, "forbidden: unknown host");
  }
  if (request.method != "GET" && request.method != "HEAD") {
    const auto origins = request.headers.count("origin");
    if (origins > 1 || (origins == 1 && !same_origin(*request.headers.get("origin"), request))) {
      return plain_text(403, "forbidden: cross-origin request");
    }
  }
  return std::nullopt;
}

}  // namespace server
