#include "server/server.h"

#include "api/decode.h"
#include "api/mod.h"
#include "fetch.h"
#include "joinable.h"
#include "log.h"
#include "poller/loop.h"
#include "server/http_server.h"
#include "server/memory.h"
#include "sync.h"
#include "sync/task.h"
#include "transfer.h"
#include "tuko.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstdlib>
#include <exception>

namespace asio = boost::asio;
using asio::ip::tcp;
using larkspindle::shutdown::ShutdownToken;

namespace server {
namespace {

url::Url ai_endpoint() {
  auto endpoint = url::Url::parse(tuko::ENDPOINT);
  if (!endpoint) {
    // A build whose constant does not parse cannot run at all.
    logging::error("larkspindle::server", "the Orrinbay endpoint is a valid URL");
    std::abort();
  }
  return *endpoint;
}

// Serves until the token is cancelled and the last connection has closed, then waits for
// the poller task and then the sync task. Gives the failure, if any.
asio::awaitable<std::optional<ServerError>> server_task(std::shared_ptr<HttpServer> http,
                                                        poller::JoinHandle poller_task,
                                                        poller::JoinHandle sync_task) {
  co_await http->serve();
  if (auto failed = co_await poller_task.wait()) co_return ServerError{"the poller task failed: " + *failed};
  if (auto failed = co_await sync_task.wait()) co_return ServerError{"the sync task failed: " + *failed};
  co_return std::nullopt;
}

}  // namespace

std::string sync_api_from_env() {
  const char* text = std::getenv("LARKSPINDLE_SYNC_API");
  // Used as it is, not trimmed and not checked as an address; only text that is not UTF-8
  // falls back to the built-in one.
  if (text && !api::find_invalid_utf8(text)) return text;
  return larkspindle::sync::DEFAULT_API_URL;
}

asio::awaitable<core::Result<void, ServerError>> ServerTask::wait() const {
  auto ended = ended_;
  auto rx = ended->subscribe(co_await asio::this_coro::executor);
  co_await rx.wait_for([](const Ended& e) { return e.done; });
  auto outcome = ended->get();
  if (outcome.failure) co_return core::unexpected(std::move(*outcome.failure));
  co_return core::Result<void, ServerError>();
}

namespace {

asio::awaitable<core::Result<void, ServerError>> shut_down(Server server) {
  server.token.cancel();
  auto done = server.task.wait();
  co_return co_await std::move(done);
}

}  // namespace

asio::awaitable<core::Result<void, ServerError>> Server::shutdown() && {
  // Moved out now, not when the task first runs: the caller may drop its Server meanwhile.
  return shut_down(std::move(*this));
}

core::Result<Server, StartError> start(asio::thread_pool& blocking, db::Db db, tcp::acceptor listener) {
  // 1. The bound address; on failure the listener and the library go with this frame.
  boost::system::error_code ec;
  const auto addr = listener.local_endpoint(ec);
  if (ec) return core::unexpected(StartError{ec.message()});
  const auto ex = listener.get_executor();
  give_back_large_blocks();

  // 2, 3. The shutdown token, then the one fetcher on the process's transfers: background
  // requests (judging) end when the token is cancelled, a dropped poll batch ends its own, and
  // a request the server has taken on (a subscription) is left to finish.
  ShutdownToken token;
  transfer::Transfers transfers(ex, token);
  fetch::Fetcher fetcher(blocking, transfers, fetch::REQUEST_TIMEOUT);
  // 4.
  auto endpoint = ai_endpoint();
  // 5.
  auto spawned = poller::spawn(ex, blocking, db, fetcher, endpoint, token);
  // 6. Sync passes run to their end at shutdown, so their requests are not background ones.
  namespace sync = larkspindle::sync;
  auto syncing = sync::spawn(ex, blocking, db, spawned.handle, sync::client(transfers), token,
                             sync::Timing::from_env());
  auto sync_wake = syncing.wake;
  // 7.
  auto sync_api = sync_api_from_env();
  // 8, 9.
  api::AppState state{std::move(sync_api), endpoint, db, fetcher, spawned.handle, sync_wake, &blocking};
  auto router = api::router(std::move(state));

  // 10.
  auto http = std::make_shared<HttpServer>(std::move(listener), std::move(router), token);
  auto ended = std::make_shared<signals::Watch<ServerTask::Ended>>(ServerTask::Ended{});
  auto task = server_task(std::move(http), spawned.task, syncing.task);
  asio::co_spawn(asio::make_strand(ex), std::move(task),
                 [ended](std::exception_ptr thrown, std::optional<ServerError> failure) {
                   if (thrown) failure = ServerError{"the server task failed: " + joinable::describe(thrown)};
                   ended->set(ServerTask::Ended{true, std::move(failure)});
                 });

  // 11.
  return Server{addr, std::move(spawned.handle), std::move(sync_wake), std::move(token),
                ServerTask(std::move(ended))};
}

}  // namespace server
