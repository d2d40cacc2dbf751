#include "cli/serve.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cli/output.h"
#include "log.h"
#include "server/listen.h"
#include "server/server.h"

extern char** environ;

namespace cli {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using Outcome = core::Result<void, Error>;

#ifdef __APPLE__
constexpr const char* kOpener = "open";
#else
constexpr const char* kOpener = "xdg-open";
#endif

core::Result<tcp::acceptor, Error> bind(asio::any_io_executor ex, const asio::ip::address& host,
                                        std::uint16_t port) {
  auto listening = server::listen(std::move(ex), tcp::endpoint(host, port));
  if (!listening)
    return core::unexpected(Error(listening.error().message())
                                .context("could not listen on " + host.to_string() + ":" + std::to_string(port)));
  return std::move(*listening);
}

// Starts the system opener on `address`, without a shell; its output goes to standard error so
// that standard output keeps only results.
core::Result<pid_t, std::string> spawn_opener(const std::string& address) {
  posix_spawn_file_actions_t actions;
  if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) return core::unexpected(std::string(std::strerror(rc)));
  posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  std::string program = kOpener;
  std::string arg = address;
  char* argv[] = {program.data(), arg.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, kOpener, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return core::unexpected(std::string(kOpener) + ": " + std::strerror(rc));
  return pid;
}

// The opener's outcome once it has exited (handed the address over); none when the wait was
// abandoned.
asio::awaitable<std::optional<core::Result<void, std::string>>> wait_opener(pid_t pid) {
  using Ended = core::Result<void, std::string>;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) co_return Ended();
      if (WIFEXITED(status))
        co_return Ended(core::unexpected(std::string(kOpener) + " exited with status " +
                                         std::to_string(WEXITSTATUS(status))));
      co_return Ended(core::unexpected(std::string(kOpener) + " was ended by signal " +
                                       std::to_string(WTERMSIG(status))));
    }
    if (r < 0 && errno != EINTR) co_return Ended(core::unexpected(std::string(std::strerror(errno))));
    timer.expires_after(std::chrono::milliseconds(20));
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::nullopt;
  }
}

asio::awaitable<void> open_browser(const std::string& address) {
  auto pid = spawn_opener(address);
  std::optional<core::Result<void, std::string>> opened;
  if (pid)
    opened = co_await wait_opener(*pid);
  else
    opened.emplace(core::unexpected(std::move(pid).error()));
  if (opened && !*opened)
    logging::warn("larkspindle::cli", "could not open a browser", {{"error", opened->error()}});
}

}  // namespace

ShutdownSignal::ShutdownSignal(asio::any_io_executor ex) : signals_(std::move(ex)) {
  boost::system::error_code ec;
  signals_.add(SIGINT, ec);
  interrupt_missing_ = bool(ec);
  signals_.add(SIGTERM, ec);  // without it only an interrupt stops the server
}

asio::awaitable<void> ShutdownSignal::wait() {
  if (interrupt_missing_) co_return;
  co_await signals_.async_wait(asio::as_tuple(asio::use_awaitable));
}

std::string web_address(const tcp::endpoint& addr) {
  const auto& a = addr.address();
  std::string host = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
  return "http://" + host + ":" + std::to_string(addr.port());
}

asio::awaitable<Outcome> serve(const Context& ctx, db::Db db, asio::ip::address host, std::uint16_t port,
                               bool open) {
  auto ex = co_await asio::this_coro::executor;
  auto listener = bind(ex, host, port);
  if (!listener) co_return core::unexpected(std::move(listener).error());

  auto started = server::start(ctx.blocking, std::move(db), std::move(*listener));
  if (!started) co_return core::unexpected(Error(started.error().message(), {started.error().cause}));
  server::Server running = std::move(*started);

  // Caught before anyone can learn the address, so that a signal sent after seeing it is ours.
  ShutdownSignal stop(ex);
  const std::string address = web_address(running.addr);
  print("larkspindle is running at " + address + "\n");
  flush();

  bool stopping = false;
  if (open) {
    // A signal while the opener is still busy ends the wait for it.
    auto opening = open_browser(address);
    auto signalled = stop.wait();
    auto first = co_await (std::move(opening) || std::move(signalled));
    stopping = first.index() == 1;
  }
  if (!stopping) co_await stop.wait();

  auto ended = co_await std::move(running).shutdown();
  if (!ended) co_return core::unexpected(Error(ended.error().message()));
  co_return Outcome();
}

}  // namespace cli
