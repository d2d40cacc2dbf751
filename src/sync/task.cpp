/*
 * Runs the background sync loop as a coroutine on a strand. It takes the database's sync lock
 * file, checks at each tick whether a pass is due, and runs sync_once raced against shutdown. It
 * then sleeps until the next tick or until woken. The shared Notify lets callers wake it early,
 * and after a pass that pulled changes the poller is woken and told to resync. Timing supplies the
 * intervals, which an environment variable can shorten.
 */
#include "sync/task.h"

#include <cstdlib>
#include <exception>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "blocking.h"
#include "log.h"
#include "sleep_or_wake.h"
#include "sync/pass.h"

namespace larkspindle::sync {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using larkspindle::shutdown::ShutdownToken;

namespace {

constexpr std::string_view kTarget = "larkspindle::sync";

struct Task {
  // Not owned: the pool must outlive the task.
  asio::thread_pool* blocking;
  db::Db db;
  poller::PollerHandle poller;
  Client client;
  std::shared_ptr<signals::Notify> wake;
  ShutdownToken token;
  Timing timing;
};

using Waited = signals::Slept;

asio::awaitable<Waited> wait(const Task& t, std::chrono::milliseconds how_long) {
  return signals::sleep_or_wake(how_long, *t.wake, t.token);
}

// Whether a pass is due at this tick; false also when sync is off or cannot be read.
asio::awaitable<bool> due(const Task& t, const std::optional<std::chrono::steady_clock::time_point>& last_start,
                          bool woken) {
  auto read = [db = t.db] { return db.sync_enabled(); };
  auto on = co_await blocking::run_blocking(*t.blocking, std::move(read));
  if (!on || !*on) co_return false;
  auto probe = [db = t.db] { return db.pending_changes(1); };
  auto waiting = co_await blocking::run_blocking(*t.blocking, std::move(probe));
  // A failed probe counts as nothing waiting, which leaves the time and wake conditions to decide.
  bool changes_wait = waiting && !waiting->empty();
  co_return !last_start || std::chrono::steady_clock::now() - *last_start >= t.timing.pass_every ||
      changes_wait || woken;
}

asio::awaitable<void> run_task(Task t) {
  std::optional<poller::LockFile> lock;  // once taken, held until the task ends
  std::optional<std::chrono::steady_clock::time_point> last_start;
  // Set by a wake during the last wait, and true at the start; on its own it makes the next tick
  // due.
  bool woken = true;
  bool more = false;  // the last pass left pages at the service
  for (;;) {
    bool failed = false;
    if (!lock) {
      // Tried again at every tick until taken; while someone else holds it, no pass runs.
      auto take = [path = t.db.path()] { return try_lock_syncing(path); };
      lock = co_await blocking::run_blocking(*t.blocking, std::move(take));
    }
    // A pass that left pages at the service counts as a wake, so the next tick goes on without
    // waiting for pass_every.
    if (lock && co_await due(t, last_start, woken || more)) {
      last_start = std::chrono::steady_clock::now();
      // Shutdown does not wait for the service: the pass is abandoned at its next wait, as a
      // killed process would leave it, and the next run sends again what was not confirmed.
      auto pass = sync_once(*t.blocking, t.db, t.client);
      auto stopped = t.token.wait();
      auto outcome = co_await (std::move(pass) || std::move(stopped));
      // Index 1 means the shutdown token finished first, and the task returns at once.
      if (outcome.index() == 1) co_return;
      auto& report = std::get<0>(outcome);
      more = report && report->more;
      if (!report) {
        failed = true;
        logging::warn(kTarget, "sync failed", {{"error", report.error().message()}});
      } else if (report->pulled > 0) {
        t.poller.wake();
        t.poller.announce(poller::Resync{});
      }
    }
    // A failed pass waits error_wait first, then the usual tick, before trying again.
    if (failed && co_await wait(t, t.timing.error_wait) == Waited::Stopped) co_return;
    auto waited = co_await wait(t, t.timing.tick);
    if (waited == Waited::Stopped) co_return;
    woken = waited == Waited::Woken;
  }
}

}  // namespace

Timing Timing::from_env() {
  Timing timing;
  const char* text = std::getenv("LARKSPINDLE_SYNC_TEST_INTERVALS");
  if (!text) return timing;
  std::istringstream in(text);
  long long tick = 0, pass = 0, error = 0;
  char c1 = 0, c2 = 0;
  // Expects three positive millisecond counts separated by commas, such as "100,500,1000" for
  // tick, pass_every and error_wait. Anything else keeps all the defaults.
  if (in >> tick >> c1 >> pass >> c2 >> error && c1 == ',' && c2 == ',' && tick > 0 && pass > 0 && error > 0) {
    timing.tick = std::chrono::milliseconds(tick);
    timing.pass_every = std::chrono::milliseconds(pass);
    timing.error_wait = std::chrono::milliseconds(error);
  }
  return timing;
}

std::optional<poller::LockFile> try_lock_syncing(const std::string& db_path) {
  return poller::try_lock(db_path + std::string(LOCK_SUFFIX));
}

Spawned spawn(asio::any_io_executor ex, asio::thread_pool& blocking, db::Db db, poller::PollerHandle poller,
              Client client, ShutdownToken token, Timing timing) {
  // The same Notify goes both to the task and to the returned Spawned, which is how others wake
  // the loop.
  auto wake = std::make_shared<signals::Notify>(ex);
  Task t{&blocking, std::move(db), std::move(poller), std::move(client), wake, std::move(token), timing};
  // The callback given here logs an error text as "sync task failed".
  auto joined = joinable::spawn(asio::make_strand(ex), run_task(std::move(t)), [](const std::string& error) {
    logging::error(kTarget, "sync task failed", {{"error", error}});
  });
  return Spawned{std::move(wake), std::move(joined)};
}

}  // namespace larkspindle::sync
