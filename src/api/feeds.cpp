#include "api/feeds.h"

namespace asio = boost::asio;

namespace api::feeds {

asio::awaitable<Answer> unsubscribe(AppState state, std::string slug) {
  auto job = [db = state.db, slug = std::move(slug)]() -> Answer {
    auto id = db.feed_id(slug);
    if (!id) return core::unexpected(ApiError::from(id.error()));
    if (auto r = db.unsubscribe(*id); !r) return core::unexpected(ApiError::from(r.error()));
    return empty_answer(204);
  };
  co_return co_await store(state, std::move(job));
}

asio::awaitable<Answer> rename(AppState state, std::string slug, Title body) {
  auto job = [db = state.db, slug = std::move(slug), title = std::move(body.title)]() -> Answer {
    auto id = db.feed_id(slug);
    if (!id) return core::unexpected(ApiError::from(id.error()));
    auto renamed = db.set_custom_title(*id, title ? std::optional<std::string_view>(*title)
                                                  : std::nullopt);
    if (!renamed) return core::unexpected(ApiError::from(renamed.error()));
    return json_answer(200, renamed_json(std::move(*renamed)));
  };
  co_return co_await store(state, std::move(job));
}

asio::awaitable<Answer> move_to(AppState state, std::string slug, Position body) {
  auto job = [db = state.db, slug = std::move(slug), b = std::move(body)]() -> Answer {
    auto id = db.feed_id(slug);
    if (!id) return core::unexpected(ApiError::from(id.error()));
    std::optional<model::FolderId> folder;
    if (b.folder) {
      auto f = db.folder_id(*b.folder);
      if (!f) return core::unexpected(ApiError::from(f.error()));
      folder = *f;
    }
    if (auto r = db.move_feed(*id, folder, b.index); !r)
      return core::unexpected(ApiError::from(r.error()));
    return empty_answer(204);
  };
  co_return co_await store(state, std::move(job));
}

}  // namespace api::feeds
