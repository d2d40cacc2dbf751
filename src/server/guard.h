#pragma once
// Keeps other web pages out of the local server: requests for an unknown host while bound to
// loopback (DNS rebinding) and cross-origin requests that change something (forgery) are
// refused before any handler runs.
#include "server/http.h"

#include <boost/asio/ip/tcp.hpp>

#include <optional>
#include <string>
#include <vector>

namespace server {

class Guard {
 public:
  explicit Guard(const boost::asio::ip::tcp::endpoint& local);

  // The refusal for a request that must not reach a handler, or nothing.
  std::optional<Response> check(const Request& request) const;

 private:
  bool host_allowed(std::string_view host) const;
  bool same_origin(std::string_view origin, const Request& request) const;

  bool loopback_;
  std::string own_host_;                // the bound address as a Host value, with the port
  std::vector<std::string> hosts_;      // the Host values accepted while on loopback
};

}  // namespace server
