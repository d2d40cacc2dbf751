#pragma once
// One sync pass: every recorded change pushed in batches, then the remote changes beyond the
// pull position pulled page by page for as long as the pages move on, and applied. A pass whose
// account is signed out or replaced meanwhile stops and applies nothing more. How it ended is
// stored for the status; a 401 ends the session here, keeping what waits to be sent.
#include <cstdint>
#include <functional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/result.h"
#include "db/db.h"
#include "sync/client.h"
#include "sync/clock.h"
#include "sync/error.h"

namespace larkspindle::sync {

// Pages in a row that bring no change, each moving the position on, after which a pass stops:
// a service that says `more` for ever must not hold the pass. Pages with changes never count.
inline constexpr std::uint32_t MAX_EMPTY_PAGES = 20;

struct SyncReport {
  std::uint64_t pushed = 0;  // sent, refused ones included
  std::uint64_t pulled = 0;  // received
  bool more = false;         // the pass stopped at MAX_EMPTY_PAGES while the service had more
};

// This device's clock in Unix milliseconds, which pulled stamps are held against.
using WallClock = std::function<std::int64_t()>;

// A report of zeros without any request when nobody is signed in. Store calls run on
// `blocking`. Takes no lock: callers that must not overlap see to that. How far the stamps of
// other devices showed this device's clock behind is stored for the status.
boost::asio::awaitable<core::Result<SyncReport, SyncError>> sync_once(boost::asio::thread_pool& blocking,
                                                                      db::Db db, Client client,
                                                                      WallClock wall = wall_ms);

// The pass's body for an account already read.
boost::asio::awaitable<core::Result<SyncReport, SyncError>> run(boost::asio::thread_pool& blocking,
                                                                const db::Db& db, const Api& api,
                                                                const WallClock& wall);

}  // namespace larkspindle::sync
