#pragma once
// The cloud sync account for the page: its status, sign-in with a code sent by e-mail,
// sign-out, and the AI key that the sync service keeps to filter in the cloud.
#include "api/answer.h"
#include "api/shape.h"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace larkspindle::sync {
struct SyncError;
}

namespace api::sync {

struct Email {
  std::string email;
};
struct Code {
  std::string email;
  std::string code;
};
struct Key {
  std::string key;
};

// GET /api/sync: 200 {email, pending, access, access_error, last_synced_at, last_failure};
// signed out, `email` and `access` null without asking the service; `access` null and
// `access_error` its text whenever asking it fails. `last_failure` {error, at} is the last
// pass's failure, null once a pass succeeds; times are RFC 3339.
boost::asio::awaitable<Answer> show(AppState state);
// DELETE /api/sync: 204; signs out at the service when it can, and here always.
boost::asio::awaitable<Answer> sign_out(AppState state);
// PUT /api/sync/orrinbay-key: 204; an empty key (after trimming) is 400.
boost::asio::awaitable<Answer> set_orrinbay_key(AppState state, Key body);
// DELETE /api/sync/orrinbay-key: 204.
boost::asio::awaitable<Answer> remove_orrinbay_key(AppState state);
// POST /api/sync/orrinbay-key/from-this-device: 204; sends the key saved on this device.
boost::asio::awaitable<Answer> send_saved_orrinbay_key(AppState state);
// POST /api/sync/login: 204 once the service has sent a code to the trimmed address.
boost::asio::awaitable<Answer> start_login(AppState state, Email body);
// POST /api/sync/login/finish: 204; signs in, turns sync on and wakes the sync task.
boost::asio::awaitable<Answer> finish_login(AppState state, Code body);

// The key routes' mapping: no account is 422 "sign in to larkspindle Sync first", the rest as
// ApiError::from.
ApiError cloud_key_error(const larkspindle::sync::SyncError& e);

}  // namespace api::sync

template <>
struct api::Shape<api::sync::Email> {
  static constexpr std::string_view name = "Email";
  static constexpr auto members = std::tuple{api::member("email", &api::sync::Email::email)};
};
template <>
struct api::Shape<api::sync::Code> {
  static constexpr std::string_view name = "Code";
  static constexpr auto members =
      std::tuple{api::member("email", &api::sync::Code::email), api::member("code", &api::sync::Code::code)};
};
template <>
struct api::Shape<api::sync::Key> {
  static constexpr std::string_view name = "Key";
  static constexpr auto members = std::tuple{api::member("key", &api::sync::Key::key)};
};
