#include "db/db.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "db/migrations.h"
#include "log.h"

namespace db {

namespace {
// How long a statement waits for another program's lock on the library.
constexpr std::chrono::milliseconds kBusyTimeout{5000};
}  // namespace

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
      run_here(lock, fn, ctx);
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

  // fn on this thread when nobody holds or waits for the connection.
  bool run_if_free(void (*fn)(void*, Connection&), void* ctx) {
    std::unique_lock lock(m_);
    if (owner_ != Owner::none) return false;
    run_here(lock, fn, ctx);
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

  // With m_ held and the connection free: fn runs on the calling thread, and the calls queued
  // meanwhile go to the connection's thread.
  void run_here(std::unique_lock<std::mutex>& lock, void (*fn)(void*, Connection&), void* ctx) {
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
  }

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

bool Db::run_on_free_conn(void (*job)(void*, Connection&), void* ctx) const {
  struct Job {
    void (*job)(void*, Connection&);
    void* ctx;
  } call{job, ctx};
  return pool_->run_if_free(
      [](void* c, Connection& conn) {
        auto* held = static_cast<Job*>(c);
        // Whoever runs here must not wait out another program's lock; set back before the
        // connection goes to the calls queued meanwhile.
        conn.set_busy_timeout(std::chrono::milliseconds(0));
        struct Restore {
          Connection& conn;
          ~Restore() { conn.set_busy_timeout(kBusyTimeout); }
        } restore{conn};
        held->job(held->ctx, conn);
      },
      &call);
}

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
  conn.set_busy_timeout(kBusyTimeout);
  return conn.exec("PRAGMA foreign_keys = ON;");
}

// SQLite's answers that mean the library can't be written or is locked, as errors that say so
// and name the library.
std::optional<SqlError> naming(const SqlError& e, const std::string& path) {
  if (e.kind() == SqlError::Kind::Database && e.is_busy()) return SqlError::busy(path, e.code());
  if (e.is_read_only()) return SqlError::cannot_write(path, "permission denied");
  return std::nullopt;
}

DbError named(DbError e, const std::string& path) {
  if (const SqlError* sql = e.sql())
    if (auto n = naming(*sql, path)) return DbError(std::move(*n));
  if (const MigrateError* m = e.migrate(); m != nullptr && m->cause())
    if (auto n = naming(*m->cause(), path)) return DbError(std::move(*n));
  return e;
}

// Why this process can't write the library, when it plainly can't: the file, or the folder that
// holds it and its write-ahead log, is write-protected. SQLite would open such a file read-only
// and fail at the first write.
std::optional<std::string> why_not_writable(const std::string& path) {
  namespace fs = std::filesystem;
  const fs::path file(path);
  const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
  auto refused = [](const fs::path& p) -> std::optional<std::string> {
    if (::faccessat(AT_FDCWD, p.c_str(), W_OK, AT_EACCESS) == 0) return std::nullopt;
    if (errno == EACCES || errno == EPERM) return "permission denied";
    if (errno == EROFS) return "read-only file system";
    return std::nullopt;  // missing: SQLite says why it can't open or create the file
  };
  std::error_code ec;
  if (fs::exists(file, ec))
    if (auto why = refused(file)) return why;
  return refused(folder);
}

core::Result<void, DbError> valid_path(const std::string& path) {
  if (path.find('\0') != std::string::npos || !valid_utf8(path))
    return core::unexpected(DbError(SqlError::other("the library path is not valid text")));
  return {};
}

}  // namespace

core::Result<Db, DbError> Db::open(const std::string& path) { return open(path, Options{}); }

core::Result<Db, DbError> Db::open(const std::string& path, Options options) {
  if (auto r = valid_path(path); !r) return core::unexpected(std::move(r).error());
  if (auto why = why_not_writable(path)) return core::unexpected(DbError(SqlError::cannot_write(path, *why)));

  auto conn = Connection::open(path);
  if (!conn) return core::unexpected(named(DbError(std::move(conn).error()), path));
  if (conn->read_only()) return core::unexpected(DbError(SqlError::cannot_write(path, "permission denied")));
  if (auto r = configure(*conn); !r) return core::unexpected(named(DbError(std::move(r).error()), path));
  return finish_open(std::move(*conn), path, options);
}

core::Result<Db, DbError> Db::open_to_read(const std::string& path) {
  if (auto r = valid_path(path); !r) return core::unexpected(std::move(r).error());
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    // Nothing to read, and it can't be created: the reason is the one for writing.
    if (auto why = why_not_writable(path)) return core::unexpected(DbError(SqlError::cannot_write(path, *why)));
  }
  auto conn = Connection::open_read_only(path, false);
  if (!conn) return core::unexpected(named(DbError(std::move(conn).error()), path));
  // Reading a library in write-ahead-log mode needs a shared-memory file beside it. When it
  // can't be made there and no log is left to read, nobody is writing the file: it is read
  // as it stands.
  if (auto probe = conn->exec("SELECT count(*) FROM sqlite_schema"); !probe) {
    std::error_code size_ec;
    const auto log = std::filesystem::file_size(path + "-wal", size_ec);
    if (!size_ec && log > 0) return core::unexpected(named(DbError(std::move(probe).error()), path));
    conn = Connection::open_read_only(path, true);
    if (!conn) return core::unexpected(named(DbError(std::move(conn).error()), path));
  }
  conn->set_busy_timeout(kBusyTimeout);
  if (auto r = conn->exec("PRAGMA foreign_keys = ON;"); !r)
    return core::unexpected(named(DbError(std::move(r).error()), path));
  return finish_open(std::move(*conn), path, Options{});
}

core::Result<Db, DbError> Db::finish_open(Connection conn, const std::string& path, Options options) {
  // A schema behind this build needs writing; on a library opened to read that fails as
  // can't be written.
  if (auto r = migrations::run(conn, migrations::builtin()); !r)
    return core::unexpected(named(DbError(std::move(r).error()), path));
  auto sidebar = make_sidebar_cache(conn);
  if (!sidebar) return core::unexpected(std::move(sidebar).error());
  return Db(std::make_shared<Pool>(std::move(conn), options.acquire_timeout),
            std::make_shared<const std::string>(path), std::move(*sidebar), options.step_time);
}

std::optional<DbError> Db::name_library(const DbError& e) const {
  if (const SqlError* sql = e.sql())
    if (auto n = naming(*sql, *path_)) return DbError(std::move(*n));
  return std::nullopt;
}

const std::string& Db::path() const { return *path_; }

core::Result<Generation, DbError> generation(Connection& conn) {
  auto st = conn.prepare_kept("PRAGMA data_version");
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
