#include "server/cancellation.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <list>
#include <mutex>

namespace asio = boost::asio;

namespace server {

struct CancellationToken::State {
  std::mutex mutex;
  bool cancelled = false;
  std::list<std::function<void()>> waiters;
};

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

void CancellationToken::cancel() const {
  std::list<std::function<void()>> waiters;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled) return;
    state_->cancelled = true;
    waiters.swap(state_->waiters);
  }
  for (auto& w : waiters) w();
}

bool CancellationToken::is_cancelled() const {
  std::lock_guard lock(state_->mutex);
  return state_->cancelled;
}

asio::awaitable<void> CancellationToken::wait() const {
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  std::list<std::function<void()>>::iterator entry;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled) co_return;
    // Moving the expiry (rather than cancelling) also covers a wake-up that lands before the
    // wait below has started; the post keeps the timer on its own strand.
    entry = state_->waiters.insert(state_->waiters.end(), [ex, weak = std::weak_ptr(timer)] {
      asio::post(ex, [weak] {
        if (auto t = weak.lock()) t->expires_at(asio::steady_timer::time_point::min());
      });
    });
  }
  struct Unregister {
    State& state;
    std::list<std::function<void()>>::iterator entry;
    ~Unregister() {
      std::lock_guard lock(state.mutex);
      if (!state.cancelled) state.waiters.erase(entry);
    }
  } unregister{*state_, entry};
  while (!is_cancelled()) {
    auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted && !is_cancelled()) {
      // Either our own wake-up (the expiry moved) or the wait was cancelled from outside.
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) co_return;
    }
  }
}

}  // namespace server
