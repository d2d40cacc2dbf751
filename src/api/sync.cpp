/*
 * Turns the sync routes into calls on the cloud sync library. Most handlers build a client over
 * the fetcher's transfer engine, await a library task (handed the blocking pool and the store
 * where it needs them), and fold its result into a 204 or an ApiError. The status handler instead
 * reads the account, the unsent changes and the last outcome through store calls. It asks the
 * service for access only while an account exists, and assembles one ordered JSON object. The
 * three key routes share one helper with their own error mapping, and only a successful sign-in
 * wakes the sync task through the shared notifier.
 */
#include "api/sync.h"

#include "core/time.h"
#include "core/utf8.h"
#include "db/sync.h"
#include "sync/account.h"
#include "sync/clock.h"

namespace asio = boost::asio;
namespace cloud = larkspindle::sync;

namespace api::sync {

namespace {

// The status counts unsent changes up to this many.
constexpr std::uint32_t kPendingLimit = 1000;

// The process's one transfer engine, which the fetcher carries.
cloud::Client client(const AppState& state) { return cloud::client(state.fetcher.transfers()); }

// Collapses a library result into the route's answer: a failure goes through the caller's mapping,
// so the key routes can turn a missing account into 422 while the others use ApiError::from;
// success is an empty 204.
Answer done(const cloud::Done& d, ApiError (*map)(const cloud::SyncError&)) {
  if (!d) return core::unexpected(map(d.error()));
  return empty_answer(204);
}

// Gives done a plain function of exactly the pointer type it takes, for routes without a special
// mapping.
ApiError from_sync(const cloud::SyncError& e) { return ApiError::from(e); }

// Shared by the three key routes; `key` is filled only for Set and is moved into the task. State
// is taken by value, so the coroutine frame keeps the store, fetcher and pool handles alive across
// the await.
asio::awaitable<Answer> cloud_key(AppState state, cloud::CloudKey action, std::string key = {}) {
  auto c = client(state);  // named: the task holds it by reference
  auto task = cloud::set_cloud_orrinbay_key(*state.blocking, state.db, c, action, std::move(key));
  auto d = co_await std::move(task);
  co_return done(d, cloud_key_error);
}

}  // namespace

ApiError cloud_key_error(const cloud::SyncError& e) {
  if (e.is<cloud::SyncError::SignedOut>()) return ApiError::unprocessable("sign in to larkspindle Sync first");
  return ApiError::from(e);
}

// The three store reads run one after another and each returns early with its own error, so a
// failing read never yields a partly built answer.
asio::awaitable<Answer> show(AppState state) {
  auto read = [db = state.db] { return db.sync_account(); };
  auto account = co_await store(state, std::move(read));
  if (!account) co_return core::unexpected(ApiError::from(account.error()));
  // Changes wait also while a session the service ended is signed out (they are kept for
  // signing in again); after a sign-out there are none.
  auto count = [db = state.db] { return db.pending_changes(kPendingLimit); };
  auto pending = co_await store(state, std::move(count));
  if (!pending) co_return core::unexpected(ApiError::from(pending.error()));
  auto last = [db = state.db] { return db.sync_outcome(); };
  auto outcome = co_await store(state, std::move(last));
  if (!outcome) co_return core::unexpected(ApiError::from(outcome.error()));

  nlohmann::ordered_json out;
  // `*account` is empty when signed out, which gives a JSON null email, and the service is never
  // asked below.
  out["email"] = *account ? nlohmann::ordered_json((*account)->email) : nullptr;
  // The store returns at most kPendingLimit changes, so the number shown stops there: with 1500
  // waiting, it reports 1000.
  out["pending"] = pending->size();
  // Both start null so that every key is present, whether signed out, when the service fails, or
  // when it returns no record.
  out["access"] = nullptr;
  out["access_error"] = nullptr;
  if (*account) {
    // The service's answer only informs: a failure is shown as its text, and a 401 does not
    // sign out here (the next pass does).
    auto c = client(state);
    auto ask = cloud::access(*state.blocking, state.db, c);
    auto access = co_await std::move(ask);
    // A failed request fills access_error with its text; a successful one that holds no record
    // leaves both fields null.
    if (access && *access) {
      nlohmann::ordered_json record;
      record["aiFilters"] = std::string(cloud::to_string((*access)->ai_filters));
      out["access"] = std::move(record);
    } else if (!access) {
      out["access_error"] = access.error().message();
    }
  }
  // Stored times are whole Unix seconds; each becomes RFC 3339 with zero nanoseconds, or null when
  // absent.
  auto time = [](const std::optional<std::int64_t>& secs) -> nlohmann::ordered_json {
    if (!secs) return nullptr;
    return core::format_rfc3339(core::Instant{*secs, 0});
  };
  out["last_synced_at"] = time(outcome->synced_at);
  if (outcome->failure) {
    nlohmann::ordered_json failure;
    failure["error"] = *outcome->failure;
    // failed_at may be missing even when a failure text exists, which gives `at` null.
    failure["at"] = time(outcome->failed_at);
    out["last_failure"] = std::move(failure);
  } else {
    out["last_failure"] = nullptr;
  }
  // The clock warning shows only while signed in and only when the last outcome recorded how far
  // behind this clock was.
  out["clock_warning"] = *account && outcome->clock_behind_ms
                             ? nlohmann::ordered_json(cloud::clock_behind_text(*outcome->clock_behind_ms))
                             : nullptr;
  // Signing in to another account leaves its waiting changes behind: the page says so first.
  out["ended_email"] = !*account && outcome->ended_email ? nlohmann::ordered_json(*outcome->ended_email) : nullptr;
  co_return json_answer(200, out);
}

asio::awaitable<Answer> sign_out(AppState state) {
  auto c = client(state);
  auto task = cloud::logout(*state.blocking, state.db, c);
  auto d = co_await std::move(task);
  co_return done(d, from_sync);
}

// Trimming is used only for the emptiness check: the key passed on is the untrimmed body text, so
// " abc " is sent as is.
asio::awaitable<Answer> set_orrinbay_key(AppState state, Key body) {
  if (utf8::trim_white_space(body.key).empty()) co_return core::unexpected(ApiError::bad_request("the API key is empty"));
  co_return co_await cloud_key(std::move(state), cloud::CloudKey::Set, std::move(body.key));
}

asio::awaitable<Answer> remove_orrinbay_key(AppState state) {
  co_return co_await cloud_key(std::move(state), cloud::CloudKey::Remove);
}

asio::awaitable<Answer> send_saved_orrinbay_key(AppState state) {
  co_return co_await cloud_key(std::move(state), cloud::CloudKey::UseSaved);
}

// Unlike the key, the address is trimmed before it is sent; no pool or store is passed, since only
// the service is asked.
asio::awaitable<Answer> start_login(AppState state, Email body) {
  std::string email(utf8::trim_white_space(body.email));
  auto c = client(state);
  auto task = cloud::send_code(c, state.sync_api, std::move(email));
  auto d = co_await std::move(task);
  co_return done(d, from_sync);
}

asio::awaitable<Answer> finish_login(AppState state, Code body) {
  auto c = client(state);
  auto task = cloud::finish_login(*state.blocking, state.db, c, state.sync_api, std::move(body.email),
                                  std::move(body.code));
  auto d = co_await std::move(task);
  // The wake-up happens only on success and before the answer is returned, so the sync task can
  // start a pass at once; email and code go on untrimmed.
  if (d) state.sync_wake->notify();
  co_return done(d, from_sync);
}

}  // namespace api::sync
