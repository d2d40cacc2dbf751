#pragma once
// What the route handlers share: their result type, the success answers, and store calls
// moved off the event loop.
#include "api/error.h"
#include "api/state.h"
#include "blocking.h"
#include "core/result.h"
#include "server/http.h"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <utility>

namespace api {

// A handler's outcome: its success answer, or the error to answer with.
using Answer = core::Result<server::Response, ApiError>;

// `status` with the compact JSON (members in the order they were added).
server::Response json_answer(unsigned status, const nlohmann::ordered_json& body);
// `status` with JSON already written (by a JsonWriter).
server::Response json_answer(unsigned status, std::string body);
// `status` with JSON kept for many answers.
server::Response json_answer(unsigned status, server::SharedBytes body);
// `status` (204, say) with an empty body.
server::Response empty_answer(unsigned status);
server::Response to_response(Answer answer);

// `Renamed`, the answer of the feed title and folder rename routes: {"slug": the new slug}.
nlohmann::ordered_json renamed_json(std::string slug);

// `f()` on the blocking pool. Name the callable before the co_await (g++ 12 destroys a
// lambda temporary made inside the co_await expression twice):
//   auto job = [db = state.db] { return db.sidebar(); };
//   auto r = co_await store(state, std::move(job));
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> store(const AppState& state, F f) {
  return blocking::run_blocking(*state.blocking, std::move(f));
}

}  // namespace api
