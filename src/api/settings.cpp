#include "api/settings.h"

#include "core/utf8.h"
#include "tuko.h"

namespace asio = boost::asio;

namespace api::settings {

asio::awaitable<Answer> show(AppState state) {
  auto answer = [](const core::Result<db::Settings, db::DbError>& s) -> Answer {
    if (!s) return core::unexpected(ApiError::from(s.error()));
    nlohmann::ordered_json out;
    out["ai_enabled"] = s->ai_enabled;
    out["api_key"] = s->api_key ? nlohmann::ordered_json(*s->api_key) : nlohmann::ordered_json(nullptr);
    return json_answer(200, out);
  };
  // A read this small costs less than the trip to the blocking pool and back, so it is made
  // here whenever the library's connection is free.
  if (auto now = state.db.settings_at_once()) co_return answer(*now);
  auto job = [db = state.db, answer] { return answer(db.settings()); };
  co_return co_await store(state, std::move(job));
}

asio::awaitable<std::optional<ApiError>> check_key(AppState state, std::string key) {
  auto task = tuko::Tuko::check_key(tuko::client(state.fetcher.transfers()), state.ai_endpoint, std::move(key));
  auto checked = co_await std::move(task);
  if (checked) co_return std::nullopt;
  if (checked.error().is_key_refused())
    co_return ApiError::bad_request("Orrinbay didn't accept this key");
  co_return ApiError::bad_gateway("Orrinbay couldn't be reached to check the key; try again (" +
                                  checked.error().text() + ")");
}

asio::awaitable<Answer> save_api_key(AppState state, NewApiKey body) {
  std::string key(utf8::trim_white_space(body.key));
  if (key.empty()) co_return core::unexpected(ApiError::bad_request("the API key is empty"));
  auto check = check_key(state, key);
  if (auto refused = co_await std::move(check)) co_return core::unexpected(std::move(*refused));
  auto job = [db = state.db, key = std::move(key)]() -> Answer {
    if (auto r = db.set_api_key(key); !r) return core::unexpected(ApiError::from(r.error()));
    return empty_answer(204);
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
