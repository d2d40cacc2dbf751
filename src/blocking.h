#pragma once
// Runs blocking work (SQLite calls, parsing, file work) on a thread pool so that it
// never holds up an event-loop thread; the awaiting coroutine resumes on its own executor.
#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace blocking {

namespace asio = boost::asio;

// `f()` runs on `pool`; its result is handed back. An exception thrown by `f` is rethrown
// in the awaiting coroutine; `f` itself stays in this frame, which outlives the pool task.
//
// g++ 12 destroys an aggregate temporary (a lambda with captures among them) that is made
// inside a co_await expression twice, so name the callable first:
//   auto job = [x] { ... };
//   auto r = co_await blocking::run_blocking(pool, std::move(job));
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(asio::thread_pool& pool, F f) {
  using R = std::invoke_result_t<F&>;
  // `f` cannot be interrupted, so the pool task is not told about a cancelled awaiter: asio
  // 1.81's co_spawn would throw out of the pool thread (std::terminate) when a cancellation
  // arrives while `f` runs. A cancelled awaiter still waits for `f`, then throws at its next
  // co_await; but `f` is skipped when the cancellation comes before the pool starts it (a
  // reset stream's store call waiting in the queue), and the awaiter throws at once.
  auto abandoned = std::make_shared<std::atomic<bool>>(false);
  auto state = co_await asio::this_coro::cancellation_state;
  auto slot = state.slot();
  if (slot.is_connected()) slot.assign([abandoned](asio::cancellation_type) { *abandoned = true; });
  struct Unhook {
    asio::cancellation_slot slot;
    ~Unhook() {
      if (slot.is_connected()) slot.clear();
    }
  } unhook{slot};
  auto unless_abandoned = [abandoned] {
    if (*abandoned) throw boost::system::system_error(asio::error::operation_aborted);
  };
  auto uncancellable = asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
  if constexpr (std::is_void_v<R>) {
    co_await asio::co_spawn(
        pool, [&f, &unless_abandoned]() -> asio::awaitable<void> { unless_abandoned(); f(); co_return; },
        uncancellable);
  } else {
    // co_spawn needs a default-constructible result; the optional is always filled.
    auto r = co_await asio::co_spawn(
        pool,
        [&f, &unless_abandoned]() -> asio::awaitable<std::optional<R>> {
          unless_abandoned();
          co_return std::optional<R>(f());
        },
        uncancellable);
    co_return std::move(*r);
  }
}

}  // namespace blocking
