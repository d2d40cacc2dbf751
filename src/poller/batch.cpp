#include "poller/batch.h"

#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <set>
#include <string_view>
#include <unordered_map>
#include <variant>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "blocking.h"
#include "core/schedule.h"
#include "filter.h"
#include "joinable.h"
#include "log.h"

namespace poller {

namespace asio = boost::asio;
namespace schedule = core::schedule;
using boost::system::error_code;

namespace {

constexpr std::string_view kTarget = "larkspindle::poller";

// A counting semaphore: a channel whose buffer holds one message per permit taken. Taking
// waits (cancellably, in arrival order) while the buffer is full; giving back removes one
// message, which lets the first waiter in.
class Semaphore {
 public:
  Semaphore(asio::any_io_executor ex, std::size_t permits) : taken_(std::move(ex), permits) {}

  // Gives its permit back when it goes.
  class Permit {
   public:
    explicit Permit(std::shared_ptr<Semaphore> s) : s_(std::move(s)) {}
    Permit(Permit&& o) noexcept = default;
    Permit& operator=(Permit&&) = delete;
    ~Permit() {
      if (s_) s_->taken_.try_receive([](error_code) {});
    }

   private:
    std::shared_ptr<Semaphore> s_;
  };

  static asio::awaitable<Permit> take(std::shared_ptr<Semaphore> s) {
    co_await s->taken_.async_send(error_code{}, asio::use_awaitable);
    Permit permit(std::move(s));
    co_return permit;
  }

 private:
  asio::experimental::concurrent_channel<void(error_code)> taken_;
};

bool is_unreachable(const fetch::FetchError& e) {
  return std::holds_alternative<fetch::FetchError::Timeout>(e.value) ||
         std::holds_alternative<fetch::FetchError::Network>(e.value);
}

struct Finished {
  model::Feed feed;
  core::Result<fetch::Fetched, fetch::FetchError> result;
};
// A fetch task that ended without a result; its runtime's description.
struct Abandoned {
  std::string text;
};
using Outcome = std::variant<std::monostate, Finished, Abandoned>;

// The fetch itself, in a frame of its own: only the few tasks that hold permits carry the
// room for a result. The network permits go as soon as the transfer has ended, so that
// parsing a large document holds no network slot; a body to parse first takes a place in
// `parsing`, so that no more bodies wait for the parser than it has places.
asio::awaitable<std::unique_ptr<Finished>> fetch_one(model::Feed feed, fetch::Fetcher fetcher, core::Instant now,
                                                     Semaphore::Permit origin_permit, Semaphore::Permit batch_permit,
                                                     std::shared_ptr<Semaphore> parsing) {
  auto get = fetcher.get(feed.url, feed.validators, now);
  auto got = co_await std::move(get);
  std::optional<Semaphore::Permit> parse_permit;
  if (got && std::holds_alternative<fetch::Page>(*got)) {
    auto take_place = Semaphore::take(std::move(parsing));
    parse_permit.emplace(co_await std::move(take_place));
  }
  {
    auto released_origin = std::move(origin_permit);
    auto released_batch = std::move(batch_permit);
  }
  auto parse = fetcher.parse(std::move(got), now);
  auto result = co_await std::move(parse);
  co_return std::make_unique<Finished>(Finished{std::move(feed), std::move(result)});
}

// The fetch tasks of one batch. The tasks' completion handlers share it, so that the
// cancellation signals outlive every task even when the batch is dropped first.
struct TaskSet {
  TaskSet(asio::any_io_executor ex, std::vector<model::Feed> due)
      : outcomes(std::move(ex), due.size()), feeds(std::move(due)) {}
  // Room for every outcome: a task never waits to hand its result over.
  asio::experimental::concurrent_channel<void(error_code, Outcome)> outcomes;
  // Each task takes its feed out when it starts fetching, so that a waiting task is small.
  std::vector<model::Feed> feeds;
  std::deque<asio::cancellation_signal> signals;
  std::deque<bool> finished;
};

// Origin permit first, so that a feed waiting for its origin holds no batch permit; both
// are held until the transfer has ended and its body, if any, has a place to be parsed.
// Runs on the batch's strand, like everything that touches the task set.
asio::awaitable<std::unique_ptr<Finished>> fetch_task(std::shared_ptr<TaskSet> set, std::size_t index,
                                                      std::shared_ptr<Semaphore> by_origin,
                                                      std::shared_ptr<Semaphore> batch,
                                                      std::shared_ptr<Semaphore> parsing, fetch::Fetcher fetcher,
                                                      core::Instant now) {
  // Each task is made before its co_await: g++ 12 mishandles class temporaries that live
  // across a suspension inside the expression.
  auto take_origin = Semaphore::take(std::move(by_origin));
  auto origin_permit = co_await std::move(take_origin);
  auto take_batch = Semaphore::take(std::move(batch));
  auto batch_permit = co_await std::move(take_batch);
  auto fetch = fetch_one(std::move(set->feeds[index]), std::move(fetcher), now, std::move(origin_permit),
                         std::move(batch_permit), std::move(parsing));
  set.reset();
  co_return co_await std::move(fetch);
}

// Dropping the batch cancels the tasks still running (on the batch's strand, like them).
struct CancelUnfinished {
  std::shared_ptr<TaskSet> set;
  ~CancelUnfinished() {
    for (std::size_t i = 0; i < set->signals.size(); ++i)
      if (!set->finished[i]) set->signals[i].emit(asio::cancellation_type::terminal);
  }
};

asio::awaitable<BatchHealth> batch_on_strand(asio::thread_pool& blocking, db::Db db, fetch::Fetcher fetcher,
                                             std::optional<tuko::Tuko> ai, EventSender events,
                                             std::vector<model::Feed> feeds, core::Instant now) {
  events.send(BatchStarted{feeds.size()});

  auto ex = co_await asio::this_coro::executor;
  auto batch = std::make_shared<Semaphore>(ex, BATCH_FETCHES);
  auto parsing = std::make_shared<Semaphore>(ex, BATCH_PARSES);
  std::unordered_map<std::string, std::shared_ptr<Semaphore>> origins;
  const std::size_t count = feeds.size();
  auto set = std::make_shared<TaskSet>(ex, std::move(feeds));
  CancelUnfinished cancel_unfinished{set};

  for (std::size_t i = 0; i < count; ++i) {
    auto& by_origin = origins[origin(set->feeds[i].url)];
    if (!by_origin) by_origin = std::make_shared<Semaphore>(ex, ORIGIN_FETCHES);
    set->signals.emplace_back();
    set->finished.push_back(false);
    auto task = fetch_task(set, i, by_origin, batch, parsing, fetcher, now);
    auto done = [set, i](std::exception_ptr failure, std::unique_ptr<Finished> finished) {
      set->finished[i] = true;
      Outcome outcome;
      if (failure || !finished)
        outcome = Abandoned{failure ? joinable::describe(failure) : "fetch task ended without a result"};
      else
        outcome = std::move(*finished);
      set->outcomes.try_send(error_code{}, std::move(outcome));
    };
    asio::co_spawn(ex, std::move(task), asio::bind_cancellation_slot(set->signals.back().slot(), std::move(done)));
  }

  bool network_up = false;
  std::vector<Failure> failures;
  for (std::size_t taken = 0; taken < count; ++taken) {
    Outcome outcome = co_await set->outcomes.async_receive(asio::use_awaitable);
    if (auto* abandoned = std::get_if<Abandoned>(&outcome)) {
      logging::error(kTarget, "fetch task failed", {{"error", abandoned->text}});
      continue;
    }
    auto& finished = std::get<Finished>(outcome);
    if (finished.result) {
      network_up = true;
      auto recorded = co_await record_success(blocking, db, events, ai, finished.feed, *finished.result, now);
      if (!recorded) {
        std::string error = recorded.error().message();
        logging::warn(kTarget, "could not store fetch", {{"error", error}, {"feed", finished.feed.url.href()}});
      }
    } else {
      if (!is_unreachable(finished.result.error())) network_up = true;
      failures.emplace_back(std::move(finished.feed), std::move(finished.result).error());
    }
  }

  BatchHealth health = BatchHealth::Online;
  if (!failures.empty() && !network_up && !co_await probe(blocking, db, fetcher, failures, now))
    health = BatchHealth::Offline;

  for (const auto& [feed, error] : failures) {
    auto recorded = co_await record_failure(blocking, db, events, feed, error, health, now);
    if (!recorded) {
      std::string text = recorded.error().message();
      logging::warn(kTarget, "could not store fetch failure", {{"error", text}, {"feed", feed.url.href()}});
    }
  }

  events.send(BatchFinished{health});
  co_return health;
}

core::Instant next_after_success(std::span<const core::Instant> times, const model::Feed& feed,
                                 core::Instant now) {
  auto interval = schedule::adaptive_interval(times, now);
  return schedule::next_fetch_at(now, schedule::Outcome::Success{}, interval, feed.id.value);
}

}  // namespace

std::string origin(const url::Url& url) { return url.origin(); }

asio::awaitable<BatchHealth> run_batch(asio::thread_pool& blocking, db::Db db, fetch::Fetcher fetcher,
                                       std::optional<tuko::Tuko> ai, EventSender events,
                                       std::vector<model::Feed> feeds, core::Instant now) {
  // The batch and its fetch tasks share one strand, whatever executor the caller runs on;
  // the network and parsing work happens on the blocking pool meanwhile.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto batch = batch_on_strand(blocking, std::move(db), std::move(fetcher), std::move(ai), std::move(events),
                               std::move(feeds), now);
  co_return co_await asio::co_spawn(strand, std::move(batch), asio::use_awaitable);
}

asio::awaitable<bool> probe(asio::thread_pool& blocking, const db::Db& db, const fetch::Fetcher& fetcher,
                            const std::vector<Failure>& failures, core::Instant now) {
  std::set<std::string> failed;
  for (const auto& [feed, error] : failures) failed.insert(origin(feed.url));

  auto load = [&db] { return db.healthy_feeds(PROBE_CANDIDATES); };
  auto candidates = co_await blocking::run_blocking(blocking, std::move(load));
  if (!candidates) {
    std::string error = candidates.error().message();
    logging::warn(kTarget, "could not load probe candidates", {{"error", error}});
    co_return true;
  }
  for (const model::Feed& candidate : *candidates) {
    if (failed.contains(origin(candidate.url))) continue;
    // Only whether the fetch reaches a server counts; the answer itself is dropped.
    auto fetch = fetcher.fetch(candidate.url, candidate.validators, now);
    auto fetched = co_await std::move(fetch);
    co_return fetched || !is_unreachable(fetched.error());
  }
  co_return true;
}

asio::awaitable<core::Result<void, db::DbError>> record_success(asio::thread_pool& blocking, const db::Db& db,
                                                                const EventSender& events,
                                                                const std::optional<tuko::Tuko>& ai,
                                                                const model::Feed& feed,
                                                                const fetch::Fetched& fetched, core::Instant now) {
  using core::unexpected;
  const auto* parsed = std::get_if<fetch::Fetched::Feed>(&fetched.value);
  if (!parsed) {
    // Not modified: the schedule comes from what the library already holds.
    auto read_times = [&] { return db.recent_publish_times(feed.id, RECENT_TIMES); };
    auto times = co_await blocking::run_blocking(blocking, std::move(read_times));
    if (!times) co_return unexpected(std::move(times).error());
    auto next = next_after_success(*times, feed, now);
    auto store = [&] {
      return db.record_fetch(feed.id, model::FetchRecord{model::FetchRecord::NotModified{}}, now, next);
    };
    auto inserted = co_await blocking::run_blocking(blocking, std::move(store));
    if (!inserted) co_return unexpected(std::move(inserted).error());
    events.send(FeedRefreshed{feed.slug, *inserted});
    co_return core::Result<void, db::DbError>{};
  }

  const core::ParsedFeed& doc = parsed->feed;
  auto judge = filter::rejected_new(blocking, db, ai, feed, doc);
  auto rejected = co_await std::move(judge);
  if (!rejected) co_return unexpected(std::move(rejected).error());

  std::vector<core::Instant> times;
  times.reserve(doc.items.size());
  for (const auto& item : doc.items) times.push_back(item.published_at);
  auto next = next_after_success(times, feed, now);

  auto store = [&] {
    model::FetchRecord record{model::FetchRecord::Fetched{parsed->validators, std::cref(doc)}};
    return db.record_fetch(feed.id, record, now, next);
  };
  auto inserted = co_await blocking::run_blocking(blocking, std::move(store));
  if (!inserted) co_return unexpected(std::move(inserted).error());

  std::uint64_t hidden = 0;
  if (!rejected->empty()) {
    auto hide = [&] { return db.set_hidden(feed.id, *rejected, {}); };
    auto counts = co_await blocking::run_blocking(blocking, std::move(hide));
    if (!counts) co_return unexpected(std::move(counts).error());
    hidden = counts->first;
  }

  if (parsed->moved_to) {
    auto move = [&] { return db.set_feed_url(feed.id, *parsed->moved_to); };
    auto moved = co_await blocking::run_blocking(blocking, std::move(move));
    if (!moved && moved.error().is(db::DbError::Kind::AlreadyExists)) {
      logging::warn(kTarget, "feed moved to a URL that is already subscribed",
                    {{"from", feed.url.href()}, {"to", parsed->moved_to->href()}});
    } else if (!moved) {
      co_return unexpected(std::move(moved).error());
    }
  }

  events.send(FeedRefreshed{feed.slug, *inserted > hidden ? *inserted - hidden : 0});
  co_return core::Result<void, db::DbError>{};
}

asio::awaitable<core::Result<void, db::DbError>> record_failure(asio::thread_pool& blocking, const db::Db& db,
                                                                const EventSender& events,
                                                                const model::Feed& feed,
                                                                const fetch::FetchError& error,
                                                                BatchHealth health, core::Instant now) {
  using core::unexpected;
  if (health == BatchHealth::Offline) {
    auto postpone = [&] {
      return db.record_fetch(feed.id, model::FetchRecord{model::FetchRecord::Postponed{}}, now,
                             now + OFFLINE_POSTPONEMENT);
    };
    auto postponed = co_await blocking::run_blocking(blocking, std::move(postpone));
    if (!postponed) co_return unexpected(std::move(postponed).error());
    co_return core::Result<void, db::DbError>{};
  }

  std::optional<core::Duration> retry_after;
  if (const auto* later = std::get_if<fetch::FetchError::RetryLater>(&error.value)) retry_after = later->retry_after;

  auto read_times = [&] { return db.recent_publish_times(feed.id, RECENT_TIMES); };
  auto times = co_await blocking::run_blocking(blocking, std::move(read_times));
  if (!times) co_return unexpected(std::move(times).error());
  auto interval = schedule::adaptive_interval(*times, now);
  std::uint32_t errors = feed.error_count == UINT32_MAX ? UINT32_MAX : feed.error_count + 1;
  schedule::Outcome::Failure failure{errors, retry_after};
  auto next = schedule::next_fetch_at(now, failure, interval, feed.id.value);

  std::string text = error.text();
  auto store = [&] { return db.record_fetch(feed.id, model::FetchRecord{model::FetchRecord::Failed{text}}, now, next); };
  auto stored = co_await blocking::run_blocking(blocking, std::move(store));
  if (!stored) co_return unexpected(std::move(stored).error());
  events.send(FeedFailed{feed.slug, text});
  co_return core::Result<void, db::DbError>{};
}

}  // namespace poller
