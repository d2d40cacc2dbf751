/*
 * Runs the poller as one task on a strand that drives two loops taking turns. The poll loop takes
 * a file lock, fetches each cycle's due feeds as one batch, and then sleeps until the next feed is
 * due or a wake-up arrives. The watcher polls the database's data_version and announces Resync
 * when another connection has committed. Both loops pause while the active flag is off and return
 * when the shutdown token fires. spawn builds the channel, wake-up, flag and handle before
 * starting the task.
 */
#include "poller/loop.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdint>
#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "blocking.h"
#include "log.h"
#include "sleep_or_wake.h"
#include "poller/batch.h"
#include "server/memory.h"
#include "tuko.h"

namespace poller {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using larkspindle::shutdown::ShutdownToken;

namespace {

constexpr std::string_view kTarget = "larkspindle::poller";

using ActiveReceiver = signals::Watch<bool>::Receiver;

std::chrono::nanoseconds to_chrono(core::Duration d) {
  // Whole seconds plus the nanosecond part; for example, secs 2 and nanos 500000000 give 2.5 s.
  return std::chrono::seconds(d.secs) + std::chrono::nanoseconds(d.nanos);
}

// What both loops share; owned by the poller task.
struct Poller {
  asio::thread_pool* blocking;
  db::Db db;
  fetch::Fetcher fetcher;
  url::Url ai_endpoint;
  std::shared_ptr<signals::Notify> wakeup;
  ShutdownToken token;
  Timing timing;
};

// Waits for the timer, a wake-up or the token; false when the token ended the wait.
asio::awaitable<bool> sleep_or_wake(const Poller& p, std::chrono::nanoseconds how_long) {
  // Both timer expiry and a wake-up give true; only Stopped gives false.
  co_return co_await signals::sleep_or_wake(how_long, *p.wakeup, p.token) != signals::Slept::Stopped;
}

// One cycle: the due feeds of `now` as one batch, with the AI client the settings allow.
asio::awaitable<void> cycle(const Poller& p, const EventSender& events, core::Instant now) {
  auto load = [&p, now] { return p.db.feeds_due(now); };
  auto due = co_await blocking::run_blocking(*p.blocking, std::move(load));
  if (!due) {
    std::string error = due.error().message();
    logging::warn(kTarget, "could not load due feeds", {{"error", error}});
    co_return;
  }
  // With nothing due, the AI settings are not read and no memory is trimmed; run then sleeps until
  // the next due time.
  if (due->empty()) co_return;

  std::optional<tuko::Tuko> ai;
  // Tasks are made before their co_await: g++ 12 mishandles class temporaries that live
  // across a suspension inside the expression.
  auto read_settings = tuko::Tuko::for_filters(*p.blocking, tuko::client(p.fetcher.transfers()), p.db, p.ai_endpoint);
  auto settings = co_await std::move(read_settings);
  if (settings) {
    ai = std::move(*settings);
  } else {
    std::string error = settings.error().message();
    logging::warn(kTarget, "could not read the AI settings", {{"error", error}});
  }
  auto batch = run_batch(*p.blocking, p.db, p.fetcher, std::move(ai), events, std::move(*due), now);
  co_await std::move(batch);
  // The batch's documents are freed; what the allocator keeps of them goes back.
  auto trim = [] { return server::give_back_free_memory(8 * 1024 * 1024); };
  co_await blocking::run_blocking(*p.blocking, std::move(trim));
}

asio::awaitable<void> run(const Poller& p, const EventSender& events, ActiveReceiver& active) {
  std::optional<LockFile> lock;  // once taken, held until the loop stops
  for (;;) {
    if (!co_await until_active(active, p.token)) co_return;
    // The lock is tried only until it is first held. On failure the loop waits lock_retry or a
    // wake-up, then goes back through until_active before trying again.
    if (!lock) {
      auto take = [path = p.db.path()] { return try_lock_polling(path); };
      lock = co_await blocking::run_blocking(*p.blocking, std::move(take));
      if (!lock) {
        if (!co_await sleep_or_wake(p, p.timing.lock_retry)) co_return;
        continue;
      }
    }
    // The cycle is dropped where it stands when the token wins, fetches in flight included.
    auto polled = cycle(p, events, core::Instant::now());
    auto stopped = p.token.wait();
    auto first = co_await (std::move(polled) || std::move(stopped));
    // The || operator cancels whichever side loses; index 0 means the cycle completed first.
    if (first.index() == 1) co_return;

    // The sleep comes clamped between MIN_SLEEP and MAX_SLEEP, so an overdue feed cannot make the
    // loop spin.
    auto sleep = co_await time_until_next_due(*p.blocking, p.db);
    if (!co_await sleep_or_wake(p, to_chrono(sleep))) co_return;
  }
}

asio::awaitable<void> watch_other_writers(const Poller& p, const EventSender& events, ActiveReceiver& active) {
  // data_version moves only when another connection commits, so our own writes go unseen.
  auto read = [db = p.db] { return db.data_version(); };
  std::optional<std::int64_t> baseline;
  auto first_read = read;
  // If this first read fails, baseline stays empty, and the first successful read in the loop sets
  // it without sending Resync.
  if (auto v = co_await blocking::run_blocking(*p.blocking, std::move(first_read))) baseline = *v;

  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    if (!co_await until_active(active, p.token)) co_return;
    auto job = read;
    auto v = co_await blocking::run_blocking(*p.blocking, std::move(job));
    if (v) {
      // Any difference from the last value sends a single Resync, however many outside commits
      // happened between checks.
      if (baseline && *v != *baseline) events.send(Resync{});
      baseline = *v;
    } else {
      std::string error = v.error().message();
      logging::warn(kTarget, "could not check for outside changes", {{"error", error}});
    }
    // The period starts after the read finishes, so checks are watch_period plus the read's
    // duration apart.
    timer.expires_after(p.timing.watch_period);
    auto elapsed = timer.async_wait(asio::use_awaitable);
    auto stopped = p.token.wait();
    auto first = co_await (std::move(elapsed) || std::move(stopped));
    if (first.index() == 1) co_return;
  }
}

// Both loops on one strand, so they take turns. The task owns the two strong senders; the
// channel closes when it drops them, before the join handle reports the end.
asio::awaitable<void> poller_task(Poller p, std::optional<EventSender> poll_events,
                                  std::optional<EventSender> watch_events, ActiveReceiver poll_active,
                                  ActiveReceiver watch_active) {
  auto poll = run(p, *poll_events, poll_active);
  auto watch = watch_other_writers(p, *watch_events, watch_active);
  // && waits for both loops; each loop returns when the token fires, and if one of them throws,
  // the other is cancelled.
  co_await (std::move(poll) && std::move(watch));
  poll_events.reset();
  watch_events.reset();
}

}  // namespace

// The self-assignment check keeps the descriptor open. Otherwise the old descriptor is closed,
// which releases its flock, and o is left at -1 so its destructor closes nothing.
LockFile& LockFile::operator=(LockFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

LockFile::~LockFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<LockFile> try_lock_polling(const std::string& db_path) {
  return try_lock(db_path + std::string(LOCK_SUFFIX));
}

std::optional<LockFile> try_lock(const std::string& path) {
  // The file is created when absent and is never removed; exclusion rests on the flock, not on
  // whether the file exists.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return std::nullopt;
  LockFile file(fd);
  // LOCK_NB makes this fail at once when another holder has the lock. Returning here destroys
  // file, which closes fd.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return std::nullopt;
  return file;
}

asio::awaitable<bool> until_active(ActiveReceiver& active, const ShutdownToken& token) {
  // Checked first, so a flag that is already on returns without waiting.
  if (active.get()) co_return true;
  auto set = active.wait_for([](bool on) { return on; });
  auto stopped = token.wait();
  auto first = co_await (std::move(set) || std::move(stopped));
  // True only when the flag turned on before the token fired.
  co_return first.index() == 0;
}

asio::awaitable<core::Duration> time_until_next_due(asio::thread_pool& blocking, const db::Db& db) {
  auto read = [&db] { return db.next_due_at(); };
  auto next = co_await blocking::run_blocking(blocking, std::move(read));
  if (!next) {
    std::string error = next.error().message();
    logging::warn(kTarget, "could not load the schedule", {{"error", error}});
    co_return MAX_SLEEP;
  }
  // No due time at all waits MAX_SLEEP, the same as a read failure.
  if (!*next) co_return MAX_SLEEP;
  auto left = core::since(**next, core::Instant::now());
  // When since yields nothing, or the remaining time is shorter than MIN_SLEEP, the wait is
  // MIN_SLEEP.
  if (!left || *left < MIN_SLEEP) co_return MIN_SLEEP;
  if (*left > MAX_SLEEP) co_return MAX_SLEEP;
  co_return *left;
}

Spawned spawn(asio::any_io_executor ex, asio::thread_pool& blocking, db::Db db, fetch::Fetcher fetcher,
              url::Url ai_endpoint, ShutdownToken token, Timing timing) {
  EventChannel channel(ex, EVENT_CAPACITY);
  auto wakeup = std::make_shared<signals::Notify>(ex);
  signals::Watch<bool> active(true);
  // The handle holds only a weak sender. Once poller_task drops its two strong senders, announce
  // drops events and subscribe returns closed receivers.
  PollerHandle handle(db, wakeup, channel.weak_sender(), active, ex, blocking);

  auto strand = asio::make_strand(ex);
  Poller p{&blocking, std::move(db), std::move(fetcher), std::move(ai_endpoint), std::move(wakeup),
           std::move(token), timing};
  auto task = poller_task(std::move(p), channel.sender(), channel.sender(), active.subscribe(strand),
                          active.subscribe(strand));
  // The callback logs the task's failure as an error.
  auto joined = joinable::spawn(strand, std::move(task), [](const std::string& error) {
    logging::error(kTarget, "poller task failed", {{"error", error}});
  });
  return Spawned{std::move(handle), std::move(joined)};
}

}  // namespace poller
