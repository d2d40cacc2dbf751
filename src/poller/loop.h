#pragma once
// The poller task of a running server: the poll loop, which polls only while this process
// holds the lock file beside the library, and the watcher, which announces `resync` when
// another process has written the library. Both work only while the active flag is set and
// stop at once when the shutdown token is cancelled.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/time.h"
#include "core/url.h"
#include "db/db.h"
#include "fetch.h"
#include "joinable.h"
#include "poller/handle.h"
#include "shutdown.h"
#include "signals.h"

namespace poller {

inline constexpr std::string_view LOCK_SUFFIX = ".poller.lock";
inline constexpr core::Duration MIN_SLEEP = core::Duration::seconds(1);
inline constexpr core::Duration MAX_SLEEP = core::Duration::seconds(60);  // also with no feeds

// How long the loops wait where no feed decides it. Tests shorten these; processes use the
// defaults.
struct Timing {
  std::chrono::milliseconds lock_retry = std::chrono::seconds(60);  // after the lock was held elsewhere
  std::chrono::milliseconds watch_period = std::chrono::seconds(1); // between data version readings
};

// The open lock file; the exclusive lock goes with it when it is closed.
class LockFile {
 public:
  explicit LockFile(int fd) : fd_(fd) {}
  LockFile(LockFile&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  LockFile& operator=(LockFile&& o) noexcept;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  ~LockFile();

 private:
  int fd_;
};

// Opens the file at `path` for writing (created 0666 before the umask when missing, never
// truncated) and takes its exclusive lock without waiting; none when either fails.
std::optional<LockFile> try_lock(const std::string& path);
// try_lock of `db_path` + LOCK_SUFFIX.
std::optional<LockFile> try_lock_polling(const std::string& db_path);

// True once the flag is set (at once when it is); false when the token is cancelled first.
boost::asio::awaitable<bool> until_active(signals::Watch<bool>::Receiver& active,
                                          const larkspindle::shutdown::ShutdownToken& token);

// The time until the earliest scheduled fetch, within MIN_SLEEP .. MAX_SLEEP; MAX_SLEEP
// without feeds or when the schedule cannot be read.
boost::asio::awaitable<core::Duration> time_until_next_due(boost::asio::thread_pool& blocking,
                                                           const db::Db& db);

// Ends once the poller task has ended (its lock released, its event channel closed), with the
// failure of a task that ended abnormally.
using JoinHandle = joinable::JoinHandle;

struct Spawned {
  PollerHandle handle;
  JoinHandle task;
};

// Creates the event channel, the wake-up signal and the active flag (set), and starts the
// poller task on `ex`. Store calls run on `blocking`, which must outlive the task. Cancelling
// the token drops a batch in progress, which ends its transfers and its AI questions at once.
// `ai_endpoint` is the AI service's agent address.
Spawned spawn(boost::asio::any_io_executor ex, boost::asio::thread_pool& blocking, db::Db db,
              fetch::Fetcher fetcher, url::Url ai_endpoint, larkspindle::shutdown::ShutdownToken token,
              Timing timing = {});

}  // namespace poller
