#pragma once
// The sync task of a running server: one per server, syncing only while its process holds the
// lock file beside the library. It ticks at once, then every 5 seconds or when woken, and
// makes a pass when sync is on and one is due: none made yet, changes waiting, woken, pages
// left by the last pass, or a minute since the last pass began. A pass that received changes
// wakes the poller and announces `resync`; a failed one is logged and followed by a minute's
// wait. Shutdown ends the task at once, a pass in progress included.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

#include "db/db.h"
#include "poller/handle.h"
#include "poller/loop.h"
#include "shutdown.h"
#include "signals.h"
#include "sync/client.h"

namespace larkspindle::sync {

inline constexpr std::string_view LOCK_SUFFIX = ".sync.lock";

struct Timing {
  std::chrono::milliseconds tick = std::chrono::seconds(5);
  std::chrono::milliseconds pass_every = std::chrono::seconds(60);
  std::chrono::milliseconds error_wait = std::chrono::seconds(60);

  // The shipped intervals, unless LARKSPINDLE_SYNC_TEST_INTERVALS gives three milliseconds
  // "tick,pass,error" (end-to-end tests of whole processes shorten them; nothing else should).
  static Timing from_env();
};

// The open lock file of `db_path` + LOCK_SUFFIX with its exclusive lock; none when the file
// cannot be opened or another process holds the lock.
std::optional<poller::LockFile> try_lock_syncing(const std::string& db_path);

struct Spawned {
  std::shared_ptr<signals::Notify> wake;  // notify-one: wake-ups before a wait count as one
  poller::JoinHandle task;
};

// Starts the task on `ex`; store calls run on `blocking`, requests on `client`. It ends only
// when `token` is cancelled; a pass in progress is abandoned (its request aborted).
Spawned spawn(boost::asio::any_io_executor ex, boost::asio::thread_pool& blocking, db::Db db,
              poller::PollerHandle poller, Client client, larkspindle::shutdown::ShutdownToken token,
              Timing timing = {});

}  // namespace larkspindle::sync
