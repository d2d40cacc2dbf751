#include "db/db.h"

#include <condition_variable>
#include <deque>
#include <mutex>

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

class Db::Pool {
 public:
  Pool(Connection conn, std::chrono::milliseconds timeout)
      : conn_(std::move(conn)), timeout_(timeout) {}

  // Waiting callers are served strictly in the order in which they asked.
  bool acquire() {
    std::unique_lock lock(m_);
    if (!busy_ && queue_.empty()) {
      busy_ = true;
      return true;
    }
    auto started = std::chrono::steady_clock::now();
    Waiter me;
    queue_.push_back(&me);
    if (!me.cv.wait_for(lock, timeout_, [&] { return me.granted; })) {
      std::erase(queue_, &me);
      return false;
    }
    lock.unlock();
    auto waited = std::chrono::steady_clock::now() - started;
    if (waited > kSlowAcquire) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(waited).count();
      std::string elapsed =
          std::to_string(ms / 1000) + "." + std::to_string(1000 + ms % 1000).substr(1) + "s";
      logging::warn("larkspindle::db",
                    "acquired connection, but time to acquire exceeded slow threshold",
                    {{"elapsed", elapsed}, {"slow_threshold", "2s"}});
    }
    return true;
  }

  void release() {
    std::lock_guard lock(m_);
    if (queue_.empty()) {
      busy_ = false;
      return;
    }
    // Hand the connection over directly, so that no late arrival can overtake the queue.
    Waiter* next = queue_.front();
    queue_.pop_front();
    next->granted = true;
    next->cv.notify_one();
  }

  Connection& conn() { return conn_; }

 private:
  static constexpr auto kSlowAcquire = std::chrono::seconds(2);

  struct Waiter {
    std::condition_variable cv;
    bool granted = false;
  };

  Connection conn_;
  std::chrono::milliseconds timeout_;
  std::mutex m_;
  bool busy_ = false;
  std::deque<Waiter*> queue_;
};

Db::Lease::~Lease() {
  if (pool_ != nullptr) pool_->release();
}

Connection& Db::Lease::conn() const { return pool_->conn(); }

core::Result<Db::Lease, SqlError> Db::acquire() const {
  if (!pool_->acquire()) return core::unexpected(SqlError::pool_timed_out());
  return Lease(pool_.get());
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
            std::make_shared<const std::string>(path));
}

const std::string& Db::path() const { return *path_; }

core::Result<std::int64_t, DbError> Db::data_version() const {
  return with_conn([](Connection& c) -> core::Result<std::int64_t, DbError> {
    auto st = c.prepare("PRAGMA data_version");
    if (!st) return core::unexpected(std::move(st).error());
    if (auto r = st->expect_row(); !r) return core::unexpected(std::move(r).error());
    return st->column_int64(0);
  });
}

}  // namespace db
