/*
 * Runs a coroutine detached and lets others await its end through a shared Watch. The completion
 * handler sets that Watch once, carrying the exception's text when an exception ended the task.
 */
#include "joinable.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

namespace asio = boost::asio;

namespace joinable {

// Rethrows to reach the exception: a std::exception yields what(), and anything else yields a
// fixed text.
std::string describe(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "unknown exception";
}

asio::awaitable<std::optional<std::string>> JoinHandle::wait() const {
  auto ended = ended_;  // the handle may go while this waits
  auto rx = ended->subscribe(co_await asio::this_coro::executor);
  co_await rx.wait_for([](const Ended& e) { return e.done; });
  co_return ended->get().failure;
}

JoinHandle spawn(asio::any_io_executor ex, asio::awaitable<void> task,
                 std::function<void(const std::string&)> on_failure) {
  auto ended = std::make_shared<signals::Watch<JoinHandle::Ended>>(JoinHandle::Ended{});
  asio::co_spawn(std::move(ex), std::move(task),
                 [ended, on_failure = std::move(on_failure)](std::exception_ptr thrown) {
                   // Runs on a normal end too, with thrown null. on_failure is called before the
                   // Watch is set, so the log line comes before any waiter wakes.
                   JoinHandle::Ended end{true, std::nullopt};
                   if (thrown) {
                     end.failure = describe(thrown);
                     if (on_failure) on_failure(*end.failure);
                   }
                   ended->set(std::move(end));
                 });
  return JoinHandle(std::move(ended));
}

}  // namespace joinable
