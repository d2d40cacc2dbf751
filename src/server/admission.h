#pragma once
// How many handlers run at once, and whose turn it is: a free place goes to the waiting
// request whose connection asks for the fewest (running and waiting), so that a client asking
// for many answers at once cannot keep another client's single request behind all of them.
#include "signals.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace server {

class Admission {
  struct Waiter;

 public:
  explicit Admission(std::size_t places) : free_(places) {}
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  // A place held; given back (to the next in turn) when dropped.
  class Permit {
   public:
    Permit() = default;
    Permit(Admission* a, const void* connection) : admission_(a), connection_(connection) {}
    Permit(Permit&& o) noexcept : admission_(o.admission_), connection_(o.connection_) { o.admission_ = nullptr; }
    Permit& operator=(Permit&& o) noexcept;
    ~Permit();

   private:
    Admission* admission_ = nullptr;
    const void* connection_ = nullptr;
  };

  // Waits for a place for a request of `connection` (any address that names the connection).
  // A cancelled wait gives up its turn.
  boost::asio::awaitable<Permit> enter(const void* connection);

 private:
  struct Waiter {
    const void* connection;
    std::shared_ptr<signals::Notify> go;
    bool granted = false;
  };

  void leave(const void* connection);
  // With the lock held: the place of one that leaves goes to the waiter in turn, if any.
  void hand_on();
  void dequeued(const void* connection);

  std::mutex m_;
  std::size_t free_;
  std::unordered_map<const void*, std::size_t> running_;  // per connection
  std::unordered_map<const void*, std::size_t> queued_;   // per connection
  std::list<std::shared_ptr<Waiter>> waiting_;             // in arrival order
};

}  // namespace server
