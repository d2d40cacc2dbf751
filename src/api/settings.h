#pragma once
// The device's AI settings: the reader's own key for the AI service (stored sealed, shown only
// as a hint, checked with the service before it is stored) and the switch of the AI features.
#include "api/answer.h"
#include "api/shape.h"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

namespace api::settings {

struct NewApiKey {
  std::string key;
};
struct Ai {
  bool enabled = false;
};

// GET /api/settings: 200 {ai_enabled, api_key: {hint, refused} or null}.
boost::asio::awaitable<Answer> show(AppState state);
// PUT /api/settings/api-key: 204. The key, trimmed, is tried with the AI service first and
// stored (sealed, with its hint, not refused) only when the service accepts it; the switch
// keeps its value.
boost::asio::awaitable<Answer> save_api_key(AppState state, NewApiKey body);
// Tries `key` with the service; none when it accepts it, else the error to answer: a refusal
// is 400, no usable answer 502.
boost::asio::awaitable<std::optional<ApiError>> check_key(AppState state, std::string key);
// DELETE /api/settings/api-key: 204; forgets the key and turns AI off.
boost::asio::awaitable<Answer> remove_api_key(AppState state);
// PUT /api/settings/ai: 204; turning on without a saved key is 400.
boost::asio::awaitable<Answer> set_ai(AppState state, Ai body);

}  // namespace api::settings

template <>
struct api::Shape<api::settings::NewApiKey> {
  static constexpr std::string_view name = "NewApiKey";
  static constexpr auto members = std::tuple{api::member("key", &api::settings::NewApiKey::key)};
};
template <>
struct api::Shape<api::settings::Ai> {
  static constexpr std::string_view name = "Ai";
  static constexpr auto members = std::tuple{api::member("enabled", &api::settings::Ai::enabled)};
};
