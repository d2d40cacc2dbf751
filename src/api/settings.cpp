#include "api/settings.h"

namespace asio = boost::asio;

namespace api::settings {

asio::awaitable<Answer> show(AppState state) {
  auto job = [db = state.db]() -> Answer {
    auto s = db.settings();
    if (!s) return core::unexpected(ApiError::from(s.error()));
    nlohmann::ordered_json out;
    out["ai_enabled"] = s->ai_enabled;
    out["api_key"] = s->api_key ? nlohmann::ordered_json(*s->api_key) : nlohmann::ordered_json(nullptr);
    return json_answer(200, out);
  };
  co_return co_await store(state, std::move(job));
}

asio::awaitable<Answer> remove_api_key(AppState state) {
  auto job = [db = state.db]() -> Answer {
    if (auto r = db.clear_api_key(); !r) return core::unexpected(ApiError::from(r.error()));
    return empty_answer(204);
  };
  co_return co_await store(state, std::move(job));
}

asio::awaitable<Answer> set_ai(AppState state, Ai body) {
  auto job = [db = state.db, on = body.enabled]() -> Answer {
    auto r = db.set_ai_enabled(on);
    if (!r && r.error().is(db::DbError::Kind::NotFound))
      return core::unexpected(
          ApiError::bad_request("add a Orrinbay API key before turning on AI features"));
    if (!r) return core::unexpected(ApiError::from(r.error()));
    return empty_answer(204);
  };
  co_return co_await store(state, std::move(job));
}

}  // namespace api::settings
