#include "api/feeds.h"

#include "add_feed.h"
#include "core/control_chars.h"
#include "tuko.h"

namespace asio = boost::asio;

namespace api::feeds {

asio::awaitable<Answer> subscribe(AppState state, Subscribe body) {
  auto address = add_feed::parse_input(body.url);
  if (!address) co_return core::unexpected(ApiError::bad_request("not a web address: " + body.url));
  // Read whether or not a folder is given.
  auto from_settings = tuko::Tuko::from_settings(*state.blocking, tuko::client(state.fetcher.transfers()), state.db,
                                                 state.ai_endpoint);
  auto ai = co_await std::move(from_settings);
  if (!ai) co_return core::unexpected(ApiError::from(ai.error()));
  add_feed::FolderChoice choice{add_feed::FolderChoice::Unfiled{}};
  if (body.folder) {
    auto job = [db = state.db, slug = *body.folder] { return db.folder_id(slug); };
    auto id = co_await store(state, std::move(job));
    if (!id) co_return core::unexpected(ApiError::from(id.error()));
    choice.kind = add_feed::FolderChoice::Given{*id};
  } else if (*ai) {
    choice.kind = add_feed::FolderChoice::Ask{std::move(**ai)};
  }
  auto task = add_feed::add_feed(*state.blocking, state.fetcher, state.db, std::move(*address),
                                 std::move(choice), core::Instant::now());
  auto added = co_await std::move(task);
  if (!added) co_return core::unexpected(ApiError::from(added.error()));
  co_return json_answer(201, nlohmann::ordered_json(*added));
}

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
  // Such a title would not reach other devices intact.
  if (body.title && utf8::has_control(*body.title))
    co_return core::unexpected(ApiError::bad_request(std::string(utf8::CONTROL_IN_TITLE)));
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

asio::awaitable<Answer> refresh(AppState state, Refresh body) {
  auto job = [db = state.db, b = std::move(body)]() -> core::Result<std::uint64_t, ApiError> {
    using S = model::RefreshScope;
    if (b.feed && b.folder)
      return core::unexpected(ApiError::bad_request("refresh either a feed or a folder"));
    S scope{S::All{}};
    if (b.feed) {
      auto id = db.feed_id(*b.feed);
      if (!id) return core::unexpected(ApiError::from(id.error()));
      scope.kind = S::Feed{*id};
    } else if (b.folder) {
      auto id = db.folder_id(*b.folder);
      if (!id) return core::unexpected(ApiError::from(id.error()));
      scope.kind = S::Folder{*id};
    }
    auto n = db.refresh(scope, core::Instant::now());
    if (!n) return core::unexpected(ApiError::from(n.error()));
    return *n;
  };
  auto scheduled = co_await store(state, std::move(job));
  if (!scheduled) co_return core::unexpected(std::move(scheduled).error());
  state.poller.wake();
  co_return json_answer(202, nlohmann::ordered_json{{"scheduled", *scheduled}});
}

}  // namespace api::feeds
