#include "api/filters.h"

namespace asio = boost::asio;

namespace api::filters {

asio::awaitable<Answer> show(AppState state, std::string slug) {
  auto job = [db = state.db, slug = std::move(slug)]() -> Answer {
    auto id = db.feed_id(slug);
    if (!id) return core::unexpected(ApiError::from(id.error()));
    auto f = db.filters(*id);
    if (!f) return core::unexpected(ApiError::from(f.error()));
    return json_answer(200, nlohmann::ordered_json(*f));
  };
  co_return co_await store(state, std::move(job));
}

}  // namespace api::filters
