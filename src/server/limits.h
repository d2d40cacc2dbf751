#pragma once
// What keeps the server's memory bounded whatever its clients do.
#include <chrono>
#include <cstddef>

namespace server {

struct Limits {
  // Open connections; beyond them new ones wait in the listen queue, and a connection that is
  // waiting for a request, or whose body or answer moves at its client's pace, is closed to
  // make room.
  std::size_t max_connections = 256;
  // From the first byte of a request header to its end.
  std::chrono::milliseconds header_timeout = std::chrono::seconds(10);
  // A connection with no request in hand, and a request body that stops arriving.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(60);
  // A request body must keep arriving at `body_rate` bytes a second, falling behind that pace
  // by no more than `body_grace` (see BodyPace).
  std::size_t body_rate = 8 * 1024;
  std::chrono::milliseconds body_grace = std::chrono::seconds(5);
  // An answer, an event stream's included, that the client does not take.
  std::chrono::milliseconds write_timeout = std::chrono::seconds(30);
  // Handlers that run at once, over all connections (see Admission).
  std::size_t handlers_at_once = 16;
  // Request bodies held at once, over all connections (see BodyBudget).
  std::size_t body_budget = 32 * 1024 * 1024;
  // At shutdown, what connections have in hand may take this long; then they are closed.
  std::chrono::milliseconds drain_timeout = std::chrono::seconds(3);
};

// HTTP/2 streams open at once on one connection.
inline constexpr unsigned kStreamsPerConnection = 8;

}  // namespace server
