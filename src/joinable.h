#pragma once
// A task started with a join handle that tells how it ended: normally, or ended by an
// exception, whose text the handle gives to whoever waits for it.
#include "signals.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace joinable {

// What an exception that ended a task says.
std::string describe(std::exception_ptr failure);

class JoinHandle {
 public:
  struct Ended {
    bool done = false;
    std::optional<std::string> failure;  // the exception's text, when one ended the task
  };

  explicit JoinHandle(std::shared_ptr<signals::Watch<Ended>> ended) : ended_(std::move(ended)) {}
  // Waits for the end of the task; the text of its failure when it ended abnormally.
  boost::asio::awaitable<std::optional<std::string>> wait() const;
  bool finished() const { return ended_->get().done; }

 private:
  std::shared_ptr<signals::Watch<Ended>> ended_;
};

// Starts `task` on `ex`. When an exception ends it, `on_failure` gets its text first (to log
// it); then the handle reports the end.
JoinHandle spawn(boost::asio::any_io_executor ex, boost::asio::awaitable<void> task,
                 std::function<void(const std::string&)> on_failure = {});

}  // namespace joinable
