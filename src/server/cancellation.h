#pragma once
// The shutdown token: cancelled once, and every copy sees it at once.
#include <boost/asio/awaitable.hpp>

#include <memory>

namespace server {

class CancellationToken {
 public:
  CancellationToken();

  void cancel() const;
  bool is_cancelled() const;

  // Completes once the token is cancelled, at once when it already is. The awaiting coroutine
  // must run on a strand (or a single-threaded context). Cancelling the wait itself (as `||`
  // does with the branch that lost) ends it early.
  boost::asio::awaitable<void> wait() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace server
