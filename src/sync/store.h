#pragma once
// Store calls from sync coroutines: run on the blocking pool, a DbError turned into
// SyncError::Db.
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "blocking.h"
#include "core/result.h"
#include "sync/error.h"

namespace larkspindle::sync {

// `f()` gives a core::Result<T, db::DbError>.
template <class F>
auto store(boost::asio::thread_pool& pool, F f)
    -> boost::asio::awaitable<core::Result<typename std::invoke_result_t<F&>::value_type, SyncError>> {
  using T = typename std::invoke_result_t<F&>::value_type;
  auto r = co_await blocking::run_blocking(pool, std::move(f));
  if (!r) co_return core::unexpected(SyncError(std::move(r).error()));
  if constexpr (std::is_void_v<T>) {
    co_return core::Result<void, SyncError>();
  } else {
    co_return std::move(*r);
  }
}

}  // namespace larkspindle::sync
