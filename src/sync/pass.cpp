/*
 * Runs one sync pass for the signed-in account. The clock is resumed from its stored stamp,
 * pending changes are stamped and pushed in batches, then remote pages are pulled and applied. The
 * clock is saved after each batch and after each page. Every store call goes through store on the
 * blocking pool. One Clock object is passed through both push and pull, so pulled stamps are
 * weighed against the stamps just issued. sync_once wraps run: it reads the account first and
 * records afterwards how the pass ended.
 */
#include "sync/pass.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "db/sync.h"
#include "log.h"
#include "sync/clock.h"
#include "sync/store.h"

namespace larkspindle::sync {

namespace asio = boost::asio;
using Outcome = core::Result<SyncReport, SyncError>;

namespace {

constexpr std::string_view kTarget = "larkspindle::sync";

asio::awaitable<core::Result<void, SyncError>> save_clock(asio::thread_pool& pool, const db::Db& db,
                                                           const Api& api, const Clock& clock) {
  // The stamp is taken by value when save_clock is called, so the job stores the clock as it
  // stands at that point.
  auto job = [&db, &api, stamp = clock.stamp()] { return db.set_sync_clock(stamp, api.account().device); };
  co_return co_await store(pool, std::move(job));
}

// Sends the log in batches until it is empty; each batch is deleted once the service took it.
asio::awaitable<core::Result<std::uint64_t, SyncError>> push_all(asio::thread_pool& pool, const db::Db& db,
                                                                  const Api& api, Clock& clock) {
  std::uint64_t pushed = 0;
  for (;;) {
    // Each round reads at most BATCH_SIZE changes. The loop ends only on an empty read or an
    // error.
    auto read = [&db] { return db.pending_changes(BATCH_SIZE); };
    auto batch = co_await store(pool, std::move(read));
    if (!batch) co_return core::unexpected(std::move(batch).error());
    if (batch->empty()) co_return pushed;
    // This batch's last id goes to delete_pushed together with the exact stamps that were sent.
    const std::int64_t last = batch->back().id;

    Push push;
    push.changes.reserve(batch->size());
    for (auto& c : *batch)
      push.changes.push_back(OutgoingChange{c.entity, c.key, c.field, std::move(c.value), clock.tick(c.changed_at)});
    auto answer = co_await api.push(push);
    if (!answer) co_return core::unexpected(std::move(answer).error());
    for (const auto& r : answer->rejected) {
      // A rejection index past the batch is taken as its last change. Rejected changes are only
      // logged and are deleted with the rest of the batch.
      const auto& c = push.changes[std::min<std::uint64_t>(r.index, push.changes.size() - 1)];
      logging::warn(kTarget, "sync refused a change", {{"entity", c.entity}, {"field", c.field}, {"reason", r.reason}});
    }

    // The clock is saved before the batch is deleted. A resumed clock therefore starts at or past
    // every stamp the service already holds.
    if (auto saved = co_await save_clock(pool, db, api, clock); !saved)
      co_return core::unexpected(std::move(saved).error());
    // Ids are never reused, so a sign-in since the batch was read cannot lose a newer change.
    std::vector<db::sync::Sent> sent;
    sent.reserve(push.changes.size());
    for (const auto& c : push.changes) sent.push_back({c.entity, c.key, c.field, c.hlc});
    auto drop = [&db, last, &sent] { return db.delete_pushed(last, sent); };
    if (auto dropped = co_await store(pool, std::move(drop)); !dropped)
      co_return core::unexpected(std::move(dropped).error());
    pushed += push.changes.size();
  }
}

struct PullReport {
  std::uint64_t pulled = 0;
  bool more = false;
  // The furthest ahead of this device's clock that a stamp of another device came, of those
  // the clock took.
  std::optional<std::int64_t> ahead_ms;
};

// Pulls and applies page after page while the service says more waits and the pages move on.
asio::awaitable<core::Result<PullReport, SyncError>> pull_all(asio::thread_pool& pool, const db::Db& db,
                                                               const Api& api, Clock& clock,
                                                               const WallClock& wall) {
  const std::string& device = api.account().device;
  PullReport report;
  // empty counts pages in a row that bring no change. After MAX_EMPTY_PAGES of them the loop ends
  // and report.more is set below.
  for (std::uint32_t empty = 0; empty < MAX_EMPTY_PAGES;) {
    auto read = [&db] { return db.pulled_seq(); };
    auto since = co_await store(pool, std::move(read));
    if (!since) co_return core::unexpected(std::move(since).error());
    auto page = co_await api.pull(*since);
    if (!page) co_return core::unexpected(std::move(page).error());
    // Signed out (or in to another account) while the page travelled: it belongs to no one here.
    auto check = [&db, &device] { return db.sync_session_is(device); };
    auto current = co_await store(pool, std::move(check));
    if (!current) co_return core::unexpected(std::move(current).error());
    if (!*current) co_return report;

    const bool more = page->more;
    // While more waits, the position moves only to the page's last change when that is known. A
    // page with seq 900, last_seq 850 and more set records 850; otherwise the page's seq is used.
    const std::int64_t reached = more && page->last_seq ? *page->last_seq : page->seq;
    for (const auto& u : page->skipped)
      logging::warn(kTarget, "sync skipped a change it could not read",
                    {{"seq", u.seq ? std::to_string(*u.seq) : std::string("unknown")}, {"reason", u.reason}});
    std::vector<db::sync::RemoteChange> changes;
    changes.reserve(page->changes.size());
    const std::int64_t now_ms = wall();
    for (auto& c : page->changes) {
      // A stamp the clock refuses is only logged, and its change is still applied. This device's
      // own stamps never count towards ahead_ms.
      if (!clock.observe(c.change.hlc, now_ms)) {
        logging::warn(kTarget, "sync kept its clock from a stamp too far ahead",
                      {{"seq", std::to_string(c.seq)}, {"hlc", c.change.hlc}});
      } else if (const Stamp s = Stamp::read(c.change.hlc); s.device != device) {
        // INT64_MIN seeds the maximum so that the first offset always wins, even a negative one.
        report.ahead_ms = std::max(report.ahead_ms.value_or(INT64_MIN), s.millis - now_ms);
      }
      changes.push_back(std::move(c.change));
    }
    const auto count = changes.size();
    auto apply = [&db, &changes, reached, &device] {
      // reached, the time of applying and the device are all handed to apply_remote_changes along
      // with the decoded changes.
      return db.apply_remote_changes(changes, reached, core::Instant::now(), device);
    };
    auto applied = co_await store(pool, std::move(apply));
    if (!applied) co_return core::unexpected(std::move(applied).error());
    for (const auto& r : applied->refused)
      logging::warn(kTarget, "sync dropped a change this library refused",
                    {{"entity", r.entity}, {"field", r.field}, {"reason", r.reason}});
    if (applied->expired > 0)
      logging::warn(kTarget, "sync dropped parked changes whose target never came",
                    {{"count", std::to_string(applied->expired)}});
    if (auto saved = co_await save_clock(pool, db, api, clock); !saved)
      co_return core::unexpected(std::move(saved).error());
    report.pulled += count;
    // Only a page with no decoded change counts towards the limit; changes that were skipped do
    // not make a page count as non-empty.
    empty = count == 0 ? empty + 1 : 0;
    if (!more) co_return report;
    if (reached <= *since) {
      // Asking again from the same place would get the same page for ever.
      logging::warn(kTarget, "the sync service said more changes wait but did not move on",
                    {{"seq", std::to_string(reached)}});
      co_return report;
    }
  }
  report.more = true;
  co_return report;
}

}  // namespace

asio::awaitable<Outcome> run(asio::thread_pool& blocking, const db::Db& db, const Api& api, const WallClock& wall) {
  auto read = [&db] { return db.sync_clock(); };
  auto stored = co_await store(blocking, std::move(read));
  if (!stored) co_return core::unexpected(std::move(stored).error());
  // The clock is resumed before pushing, so the first tick lands past the stored stamp.
  Clock clock = Clock::resume(api.account().device, *stored);

  SyncReport report;
  auto pushed = co_await push_all(blocking, db, api, clock);
  if (!pushed) co_return core::unexpected(std::move(pushed).error());
  report.pushed = *pushed;
  auto pulled = co_await pull_all(blocking, db, api, clock, wall);
  if (!pulled) co_return core::unexpected(std::move(pulled).error());
  if (const auto ahead = pulled->ahead_ms) {
    // Only another device's stamp tells; without one the last word stays.
    std::optional<std::int64_t> behind;
    // An offset within CLOCK_SLACK_MS, or a negative one, passes none. For example, 90 000 ms
    // ahead passes 90 000, while 30 000 passes none.
    if (*ahead > CLOCK_SLACK_MS) behind = *ahead;
    auto note = [&db, &api, behind] { return db::sync::note_clock_behind(db, api.account().device, behind); };
    if (auto noted = co_await store(blocking, std::move(note)); !noted)
      co_return core::unexpected(std::move(noted).error());
  }
  report.pulled = pulled->pulled;
  report.more = pulled->more;
  co_return report;
}

asio::awaitable<Outcome> sync_once(asio::thread_pool& blocking, db::Db db, Client client, WallClock wall) {
  auto read = [&db] { return db.sync_account(); };
  auto account = co_await store(blocking, std::move(read));
  if (!account) co_return core::unexpected(std::move(account).error());
  // With no account, nothing is requested and nothing is recorded.
  if (!*account) co_return SyncReport{};

  Api api(std::move(**account), std::move(client));
  const std::string device = api.account().device;
  auto report = co_await run(blocking, db, api, wall);
  if (report) {
    auto note = [&db, &device] { return db.record_sync_success(device); };
    // If recording the success fails, the caller gets that store error in place of the report.
    if (auto noted = co_await store(blocking, std::move(note)); !noted)
      co_return core::unexpected(std::move(noted).error());
    co_return report;
  }
  const std::string failure = report.error().message();
  if (report.error().is<SyncError::SignedOut>()) {
    // The service no longer takes this session. What waits to be sent stays for a sign-in
    // to the same account.
    auto end = [&db, &device, &failure] { return db.end_sync_session(device, failure); };
    if (auto ended = co_await store(blocking, std::move(end)); !ended)
      co_return core::unexpected(std::move(ended).error());
    co_return report;
  }
  // The pass's own error says more than a failure to note it.
  auto note = [&db, &device, &failure] { return db.record_sync_failure(device, failure); };
  (void)co_await store(blocking, std::move(note));
  co_return report;
}

}  // namespace larkspindle::sync
