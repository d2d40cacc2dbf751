#pragma once
// The library handle. One SQLite connection per process, shared by every copy of the handle;
// calls on it queue first come, first served and run one after another on the connection's
// own thread, while the caller waits; a caller gives up after the acquire time-out (30 seconds)
// when its call has not started by then. Methods are synchronous and thread-safe: async callers
// run them on a blocking thread pool, never on an event-loop thread.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/result.h"
#include "core/time.h"
#include "db/error.h"
#include "db/settings.h"
#include "db/sqlite.h"
#include "db/steps.h"
#include "filter.h"
#include "model.h"

namespace db {

struct SyncAccount;
namespace sync {
struct LocalChange;
struct RemoteChange;
struct Refused;
struct SyncOutcome;
struct Applied;
struct Sent;
}

using model::FeedId;
using model::FolderId;
using model::ItemId;

// Unix seconds of a time, the fraction dropped towards the earlier second.
std::int64_t ts(core::Instant t);
// The time of stored Unix seconds; a date outside the years -262143..262142 gives the epoch.
core::Instant from_ts(std::int64_t secs);

// Whether the library may have changed between two readings on one connection: SQLite's
// data_version moves with every other connection's commits, the connection's count of changed
// rows with its own writes.
struct Generation {
  std::int64_t data_version = 0;
  std::int64_t own_changes = 0;
  friend bool operator==(const Generation&, const Generation&) = default;
};
core::Result<Generation, DbError> generation(Connection& conn);

class Db {
 public:
  struct Options {
    std::chrono::milliseconds acquire_timeout{std::chrono::seconds(30)};
    // How long one step of a bulk change holds the connection, about.
    std::chrono::milliseconds step_time{50};
  };

  // Opens (creating when missing) the library file and brings its schema up to date. The
  // file's folder must exist. A library that this process can't write (the file or its
  // folder write-protected) is refused as such, naming the path, before SQLite would fall
  // back to reading it.
  static core::Result<Db, DbError> open(const std::string& path);
  static core::Result<Db, DbError> open(const std::string& path, Options options);
  // Opens an existing library only to read it, when it can't be written: nothing is created or
  // migrated, and a schema that would need a migration is refused as can't be written.
  static core::Result<Db, DbError> open_to_read(const std::string& path);

  // The path exactly as given to open(); the key and lock files are named from it.
  const std::string& path() const;

  // Runs f(Connection&) holding the one connection. F returns core::Result<T, DbError>.
  template <class F>
  auto with_conn(F&& f) const -> std::invoke_result_t<F, Connection&>;
  // Runs f(Connection&) on this thread at once when the connection is free, SQLite waiting for
  // no other program's lock: for a read so small that the trip to another thread costs more
  // than the read. Nothing when the connection is held or queued for, or the library is
  // locked; the caller then takes the usual way.
  template <class F>
  auto with_free_conn(F&& f) const -> std::optional<std::invoke_result_t<F, Connection&>>;
  // Runs f(Connection&) inside BEGIN IMMEDIATE ... COMMIT; a failed result (or a failed
  // commit) rolls everything back. F returns core::Result<T, DbError>.
  template <class F>
  auto transaction(F&& f) const -> std::invoke_result_t<F, Connection&>;
  // A bulk change as a run of transactions, each taking the connection for about the step
  // time, so that the calls queued meanwhile are served between them. step(Connection&,
  // std::int64_t limit) changes at most about `limit` rows and returns core::Result<Step,
  // DbError>; the run ends at the first step that is done or fails. Gives the rows changed in
  // all. What committed steps did stays when a later one fails or the process ends.
  template <class F>
  core::Result<std::uint64_t, DbError> in_steps(F&& step) const;

  // SQLite's data_version: it moves when another process commits to the file.
  core::Result<std::int64_t, DbError> data_version() const;

  // db/settings
  core::Result<Settings, DbError> settings() const;
  // The same read through with_free_conn.
  std::optional<core::Result<Settings, DbError>> settings_at_once() const;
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
  // In folder order: position, then id.
  core::Result<std::vector<model::Folder>, DbError> folders() const;
  // The folder whose slug is exactly `slug`; NotFound when none.
  core::Result<FolderId, DbError> folder_id(std::string_view slug) const;
  // The folder of exactly this name, created (last in order) when there is none.
  core::Result<model::Folder, DbError> ensure_folder(std::string_view name) const;
  // Goes last in folder order; a name taken already (byte for byte) is AlreadyExists.
  core::Result<model::Folder, DbError> create_folder(std::string_view name) const;
  // Gives the folder's new slug, kept when the new name gives the same one.
  core::Result<std::string, DbError> rename_folder(FolderId id, std::string_view name) const;
  // The folder's feeds stay subscribed, outside any folder, with the positions they had.
  core::Result<void, DbError> delete_folder(FolderId id) const;
  // Puts the folder at `index` (past the end: last) and renumbers every folder 0, 1, 2, ...
  core::Result<void, DbError> move_folder(FolderId id, std::uint64_t index) const;

  // db/sidebar
  // Folders with their feeds, the feeds outside any folder, unread and starred counts. A feed
  // whose folder id names no folder is left out. Kept until the library changes (a write of any
  // connection, this one included); while a transaction of this process holds the write lock,
  // the kept answer is given without waiting for the connection, as nobody can commit meanwhile.
  core::Result<model::Sidebar, DbError> sidebar() const;
  // The same, shared rather than copied: the kept answer itself, or a new one kept from now.
  core::Result<std::shared_ptr<const model::Sidebar>, DbError> kept_sidebar() const;

  // db/feeds
  // feeds::insert_feed on the pooled connection, without a transaction.
  core::Result<model::Feed, DbError> insert_feed(const model::NewFeed& feed,
                                                 core::Instant next_fetch_at) const;
  // feeds::apply_fetch in one transaction: the fetch is stored whole or not at all.
  core::Result<std::uint64_t, DbError> record_fetch(FeedId feed, const model::FetchRecord& record,
                                                    core::Instant now,
                                                    core::Instant next_fetch_at) const;
  // A new feed with its first fetch, in one transaction. Gives the feed as inserted (empty
  // validators, next_fetch_at = now, the NewFeed's title) and the number of articles stored.
  core::Result<std::pair<model::Feed, std::uint64_t>, DbError> subscribe(
      const model::NewFeed& feed, const model::Validators& validators, const core::ParsedFeed& doc,
      core::Instant now, core::Instant next_fetch_at) const;
  // The feed whose slug is exactly `slug`; NotFound when none.
  core::Result<FeedId, DbError> feed_id(std::string_view slug) const;
  // At most `limit` feeds whose last fetch did not fail, the one scheduled latest first.
  core::Result<std::vector<model::Feed>, DbError> healthy_feeds(std::uint32_t limit) const;
  // Every feed due at `now`, by next_fetch_at, then id.
  core::Result<std::vector<model::Feed>, DbError> feeds_due(core::Instant now) const;
  // Deletes the feed and its articles, the articles in steps; NotFound when no feed was deleted.
  core::Result<void, DbError> unsubscribe(FeedId feed) const;
  // Stores the reader's title (none clears it) and gives the feed's slug made from it, or from
  // the feed's own title when none.
  core::Result<std::string, DbError> set_custom_title(
      FeedId feed, std::optional<std::string_view> custom_title) const;
  // Puts the feed at `index` among the feeds of `folder` (none: outside any folder) and
  // renumbers that list 0, 1, 2, ...; the list it left keeps its gap.
  core::Result<void, DbError> move_feed(FeedId feed, std::optional<FolderId> folder,
                                        std::uint64_t index) const;

  // db/items
  // One page of visible articles, newest first (equal times: larger id first), strictly after
  // `after` when given. `next` is set when another page follows.
  core::Result<model::ItemPage, DbError> list_items(const model::ItemScope& scope,
                                                    bool unread_only,
                                                    std::optional<model::ItemPosition> after,
                                                    std::uint32_t page_size) const;
  // The article with that slug in the feed with that slug, hidden ones included.
  core::Result<ItemId, DbError> item_id(std::string_view feed_slug,
                                        std::string_view item_slug) const;
  core::Result<model::Item, DbError> get_item(ItemId id) const;
  // Marks read the scope's unread visible articles stored at or before `seen_until`, in steps,
  // all with the same read time; gives how many it marked.
  core::Result<std::uint64_t, DbError> mark_read(const model::ItemScope& scope,
                                                 core::Instant seen_until) const;
  // Setting a mark again keeps its first time; clearing writes none. NotFound for no article.
  core::Result<void, DbError> set_read(ItemId id, bool read) const;
  core::Result<void, DbError> set_starred(ItemId id, bool starred) const;
  // The marks that are given, in one transaction: both or neither. Nothing given changes nothing.
  core::Result<void, DbError> set_marks(ItemId id, std::optional<bool> read,
                                        std::optional<bool> starred) const;

  // db/polling
  // The publication times of the feed's `limit` newest articles, newest first.
  core::Result<std::vector<core::Instant>, DbError> recent_publish_times(
      FeedId feed, std::uint32_t limit) const;
  // The earliest scheduled fetch; none without feeds.
  core::Result<std::optional<core::Instant>, DbError> next_due_at() const;
  // Every guid the feed holds, hidden articles included.
  core::Result<std::unordered_set<std::string>, DbError> known_guids(FeedId feed) const;
  // After a permanent redirect. AlreadyExists when another feed has that address.
  core::Result<void, DbError> set_feed_url(FeedId feed, const url::Url& address) const;
  // Makes the scope's feeds due at `now`; gives how many changed (an unknown id: 0).
  core::Result<std::uint64_t, DbError> refresh(const model::RefreshScope& scope,
                                               core::Instant now) const;

  // db/filters
  // The feed's filter texts as stored.
  core::Result<filter::Filters, DbError> filters(FeedId feed) const;
  core::Result<void, DbError> set_filters(FeedId feed, const filter::Filters& f) const;
  // The feed's own title and its unstarred articles, hidden ones included.
  core::Result<std::pair<std::string, std::vector<model::SavedArticle>>, DbError>
  judgeable_articles(FeedId feed) const;
  // One transaction: hides the articles of `hide` (never a starred one; a hidden one keeps its
  // first time), then shows those of `show`. Gives (hidden, shown), counting only changes.
  core::Result<std::pair<std::uint64_t, std::uint64_t>, DbError> set_hidden(
      FeedId feed, std::span<const std::string> hide, std::span<const std::string> show) const;
  // Shows every hidden article of the feed; gives how many.
  core::Result<std::uint64_t, DbError> show_all(FeedId feed) const;

  // db/sync (records in db/sync.h)
  core::Result<bool, DbError> sync_enabled() const;
  // The account while sync is on and its base URL, e-mail, device id and token are all
  // stored; the token is opened with the key vault (none stored: the key file is not read).
  core::Result<std::optional<SyncAccount>, DbError> sync_account() const;
  // The oldest `limit` recorded changes, in the order recorded.
  core::Result<std::vector<sync::LocalChange>, DbError> pending_changes(std::uint32_t limit) const;
  // The stored clock stamp; none before the first pass.
  core::Result<std::optional<std::string>, DbError> sync_clock() const;
  // Stores the stamp only while the account with `device` is still the signed-in one.
  core::Result<void, DbError> set_sync_clock(std::string_view stamp, std::string_view device) const;
  // The service's sequence number this device has pulled up to.
  core::Result<std::int64_t, DbError> pulled_seq() const;
  // Deletes the pushed changes, every one up to and including id `last`, and keeps the stamps
  // they were sent with as those of their fields' values (one transaction).
  core::Result<void, DbError> delete_pushed(std::int64_t last, const std::vector<sync::Sent>& sent) const;
  // Seals the token, then in one transaction stores the account with a fresh device id and no
  // clock and turns sync on. Signing in again to the account whose session ended (same base URL
  // and e-mail, sync still on) keeps its unsent changes and pull position, so they are sent
  // first; any other account starts afresh: pull position 0, the log replaced by a snapshot.
  core::Result<void, DbError> sign_in_sync(std::string_view api_url, std::string_view email,
                                           std::string_view token) const;
  // One transaction: sync on and, only when it was off, a snapshot of every synced value
  // recorded as changes.
  core::Result<void, DbError> enable_sync() const;
  // One transaction: sync off, pull position 0, every unsent change deleted.
  core::Result<void, DbError> disable_sync() const;
  // Forgets the account, the clock and the last pass's outcome (committed on its own), then
  // disable_sync(). Remote changes parked for later stay.
  core::Result<void, DbError> sign_out_sync() const;
  // The service no longer takes the session of the account with `device`: its token is
  // forgotten, so no pass runs, while sync stays on and keeps recording; the unsent changes
  // and the pull position wait for a sign-in to the same account. `failure` is stored as the
  // last pass's outcome. Nothing when another account has signed in since.
  core::Result<void, DbError> end_sync_session(std::string_view device, std::string_view failure) const;
  // Whether the account with `device` is still the signed-in one (sync on, session held).
  core::Result<bool, DbError> sync_session_is(std::string_view device) const;
  // How the last pass ended; nothing when the account with `device` is no longer signed in.
  core::Result<void, DbError> record_sync_success(std::string_view device) const;
  core::Result<void, DbError> record_sync_failure(std::string_view device, std::string_view failure) const;
  core::Result<sync::SyncOutcome, DbError> sync_outcome() const;
  // Applies one pulled batch in steps (in_steps) with recording silent, the newer stamp of a
  // field winning, and raises the pull position to `reached` in the last step. Each change
  // applies whole within one step; a feed's deletion takes its articles in steps before it. A
  // change whose value the library refuses is left out and given back; any other failure rolls
  // its step back and leaves the position, so the batch is pulled and applied again. Parked
  // changes past their bounds go at the end. `now` is the first fetch time of a feed that a
  // change subscribes.
  // With `session` given, nothing is applied and the position stays unless the account with
  // that device is still the signed-in one (a pass must not apply its late page to the library
  // after a sign-out).
  core::Result<sync::Applied, DbError> apply_remote_changes(
      const std::vector<sync::RemoteChange>& changes, std::int64_t reached, core::Instant now,
      std::string_view session = {}) const;

 private:
  class Pool;
  class SidebarCache;

  Db(std::shared_ptr<Pool> pool, std::shared_ptr<const std::string> path,
     std::shared_ptr<SidebarCache> sidebar, std::chrono::milliseconds step_time)
      : pool_(std::move(pool)), path_(std::move(path)), sidebar_(std::move(sidebar)),
        step_time_(step_time) {}
  static core::Result<Db, DbError> finish_open(Connection conn, const std::string& path,
                                               Options options);
  // Sets up the connection's tracking of unread counts.
  static core::Result<std::shared_ptr<SidebarCache>, DbError> make_sidebar_cache(Connection& conn);
  // The body of transaction(), on the connection already held.
  template <class F>
  auto in_transaction(Connection& conn, F&& f) const -> std::invoke_result_t<F, Connection&>;
  // Around every transaction: once it holds the write lock, and before it commits or when it
  // is abandoned (again is harmless).
  core::Result<void, DbError> write_began(Connection& conn) const;
  void write_ended() const;
  // Runs job(ctx, connection) on the connection's own thread once the calls queued before it
  // are done, and waits for it; false when it did not start within the acquire time-out.
  // An exception thrown by the job is rethrown here.
  bool run_on_conn(void (*job)(void*, Connection&), void* ctx) const;
  // job(ctx, connection) on this thread when the connection is free; false otherwise.
  bool run_on_free_conn(void (*job)(void*, Connection&), void* ctx) const;
  // f(connection) through `run`; nothing when it did not run. Failures name the library.
  template <class F>
  auto call_on_conn(F&& f, bool (Db::*run)(void (*)(void*, Connection&), void*) const) const
      -> std::optional<std::invoke_result_t<F, Connection&>>;
  // SQLite's busy and read-only answers as errors that name the library; none for the others.
  std::optional<DbError> name_library(const DbError& e) const;

  std::shared_ptr<Pool> pool_;
  std::shared_ptr<const std::string> path_;
  std::shared_ptr<SidebarCache> sidebar_;
  std::chrono::milliseconds step_time_;
};

template <class F>
auto Db::call_on_conn(F&& f, bool (Db::*run)(void (*)(void*, Connection&), void*) const) const
    -> std::optional<std::invoke_result_t<F, Connection&>> {
  using R = std::invoke_result_t<F, Connection&>;
  struct Call {
    F& f;
    std::optional<R> result;
  } call{f, std::nullopt};
  auto job = [](void* ctx, Connection& conn) {
    auto* c = static_cast<Call*>(ctx);
    c->result.emplace(std::forward<F>(c->f)(conn));
  };
  if (!(this->*run)(job, &call)) return std::nullopt;
  if (!*call.result)
    if (auto named = name_library(call.result->error())) return R(core::unexpected(std::move(*named)));
  return std::move(call.result);
}

template <class F>
auto Db::with_conn(F&& f) const -> std::invoke_result_t<F, Connection&> {
  auto r = call_on_conn(std::forward<F>(f), &Db::run_on_conn);
  if (!r) return core::unexpected(DbError(SqlError::pool_timed_out()));
  return std::move(*r);
}

template <class F>
auto Db::with_free_conn(F&& f) const -> std::optional<std::invoke_result_t<F, Connection&>> {
  auto r = call_on_conn(std::forward<F>(f), &Db::run_on_free_conn);
  if (r && !*r && r->error().is_busy()) return std::nullopt;
  return r;
}

template <class F>
auto Db::in_transaction(Connection& conn, F&& f) const -> std::invoke_result_t<F, Connection&> {
  using R = std::invoke_result_t<F, Connection&>;
  auto tx = Transaction::begin(conn);
  if (!tx) return core::unexpected(DbError(std::move(tx).error()));
  if (auto w = write_began(conn); !w) return core::unexpected(std::move(w).error());
  struct Ended {
    const Db* self;
    ~Ended() { self->write_ended(); }
  } ended{this};
  R result = std::forward<F>(f)(tx->conn());
  if (!result) return result;  // tx rolls back as it goes
  write_ended();
  if (auto c = tx->commit(); !c) return core::unexpected(DbError(std::move(c).error()));
  return result;
}

template <class F>
auto Db::transaction(F&& f) const -> std::invoke_result_t<F, Connection&> {
  return with_conn([this, &f](Connection& conn) { return in_transaction(conn, std::forward<F>(f)); });
}

template <class F>
core::Result<std::uint64_t, DbError> Db::in_steps(F&& step) const {
  StepSize size(step_time_);
  std::uint64_t changed = 0;
  for (;;) {
    // Timed on the connection, the commit included (its writing of the log costs about as
    // much as the statements): the wait for the connection is not the step's cost.
    std::chrono::steady_clock::duration took{};
    auto done = with_conn([&](Connection& conn) {
      const auto began = std::chrono::steady_clock::now();
      auto r = in_transaction(conn, [&](Connection& c) { return step(c, size.limit()); });
      took = std::chrono::steady_clock::now() - began;
      return r;
    });
    if (!done) return core::unexpected(std::move(done).error());
    changed += done->changed;
    if (done->done) return changed;
    size.took(done->changed, took);
  }
}

}  // namespace db
