#pragma once
// What keeps the server's memory bounded whatever its clients do.
#include <chrono>
#include <cstddef>

namespace server {

struct Limits {
  // Open connections; beyond them new ones wait in the listen queue, and a connection that is
  // only waiting for a request is closed to make room.
  std::size_t max_connections = 256;
  // From the first byte of a request header to its end.
  std::chrono::milliseconds header_timeout = std::chrono::seconds(10);
  // A connection with no request in hand.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(60);
  // Handlers that run at once, over all connections (see Admission).
  std::size_t handlers_at_once = 16;
};

// HTTP/2 streams open at once on one connection, and so answers buffered for it.
inline constexpr unsigned kStreamsPerConnection = 8;

}  // namespace server
