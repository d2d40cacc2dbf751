#include "cli/sync_commands.h"

#include <optional>
#include <vector>

#include "blocking.h"
#include "cli/failure.h"
#include "cli/library.h"
#include "cli/output.h"
#include "db/sync.h"
#include "log.h"

namespace cli {

namespace {

namespace asio = boost::asio;
using Outcome = core::Result<void, Error>;

constexpr std::string_view kNotSignedIn = "not signed in; sign in with `larkspindle sync login`";
// The count that `status` stops at.
constexpr std::uint32_t kPendingLimit = 10000;

asio::awaitable<core::Result<std::optional<db::SyncAccount>, Error>> account(const Context& ctx, const db::Db& db) {
  auto job = [db] { return db.sync_account(); };
  auto acct = co_await blocking::run_blocking(ctx.blocking, std::move(job));
  if (!acct) co_return core::unexpected(from_db(acct.error()));
  co_return std::move(*acct);
}

asio::awaitable<Outcome> login(const Context& ctx, const db::Db& db) {
  auto acct = co_await account(ctx, db);
  if (!acct) co_return core::unexpected(std::move(acct).error());
  if (*acct) {
    print("Already signed in as " + (*acct)->email + ". Sign out first with `larkspindle sync logout`.\n");
    co_return Outcome();
  }
  co_return core::unexpected(Error("signing in to larkspindle Sync is not available in this build"));
}

asio::awaitable<Outcome> status(const Context& ctx, const db::Db& db) {
  auto acct = co_await account(ctx, db);
  if (!acct) co_return core::unexpected(std::move(acct).error());
  if (!*acct) {
    print("Not syncing. Sign in with `larkspindle sync login`.\n");
    co_return Outcome();
  }
  auto job = [db] { return db.pending_changes(kPendingLimit); };
  auto pending = co_await blocking::run_blocking(ctx.blocking, std::move(job));
  if (!pending) co_return core::unexpected(from_db(pending.error()));
  print("Signed in as " + (*acct)->email + " (" + (*acct)->api_url + ").\n");
  // The state of AI filtering in the cloud needs the account record from the service, which
  // this build cannot ask for.
  if (pending->empty())
    print("Everything here has synced.\n");
  else
    print(plural(pending->size(), "change") + " waiting to sync.\n");
  co_return Outcome();
}

asio::awaitable<Outcome> needs_account(const Context& ctx, const db::Db& db) {
  auto acct = co_await account(ctx, db);
  if (!acct) co_return core::unexpected(std::move(acct).error());
  if (!*acct) co_return core::unexpected(Error(std::string(kNotSignedIn)));
  co_return core::unexpected(Error("talking to larkspindle Sync is not available in this build"));
}

asio::awaitable<Outcome> logout(const Context& ctx, const db::Db& db) {
  // A library that cannot be read is left as it is.
  auto acct = co_await account(ctx, db);
  if (!acct) co_return core::unexpected(std::move(acct).error());
  if (*acct)
    logging::warn("larkspindle::sync", "couldn't sign out in the cloud; signing out here anyway",
                  {{"error", "this build has no client of the sync service"}});
  auto job = [db] { return db.sign_out_sync(); };
  auto out = co_await blocking::run_blocking(ctx.blocking, std::move(job));
  if (!out) co_return core::unexpected(from_db(out.error()));
  print("Signed out. Your library stays on this device.\n");
  co_return Outcome();
}

}  // namespace

asio::awaitable<Outcome> sync_command(const Context& ctx, db::Db db, std::string api, SyncAction action) {
  (void)api;  // only a sign-in talks to the `--api` address
  if (std::holds_alternative<SyncLogin>(action)) co_return co_await login(ctx, db);
  if (std::holds_alternative<SyncStatus>(action)) co_return co_await status(ctx, db);
  if (std::holds_alternative<SyncLogout>(action)) co_return co_await logout(ctx, db);
  // now and the orrinbay-key actions
  co_return co_await needs_account(ctx, db);
}

}  // namespace cli
