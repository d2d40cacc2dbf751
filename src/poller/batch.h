#pragma once
// One poll batch: fetch the due feeds concurrently (at most BATCH_FETCHES at once, at most
// ORIGIN_FETCHES per origin), record each result in the order the fetches finish, judge
// whether the failures mean the machine is offline, and announce the progress.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/result.h"
#include "core/time.h"
#include "core/url.h"
#include "db/db.h"
#include "fetch.h"
#include "model.h"
#include "poller/event.h"
#include "poller/handle.h"
#include "tuko.h"

namespace poller {

inline constexpr std::size_t BATCH_FETCHES = 8;
inline constexpr std::size_t ORIGIN_FETCHES = 2;
// Fetched bodies waiting for the parser or being parsed, at most. A fetch whose body finds
// no place keeps its network permits until one frees, so no more than BATCH_FETCHES +
// BATCH_PARSES bodies are ever held.
inline constexpr std::size_t BATCH_PARSES = 8;
inline constexpr std::uint32_t PROBE_CANDIDATES = 10;
inline constexpr std::uint32_t RECENT_TIMES = 20;
// How far an offline batch moves its failed feeds, without schedule or jitter.
inline constexpr core::Duration OFFLINE_POSTPONEMENT = core::Duration::seconds(60);

// The key of the per-origin limit: the URL's origin serialised ("null" when opaque).
std::string origin(const url::Url& url);

// Fetches and records `feeds` (in due-list order) with `now` as the time of every fetch,
// schedule and postponement. Never fails: every problem is logged, recorded or announced.
// Store calls and parsing run on `blocking`. Abandoning the batch (cancelling the await)
// cancels the fetches still running and announces nothing more.
boost::asio::awaitable<BatchHealth> run_batch(boost::asio::thread_pool& blocking, db::Db db,
                                              fetch::Fetcher fetcher, std::optional<tuko::Tuko> ai,
                                              EventSender events, std::vector<model::Feed> feeds,
                                              core::Instant now);

using Failure = std::pair<model::Feed, fetch::FetchError>;

// Whether the network is reachable, judged by fetching one error-free feed of an origin that
// did not fail in this batch. True unless that fetch times out or meets a network error.
boost::asio::awaitable<bool> probe(boost::asio::thread_pool& blocking, const db::Db& db,
                                   const fetch::Fetcher& fetcher, const std::vector<Failure>& failures,
                                   core::Instant now);

// Reference arguments of the recording steps must live until the call has been awaited.

// Stores one successful fetch (new articles, validators, schedule, a permanent move), hides
// the new articles that the feed's filters reject, then announces feed_refreshed.
boost::asio::awaitable<core::Result<void, db::DbError>> record_success(
    boost::asio::thread_pool& blocking, const db::Db& db, const EventSender& events,
    const std::optional<tuko::Tuko>& ai, const model::Feed& feed, const fetch::Fetched& fetched,
    core::Instant now);

// Online: stores the failure with the back-off schedule and announces feed_failed. Offline:
// postpones the feed by OFFLINE_POSTPONEMENT, keeping its error count, and announces nothing.
boost::asio::awaitable<core::Result<void, db::DbError>> record_failure(
    boost::asio::thread_pool& blocking, const db::Db& db, const EventSender& events,
    const model::Feed& feed, const fetch::FetchError& error, BatchHealth health, core::Instant now);

}  // namespace poller
