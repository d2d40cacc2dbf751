#pragma once
// One sync pass: every recorded change pushed in batches, then every remote change beyond the
// pull position pulled page by page and applied. A 401 signs the device out here.
#include <cstdint>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/result.h"
#include "db/db.h"
#include "sync/client.h"
#include "sync/error.h"

namespace larkspindle::sync {

struct SyncReport {
  std::uint64_t pushed = 0;  // sent, refused ones included
  std::uint64_t pulled = 0;  // received
};

// A report of zeros without any request when nobody is signed in. Store calls run on
// `blocking`. Takes no lock: callers that must not overlap see to that.
boost::asio::awaitable<core::Result<SyncReport, SyncError>> sync_once(boost::asio::thread_pool& blocking,
                                                                      db::Db db, Client client);

// The pass's body for an account already read.
boost::asio::awaitable<core::Result<SyncReport, SyncError>> run(boost::asio::thread_pool& blocking,
                                                                const db::Db& db, const Api& api);

}  // namespace larkspindle::sync
