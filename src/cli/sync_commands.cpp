/*
 * Runs the `larkspindle sync` subcommands. sync_command builds one client from the context's
 * transfers and dispatches on the action to login, status, now, logout or cloud_key. Every library
 * read, and every prompt on standard input, goes through blocking::run_blocking so that the event
 * loop never waits on them. Library failures become Error through from_db, and sync-service
 * failures through from_sync. Each action prints its own result lines and gives an empty Outcome
 * on success.
 */
#include "cli/sync_commands.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "blocking.h"
#include "cli/failure.h"
#include "cli/library.h"
#include "cli/output.h"
#include "core/time.h"
#include "core/utf8.h"
#include "db/sync.h"
#include "sync/account.h"
#include "sync/clock.h"
#include "sync/pass.h"

namespace cli {

namespace {

namespace asio = boost::asio;
namespace cloud = larkspindle::sync;
using Outcome = core::Result<void, Error>;

// The failure needs_account gives when no account is stored, so `now` and the key action stop
// before any request.
constexpr std::string_view kNotSignedIn = "not signed in; sign in with `larkspindle sync login`";
// The count that `status` stops at.
constexpr std::uint32_t kPendingLimit = 10000;

// The service's message becomes the error text, and its source, when there is one, becomes the
// only cause; with no source the cause list is empty.
Error from_sync(const cloud::SyncError& e) {
  std::vector<std::string> causes;
  if (auto s = e.source()) causes.push_back(std::move(*s));
  return Error(e.message(), std::move(causes));
}

std::string changes(std::uint64_t n) { return plural(n, "change"); }

// No account is a success holding nullopt; only a failed read is an error. The lambda captures its
// own copy of the handle, which shares the one connection pool.
asio::awaitable<core::Result<std::optional<db::SyncAccount>, Error>> account(const Context& ctx, const db::Db& db) {
  auto job = [db] { return db.sync_account(); };
  auto acct = co_await blocking::run_blocking(ctx.blocking, std::move(job));
  if (!acct) co_return core::unexpected(from_db(acct.error()));
  co_return std::move(*acct);
}

// The account, or the failure of an action that needs one.
asio::awaitable<core::Result<db::SyncAccount, Error>> needs_account(const Context& ctx, const db::Db& db) {
  auto acct = co_await account(ctx, db);
  if (!acct) co_return core::unexpected(std::move(acct).error());
  if (!*acct) co_return core::unexpected(Error(std::string(kNotSignedIn)));
  co_return std::move(**acct);
}

// ask blocks on fgetc, so it runs on the blocking pool, and its failure is passed on unchanged.
asio::awaitable<core::Result<std::string, Error>> ask_off_loop(const Context& ctx, std::string prompt) {
  auto job = [prompt = std::move(prompt)] { return ask(prompt); };
  co_return co_await blocking::run_blocking(ctx.blocking, std::move(job));
}

// Steps run in a fixed order: account check, e-mail, warning, code sent, code asked, finish_login,
// first pass. When an account is already signed in, it only prints a message and succeeds,
// changing nothing.
asio::awaitable<Outcome> login(const Context& ctx, const db::Db& db, const cloud::Client& client,
                               const std::string& api) {
  auto acct = co_await account(ctx, db);
  if (!acct) co_return core::unexpected(std::move(acct).error());
  if (*acct) {
    print("Already signed in as " + (*acct)->email + ". Sign out first with `larkspindle sync logout`.\n");
    co_return Outcome();
  }
  auto email = co_await ask_off_loop(ctx, "Email:");
  if (!email) co_return core::unexpected(std::move(email).error());
  // Changes kept for an account whose session ended never reach it from another account; said
  // before the code is asked for, while stopping still changes nothing.
  auto last = [db] { return db.sync_outcome(); };
  auto outcome = co_await blocking::run_blocking(ctx.blocking, std::move(last));
  if (!outcome) co_return core::unexpected(from_db(outcome.error()));
  // The warning applies only when an ended session exists for a different e-mail and changes are
  // pending. The count comes from pending_changes(kPendingLimit), so at most 10000 is reported.
  if (outcome->ended_email && *outcome->ended_email != *email) {
    auto job = [db] { return db.pending_changes(kPendingLimit); };
    auto pending = co_await blocking::run_blocking(ctx.blocking, std::move(job));
    if (!pending) co_return core::unexpected(from_db(pending.error()));
    if (!pending->empty())
      print(changes(pending->size()) + " waiting to sync to " + *outcome->ended_email +
            " will stay only on this device. This library will be added to " + *email + "'s account.\n");
  }
  // The code is requested before the prompt for it, so a refused e-mail fails before the user is
  // asked to type anything.
  if (auto sent = co_await cloud::send_code(client, api, *email); !sent)
    co_return core::unexpected(from_sync(sent.error()));
  auto code = co_await ask_off_loop(ctx, "Enter the code sent to " + *email + ":");
  if (!code) co_return core::unexpected(std::move(code).error());
  if (auto in = co_await cloud::finish_login(ctx.blocking, db, client, api, *email, *code); !in)
    co_return core::unexpected(from_sync(in.error()));
  // A first pass runs right after sign-in, and its pushed and pulled counts appear in the closing
  // line.
  auto report = co_await cloud::sync_once(ctx.blocking, db, client);
  if (!report) co_return core::unexpected(from_sync(report.error()));
  print("Signed in as " + *email + ". Sent " + changes(report->pushed) + ", received " + changes(report->pulled) +
        ".\n");
  co_return Outcome();
}

// One line for each of the three AiFilters values; the empty return after the switch is reached
// only by a value outside them.
std::string_view ai_filters_line(cloud::AiFilters f) {
  switch (f) {
    case cloud::AiFilters::Off:
      return "AI filters: off. Turn them on with `larkspindle sync orrinbay-key set <KEY>`.";
    case cloud::AiFilters::On:
      return "AI filters: on, judged in the cloud with your Orrinbay key.";
    case cloud::AiFilters::KeyRefused:
      return "AI filters: paused, Orrinbay no longer accepts your key. Set another with "
             "`larkspindle sync orrinbay-key set <KEY>`.";
  }
  return "";
}

// Stored seconds are formatted as an RFC 3339 instant with no fraction; absent seconds give the
// phrase instead.
std::string at(const std::optional<std::int64_t>& secs) {
  return secs ? core::format_rfc3339(core::Instant{*secs, 0}) : std::string("an unknown time");
}

// All reads happen before the first print, so a database failure leaves no partial report. When
// the service can't be reached, that is printed rather than returned, and status still succeeds.
asio::awaitable<Outcome> status(const Context& ctx, const db::Db& db, const cloud::Client& client) {
  auto acct = co_await account(ctx, db);
  if (!acct) co_return core::unexpected(std::move(acct).error());
  // Read before anything is printed: a failure prints nothing.
  auto job = [db] { return db.pending_changes(kPendingLimit); };
  auto pending = co_await blocking::run_blocking(ctx.blocking, std::move(job));
  if (!pending) co_return core::unexpected(from_db(pending.error()));
  auto last = [db] { return db.sync_outcome(); };
  auto outcome = co_await blocking::run_blocking(ctx.blocking, std::move(last));
  if (!outcome) co_return core::unexpected(from_db(outcome.error()));
  // Dereferences outcome->failure, so it is called only inside checks that the failure is set.
  const auto failure_line = [&] {
    return "Last sync failed at " + at(outcome->failed_at) + ": " + *outcome->failure + "\n";
  };

  // When not signed in, only the failure and the pending count are shown; no request is made to
  // the service.
  if (!*acct) {
    print("Not syncing. Sign in with `larkspindle sync login`.\n");
    // A session the service ended keeps its unsent changes for signing in again.
    if (outcome->failure) print(failure_line());
    if (!pending->empty()) print(changes(pending->size()) + " waiting to sync.\n");
    co_return Outcome();
  }
  print("Signed in as " + (*acct)->email + " (" + (*acct)->api_url + ").\n");
  auto access = co_await cloud::access(ctx.blocking, db, client);
  if (!access)
    print("Couldn't reach larkspindle Sync: " + access.error().message() + "\n");
  else if (*access)
    print(std::string(ai_filters_line((*access)->ai_filters)) + "\n");
  if (outcome->clock_behind_ms) print(cloud::clock_behind_text(*outcome->clock_behind_ms) + ".\n");
  // After a failure, a missing synced_at is said outright ("Nothing has synced yet"). On the
  // success path below, a missing synced_at prints nothing.
  if (outcome->failure) {
    print(failure_line());
    print(outcome->synced_at ? "Last synced at " + at(outcome->synced_at) + ".\n"
                             : std::string("Nothing has synced yet.\n"));
    if (!pending->empty()) print(changes(pending->size()) + " waiting to sync.\n");
    co_return Outcome();
  }
  if (outcome->synced_at) print("Last synced at " + at(outcome->synced_at) + ".\n");
  if (pending->empty())
    print("Everything here has synced.\n");
  else
    print(changes(pending->size()) + " waiting to sync.\n");
  co_return Outcome();
}

// A single pass. `more` tells the user that the pass stopped before the service had sent
// everything.
asio::awaitable<Outcome> now(const Context& ctx, const db::Db& db, const cloud::Client& client) {
  if (auto acct = co_await needs_account(ctx, db); !acct) co_return core::unexpected(std::move(acct).error());
  auto report = co_await cloud::sync_once(ctx.blocking, db, client);
  if (!report) co_return core::unexpected(from_sync(report.error()));
  print("Sent " + changes(report->pushed) + ", received " + changes(report->pulled) + ".\n");
  if (report->more) print("More changes wait at the service; the next pass brings them.\n");
  co_return Outcome();
}

// No account check comes first; cloud::logout alone decides what signing out without an account
// does.
asio::awaitable<Outcome> logout(const Context& ctx, const db::Db& db, const cloud::Client& client) {
  if (auto out = co_await cloud::logout(ctx.blocking, db, client); !out)
    co_return core::unexpected(from_sync(out.error()));
  print("Signed out. Your library stays on this device.\n");
  co_return Outcome();
}

// Remove is the default. Set carries the given key, and UseSaved sends an empty key. Only Remove
// prints "off"; both other actions print "on".
asio::awaitable<Outcome> cloud_key(const Context& ctx, const db::Db& db, const cloud::Client& client,
                                   const CloudKeyAction& action) {
  if (auto acct = co_await needs_account(ctx, db); !acct) co_return core::unexpected(std::move(acct).error());
  cloud::CloudKey what = cloud::CloudKey::Remove;
  std::string key;
  if (const auto* set = std::get_if<CloudKeySet>(&action)) {
    what = cloud::CloudKey::Set;
    key = set->key;
  } else if (std::holds_alternative<CloudKeyUseSaved>(action)) {
    what = cloud::CloudKey::UseSaved;
  }
  if (auto done = co_await cloud::set_cloud_orrinbay_key(ctx.blocking, db, client, what, std::move(key)); !done)
    co_return core::unexpected(from_sync(done.error()));
  print(std::string("AI filters in the cloud are ") + (what == cloud::CloudKey::Remove ? "off" : "on") + ".\n");
  co_return Outcome();
}

}  // namespace

// Reads one byte at a time up to and including the newline, or to end of input. Trimming then
// drops the newline and surrounding space, so "  abc\n" gives "abc" and immediate end of input
// gives "".
core::Result<std::string, Error> ask(std::string_view prompt) {
  print(std::string(prompt) + " ");
  // Flushing makes the prompt appear before the blocking read starts.
  if (std::fflush(stdout) != 0) return core::unexpected(Error(std::strerror(errno)));
  std::string line;
  for (int c; (c = std::fgetc(stdin)) != EOF;) {
    line.push_back(static_cast<char>(c));
    if (c == '\n') break;
  }
  // fgetc returns EOF both at end of input and on error; ferror tells the two apart, and only an
  // error fails.
  if (std::ferror(stdin)) return core::unexpected(Error(std::strerror(errno)));
  return std::string(utf8::trim_white_space(line));
}

asio::awaitable<Outcome> sync_command(const Context& ctx, db::Db db, std::string api, SyncAction action) {
  const auto client = cloud::client(ctx.transfers);
  if (std::holds_alternative<SyncLogin>(action)) co_return co_await login(ctx, db, client, api);
  if (std::holds_alternative<SyncStatus>(action)) co_return co_await status(ctx, db, client);
  if (std::holds_alternative<SyncNow>(action)) co_return co_await now(ctx, db, client);
  if (std::holds_alternative<SyncLogout>(action)) co_return co_await logout(ctx, db, client);
  // Any action not matched above is the key action.
  co_return co_await cloud_key(ctx, db, client, std::get<SyncOrrinbayKey>(action).action);
}

}  // namespace cli
