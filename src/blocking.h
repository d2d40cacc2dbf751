#pragma once
// Runs blocking work (SQLite calls, parsing, file work) on a thread pool so that it
// never holds up an event-loop thread; the awaiting coroutine resumes on its own executor.
#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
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
  // `f` cannot be interrupted, so the pool task is not told about a cancelled awaiter. A
  // cancelled awaiter still waits for `f`, then throws at its next co_await; but `f` is
  // skipped when the cancellation comes before the pool starts it (a reset stream's store
  // call waiting in the queue), and the awaiter throws at once.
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
  // The work is posted to the pool as a plain function, and its result posted back to the
  // awaiter's executor: one hop each way. (co_spawn onto the pool costs two coroutine frames
  // and posts the finished work once more before it hands the result back.)
  auto uncancellable = asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
  // A void result travels as an empty value, so that both kinds take one path.
  using Held = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  auto start = [&pool, &f, &unless_abandoned](auto handler) {
    auto back = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    asio::post(pool, [&f, &unless_abandoned, handler = std::move(handler), back = std::move(back)]() mutable {
      std::exception_ptr failed;
      std::optional<Held> r;
      try {
        unless_abandoned();
        if constexpr (std::is_void_v<R>) {
          f();
          r.emplace();
        } else {
          r.emplace(f());
        }
      } catch (...) {
        failed = std::current_exception();
      }
      asio::post(back, [handler = std::move(handler), failed, r = std::move(r)]() mutable {
        std::move(handler)(failed, std::move(r));
      });
    });
  };
  // The optional is filled unless `f` threw, which the awaiter rethrows.
  [[maybe_unused]] auto r = co_await asio::async_initiate<decltype(uncancellable), void(std::exception_ptr, std::optional<Held>)>(
      std::move(start), uncancellable);
  if constexpr (std::is_void_v<R>)
    co_return;
  else
    co_return std::move(*r);
}

}  // namespace blocking
