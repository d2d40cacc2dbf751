#pragma once
// One cancellation token shared by everything that must stop when the server shuts down
// (fetches, the poller, the HTTP server). Copies share one state; cancelling is final.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

// Inside larkspindle:: because POSIX declares a global function shutdown().
namespace larkspindle::shutdown {

class ShutdownToken {
  struct State;

 public:
  // Keeps a callback registered; dropping it unregisters. If the callback is running on
  // another thread at that moment, the destructor waits for it, so whatever the callback
  // touches may be destroyed right after.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) {}
    Registration& operator=(Registration&& o) noexcept {
      if (this != &o) {
        reset();
        state_ = std::move(o.state_);
        id_ = o.id_;
      }
      return *this;
    }
    ~Registration() { reset(); }
    void reset();

   private:
    friend class ShutdownToken;
    Registration(std::shared_ptr<State> s, std::uint64_t id) : state_(std::move(s)), id_(id) {}
    std::shared_ptr<State> state_;
    std::uint64_t id_ = 0;
  };

  ShutdownToken() : state_(std::make_shared<State>()) {}

  // Runs every registered callback once, on the calling thread. Later calls do nothing.
  void cancel() const;
  bool cancelled() const;

  // Calls `f` when the token is cancelled; at once (on this thread) when it already is.
  [[nodiscard]] Registration on_cancel(std::function<void()> f) const;

  // Completes with success once the token is cancelled, or with operation_aborted when the
  // wait itself is cancelled through asio's per-operation cancellation (e.g. `a || b`).
  template <class CompletionToken>
  auto async_wait(CompletionToken&& token) const {
    return boost::asio::async_initiate<CompletionToken, void(boost::system::error_code)>(
        [state = state_](auto handler) { start_wait(state, std::move(handler)); }, token);
  }

  // Returns once the token is cancelled (or the wait is abandoned by an enclosing operation).
  boost::asio::awaitable<void> wait() const {
    co_await async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }

 private:
  struct State {
    std::mutex m;
    std::condition_variable cv;
    bool cancelled = false;
    std::uint64_t next_id = 1;
    std::map<std::uint64_t, std::function<void()>> callbacks;
    std::uint64_t running_id = 0;
    std::thread::id running_thread;
  };

  static std::optional<std::uint64_t> add(const std::shared_ptr<State>& s, std::function<void()> f);
  static void remove(State& s, std::uint64_t id);

  template <class Handler>
  static void start_wait(const std::shared_ptr<State>& state, Handler handler);

  std::shared_ptr<State> state_;
};

inline void ShutdownToken::Registration::reset() {
  if (state_) remove(*state_, id_);
  state_.reset();
}

inline void ShutdownToken::cancel() const {
  std::unique_lock lock(state_->m);
  if (state_->cancelled) return;
  state_->cancelled = true;
  while (!state_->callbacks.empty()) {
    auto it = state_->callbacks.begin();
    auto id = it->first;
    auto f = std::move(it->second);
    state_->callbacks.erase(it);
    state_->running_id = id;
    state_->running_thread = std::this_thread::get_id();
    lock.unlock();
    f();
    lock.lock();
    state_->running_id = 0;
    state_->cv.notify_all();
  }
}

inline bool ShutdownToken::cancelled() const {
  std::lock_guard lock(state_->m);
  return state_->cancelled;
}

inline std::optional<std::uint64_t> ShutdownToken::add(const std::shared_ptr<State>& s,
                                                       std::function<void()> f) {
  {
    std::lock_guard lock(s->m);
    if (!s->cancelled) {
      auto id = s->next_id++;
      s->callbacks.emplace(id, std::move(f));
      return id;
    }
  }
  f();
  return std::nullopt;
}

inline void ShutdownToken::remove(State& s, std::uint64_t id) {
  std::unique_lock lock(s.m);
  if (s.callbacks.erase(id) != 0) return;
  if (s.running_thread != std::this_thread::get_id())
    s.cv.wait(lock, [&] { return s.running_id != id; });
}

inline ShutdownToken::Registration ShutdownToken::on_cancel(std::function<void()> f) const {
  auto id = add(state_, std::move(f));
  if (!id) return {};
  return Registration(state_, *id);
}

template <class Handler>
void ShutdownToken::start_wait(const std::shared_ptr<State>& state, Handler handler) {
  // Whichever comes first, cancellation of the token or of the wait, completes the handler;
  // the other finds `done` set and does nothing.
  struct Op {
    explicit Op(Handler h)
        : work(boost::asio::make_work_guard(boost::asio::get_associated_executor(h))), handler(std::move(h)) {}
    void complete(boost::system::error_code ec) {
      std::unique_lock lock(m);
      if (done) return;
      done = true;
      auto h = std::move(*handler);
      handler.reset();
      lock.unlock();
      auto ex = work.get_executor();
      boost::asio::post(ex, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
      work.reset();
    }
    std::mutex m;
    bool done = false;
    boost::asio::executor_work_guard<boost::asio::associated_executor_t<Handler>> work;
    std::optional<Handler> handler;
  };
  auto slot = boost::asio::get_associated_cancellation_slot(handler);
  auto op = std::make_shared<Op>(std::move(handler));
  auto id = add(state, [op] { op->complete({}); });
  if (id && slot.is_connected()) {
    std::weak_ptr<State> weak = state;
    slot.assign([op, weak, id = *id](boost::asio::cancellation_type) {
      if (auto s = weak.lock()) remove(*s, id);
      op->complete(boost::asio::error::operation_aborted);
    });
  }
}

}  // namespace larkspindle::shutdown
