#include "db/db.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "db/migrations.h"
#include "log.h"

namespace db {

// --- times ---

std::int64_t ts(core::Instant t) {
  // Instant keeps whole seconds apart from the fraction, and the fraction is never negative,
  // so dropping it goes to the earlier second before 1970 as well.
  return t.secs;
}

core::Instant from_ts(std::int64_t secs) {
  static constexpr std::int64_t kMin = -262143;
  static constexpr std::int64_t kMax = 262142;
  const std::int64_t lo = core::days_from_civil(kMin, 1, 1) * 86400;
  const std::int64_t hi = core::days_from_civil(kMax + 1, 1, 1) * 86400 - 1;
  if (secs < lo || secs > hi) return core::Instant{};
  return core::Instant{secs, 0};
}

// --- the one-connection pool ---

// A call that finds the connection free and nobody waiting runs at once on its own thread.
// Calls that have to wait are queued and run one after another, strictly in the order in which
// they asked, by the connection's own thread: handing the connection from one waiting thread
// to the next would leave it idle while each one wakes up, whereas that thread goes straight on
// with the next call.
class Db::Pool {
 public:
  Pool(Connection conn, std::chrono::milliseconds timeout)
      : conn_(std::move(conn)), timeout_(timeout), thread_([this] { serve(); }) {}

  ~Pool() {
    {
      std::lock_guard lock(m_);
      stopping_ = true;
    }
    work_.notify_one();
    thread_.join();
  }

  bool run(void (*fn)(void*, Connection&), void* ctx) {
    std::unique_lock lock(m_);
    if (owner_ == Owner::none) {
      owner_ = Owner::caller;
      lock.unlock();
      std::exception_ptr error;
      try {
        fn(ctx, conn_);
      } catch (...) {
        error = std::current_exception();
      }
      lock.lock();
      hand_over();
      lock.unlock();
      if (error) std::rethrow_exception(error);
      return true;
    }
    Call call{fn, ctx};
    queue_.push_back(&call);
    if (!call.done.wait_for(lock, timeout_, [&] { return call.state != Call::State::waiting; })) {
      std::erase(queue_, &call);
      return false;
    }
    // Started in time: it runs to its end, however long that takes.
    call.done.wait(lock, [&] { return call.state == Call::State::finished; });
    lock.unlock();
    if (call.error) std::rethrow_exception(call.error);
    return true;
  }

 private:
  static constexpr auto kSlowAcquire = std::chrono::seconds(2);

  // Who runs calls on the connection now. While anyone does, new calls queue.
  enum class Owner { none, caller, worker };

  struct Call {
    enum class State { waiting, running, finished };
    void (*fn)(void*, Connection&);
    void* ctx;
    std::chrono::steady_clock::time_point asked = std::chrono::steady_clock::now();
    State state = State::waiting;
    std::condition_variable done;
    std::exception_ptr error;
  };

  // With m_ held, when a call has ended: the queued calls go to the connection's thread.
  void hand_over() {
    if (queue_.empty()) {
      owner_ = Owner::none;
    } else {
      owner_ = Owner::worker;
      work_.notify_one();
    }
  }

  void serve() {
    std::unique_lock lock(m_);
    for (;;) {
      work_.wait(lock, [&] { return stopping_ || owner_ == Owner::worker; });
      if (stopping_) return;  // the last handle is gone, so nobody is waiting
      while (!queue_.empty()) {
        Call* call = queue_.front();
        queue_.pop_front();
        call->state = Call::State::running;
        lock.unlock();
        warn_if_slow(std::chrono::steady_clock::now() - call->asked);
        try {
          call->fn(call->ctx, conn_);
        } catch (...) {
          call->error = std::current_exception();
        }
        lock.lock();
        call->state = Call::State::finished;
        // Under the lock: the caller's frame, which holds `done`, goes once it sees the state.
        call->done.notify_one();
      }
      hand_over();
    }
  }

  static void warn_if_slow(std::chrono::steady_clock::duration waited) {
    if (waited <= kSlowAcquire) return;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(waited).count();
    std::string elapsed =
        std::to_string(ms / 1000) + "." + std::to_string(1000 + ms % 1000).substr(1) + "s";
    logging::warn("larkspindle::db", "acquired connection, but time to acquire exceeded slow threshold",
                  {{"elapsed", elapsed}, {"slow_threshold", "2s"}});
  }

  Connection conn_;
  std::chrono::milliseconds timeout_;
  std::mutex m_;
  std::condition_variable work_;
  std::deque<Call*> queue_;
  Owner owner_ = Owner::none;
  bool stopping_ = false;
  std::thread thread_;  // last: it uses the members above
};

bool Db::run_on_conn(void (*job)(void*, Connection&), void* ctx) const { return pool_->run(job, ctx); }

// --- opening ---

namespace {

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    char32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    static constexpr char32_t kMinFor[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMinFor[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

core::Result<void, SqlError> configure(Connection& conn) {
  // journal_mode answers with a row, so it goes through a statement.
  auto wal = conn.prepare("PRAGMA journal_mode = WAL");
  if (!wal) return core::unexpected(std::move(wal).error());
  if (auto r = wal->execute(); !r) return core::unexpected(std::move(r).error());
  return conn.exec("PRAGMA foreign_keys = ON; PRAGMA busy_timeout = 5000;");
}

}  // namespace

core::Result<Db, DbError> Db::open(const std::string& path) { return open(path, Options{}); }

core::Result<Db, DbError> Db::open(const std::string& path, Options options) {
  if (path.find('\0') != std::string::npos || !valid_utf8(path))
    return core::unexpected(DbError(SqlError::other("the library path is not valid text")));

  auto conn = Connection::open(path);
  if (!conn) return core::unexpected(DbError(std::move(conn).error()));
  if (auto r = configure(*conn); !r) return core::unexpected(DbError(std::move(r).error()));
  if (auto r = migrations::run(*conn, migrations::builtin()); !r)
    return core::unexpected(DbError(std::move(r).error()));

  return Db(std::make_shared<Pool>(std::move(*conn), options.acquire_timeout),
            std::make_shared<const std::string>(path), make_sidebar_cache());
}

const std::string& Db::path() const { return *path_; }

core::Result<Generation, DbError> generation(Connection& conn) {
  auto st = conn.prepare("PRAGMA data_version");
  if (!st) return core::unexpected(std::move(st).error());
  if (auto r = st->expect_row(); !r) return core::unexpected(std::move(r).error());
  return Generation{st->column_int64(0), conn.total_changes()};
}

core::Result<std::int64_t, DbError> Db::data_version() const {
  return with_conn([](Connection& c) -> core::Result<std::int64_t, DbError> {
    auto g = generation(c);
    if (!g) return core::unexpected(std::move(g).error());
    return g->data_version;
  });
}

}  // namespace db
