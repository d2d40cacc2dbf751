/*
 * Starts the in-process server in three steps: it picks the database path, opens the database on
 * the blocking pool, and binds a loopback listener on the executor the coroutine runs on. Both are
 * then passed to `server::start`. Any failing step ends the coroutine as a `cli::Error` before the
 * steps after it run.
 */
#include "start.h"

#include <optional>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/this_coro.hpp>

#include "blocking.h"
#include "cli/database_path.h"
#include "cli/failure.h"
#include "db/db.h"
#include "server/listen.h"

namespace desktop {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Loopback only, port 0: the system picks a free port.
core::Result<tcp::acceptor, cli::Error> listen_on_loopback(asio::any_io_executor ex) {
  // With port 0 the real port is only known from the listener afterwards.
  auto listening = server::listen(std::move(ex), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  if (!listening) return core::unexpected(cli::Error(listening.error().message()));
  return std::move(*listening);
}

}  // namespace

asio::awaitable<core::Result<server::Server, cli::Error>> start(asio::thread_pool& blocking, cli::Env env) {
  std::optional<std::filesystem::path> given;
  // When the variable is unset, `database_path` chooses the path from `env` alone.
  if (auto raw = env("LARKSPINDLE_DB")) given.emplace(*raw);
  auto path = cli::database_path(given, env);
  if (!path) co_return core::unexpected(std::move(path).error());

  auto open = [file = path->string()] { return db::Db::open(file); };
  // Opening the database may block, so it runs on the pool rather than on the runtime's threads.
  auto opened = co_await blocking::run_blocking(blocking, std::move(open));
  if (!opened) co_return core::unexpected(cli::from_db(opened.error()));

  // The listener is bound to the runtime's executor, so the server's connections run on that
  // runtime.
  auto listener = listen_on_loopback(co_await asio::this_coro::executor);
  if (!listener) co_return core::unexpected(std::move(listener).error());

  auto started = server::start(blocking, std::move(*opened), std::move(*listener));
  if (!started) co_return core::unexpected(cli::Error(started.error().message(), {started.error().cause}));
  co_return std::move(*started);
}

}  // namespace desktop
