#pragma once
// The library handle. One SQLite connection per process, shared by every copy of the handle
// and handed out first come, first served; a caller gives up after the acquire time-out
// (30 seconds). Methods are synchronous and thread-safe: async callers run them on a blocking
// thread pool, never on an event-loop thread.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/result.h"
#include "core/time.h"
#include "db/error.h"
#include "db/settings.h"
#include "db/sqlite.h"
#include "model.h"

namespace db {

using model::FeedId;
using model::FolderId;
using model::ItemId;

// Unix seconds of a time, the fraction dropped towards the earlier second.
std::int64_t ts(core::Instant t);
// The time of stored Unix seconds; a date outside the years -262143..262142 gives the epoch.
core::Instant from_ts(std::int64_t secs);

class Db {
 public:
  struct Options {
    std::chrono::milliseconds acquire_timeout{std::chrono::seconds(30)};
  };

  // Opens (creating when missing) the library file and brings its schema up to date. The
  // file's folder must exist.
  static core::Result<Db, DbError> open(const std::string& path);
  static core::Result<Db, DbError> open(const std::string& path, Options options);

  // The path exactly as given to open(); the key and lock files are named from it.
  const std::string& path() const;

  // Runs f(Connection&) holding the one connection. F returns core::Result<T, DbError>.
  template <class F>
  auto with_conn(F&& f) const -> std::invoke_result_t<F, Connection&>;
  // Runs f(Connection&) inside BEGIN IMMEDIATE ... COMMIT; a failed result (or a failed
  // commit) rolls everything back. F returns core::Result<T, DbError>.
  template <class F>
  auto transaction(F&& f) const -> std::invoke_result_t<F, Connection&>;

  // SQLite's data_version: it moves when another process commits to the file.
  core::Result<std::int64_t, DbError> data_version() const;

  // db/settings
  core::Result<Settings, DbError> settings() const;
  // The opened key while AI is on and the key is not refused; absent otherwise.
  core::Result<std::optional<std::string>, DbError> ai_api_key() const;
  // The opened key whatever the switch and the refused flag say; absent when none is saved.
  core::Result<std::optional<std::string>, DbError> saved_api_key() const;
  core::Result<void, DbError> set_api_key(std::string_view key) const;
  core::Result<void, DbError> clear_api_key() const;
  // NotFound when turning on without a saved key.
  core::Result<void, DbError> set_ai_enabled(bool on) const;
  // Marks the saved key refused, but only while it is still `refused_key`, the key the AI
  // service turned down (a key saved meanwhile stays unmarked).
  core::Result<void, DbError> refuse_api_key(std::string_view refused_key) const;

  // db/folders
  core::Result<std::string, DbError> free_folder_slug(std::string_view name,
                                                      std::optional<FolderId> own) const;

  // db/sidebar

  // db/feeds

  // db/items

  // db/polling

  // db/filters

  // db/sync
  core::Result<bool, DbError> sync_enabled() const;

 private:
  class Pool;
  // Holds the connection for one caller; gives it back on destruction.
  class Lease {
   public:
    Lease(Lease&& o) noexcept : pool_(std::exchange(o.pool_, nullptr)) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    Connection& conn() const;

   private:
    friend class Db;
    explicit Lease(Pool* p) : pool_(p) {}
    Pool* pool_;
  };

  Db(std::shared_ptr<Pool> pool, std::shared_ptr<const std::string> path)
      : pool_(std::move(pool)), path_(std::move(path)) {}
  core::Result<Lease, SqlError> acquire() const;

  std::shared_ptr<Pool> pool_;
  std::shared_ptr<const std::string> path_;
};

template <class F>
auto Db::with_conn(F&& f) const -> std::invoke_result_t<F, Connection&> {
  auto lease = acquire();
  if (!lease) return core::unexpected(DbError(std::move(lease).error()));
  return std::forward<F>(f)(lease->conn());
}

template <class F>
auto Db::transaction(F&& f) const -> std::invoke_result_t<F, Connection&> {
  auto lease = acquire();
  if (!lease) return core::unexpected(DbError(std::move(lease).error()));
  auto tx = Transaction::begin(lease->conn());
  if (!tx) return core::unexpected(DbError(std::move(tx).error()));
  auto result = std::forward<F>(f)(tx->conn());
  if (!result) return result;  // tx rolls back as it goes
  if (auto c = tx->commit(); !c) return core::unexpected(DbError(std::move(c).error()));
  return result;
}

}  // namespace db
