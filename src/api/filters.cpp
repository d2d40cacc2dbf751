#include "api/filters.h"

#include "filter.h"
#include "tuko.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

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

asio::awaitable<Answer> save(AppState state, std::string slug, NewFilters body) {
  auto changed = filter::Filters::make(std::move(body.wanted), std::move(body.unwanted));
  // The feed's id when the texts changed and were stored; none when they were as stored.
  auto job = [db = state.db, slug, changed]() -> core::Result<std::optional<model::FeedId>, ApiError> {
    auto id = db.feed_id(slug);
    if (!id) return core::unexpected(ApiError::from(id.error()));
    auto stored = db.filters(*id);
    if (!stored) return core::unexpected(ApiError::from(stored.error()));
    if (*stored == changed) return std::optional<model::FeedId>();
    if (auto r = db.set_filters(*id, changed); !r) return core::unexpected(ApiError::from(r.error()));
    return std::optional<model::FeedId>(*id);
  };
  auto feed = co_await store(state, std::move(job));
  if (!feed) co_return core::unexpected(std::move(feed).error());
  if (!*feed) co_return empty_answer(204);

  auto for_filters = tuko::Tuko::for_filters(*state.blocking, tuko::client(state.fetcher.transfers()), state.db,
                                                 state.ai_endpoint);
  auto ai = co_await std::move(for_filters);
  if (!ai) co_return core::unexpected(ApiError::from(ai.error()));

  // Nothing waits for the task: the answer goes out now, the outcome as an event later.
  filter::Announce announce = [poller = state.poller](poller::PollerEvent e) {
    poller.announce(std::move(e));
  };
  auto task = filter::filters_changed(*state.blocking, state.db, std::move(announce), **feed,
                                      std::move(slug), std::move(changed), std::move(*ai));
  asio::co_spawn(co_await asio::this_coro::executor, std::move(task), asio::detached);
  co_return empty_answer(204);
}

}  // namespace api::filters
