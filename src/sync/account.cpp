/*
 * Runs the account flows of the sync service. Flows that need the account first read it on the
 * blocking pool and return that read's error when it fails. Session requests go through an Api
 * built from the account, while sign-in and sign-out post JSON directly. logout clears the local
 * account whatever the service answers.
 */
#include "sync/account.h"

#include "core/utf8.h"
#include "log.h"
#include "sync/store.h"

namespace larkspindle::sync {

namespace asio = boost::asio;
using json = nlohmann::json;

namespace {

constexpr std::string_view kTarget = "larkspindle::sync";

std::string trimmed(std::string_view s) { return std::string(utf8::trim_white_space(s)); }

// Visible ASCII and tab only: the token goes back into a header.
bool usable_token(const std::string& t) {
  // Bytes 32 to 126 plus tab pass; any control or non-ASCII byte rejects the token.
  for (unsigned char c : t)
    if (c != '\t' && (c < 32 || c > 126)) return false;
  return true;
}

asio::awaitable<core::Result<std::optional<db::SyncAccount>, SyncError>> read_account(asio::thread_pool& blocking,
                                                                                       const db::Db& db) {
  auto job = [&db] { return db.sync_account(); };
  co_return co_await store(blocking, std::move(job));
}

}  // namespace

asio::awaitable<Done> send_code(const Client& client, std::string_view base, std::string email) {
  json body = {{"email", std::move(email)}, {"type", "sign-in"}};
  auto sent = co_await post_json(client, url(base, "/api/auth/email-otp/send-verification-otp"), body, std::nullopt);
  if (!sent) co_return core::unexpected(std::move(sent).error());
  co_return Done();
}

asio::awaitable<Done> finish_login(asio::thread_pool& blocking, const db::Db& db, const Client& client,
                                   std::string base, std::string email, std::string code) {
  // The email is trimmed before both the request and the stored account, so the two match;
  // send_code sends it untrimmed.
  email = trimmed(email);
  json body = {{"email", email}, {"otp", trimmed(code)}};
  auto signed_in = co_await post_json(client, url(base, "/api/auth/sign-in/email-otp"), body, std::nullopt);
  if (!signed_in) {
    const auto& e = signed_in.error();
    auto status = e.status();
    // Client::send reports 401 as SignedOut, so that kind is matched alongside the 400 to 403
    // range.
    if (e.is<SyncError::SignedOut>() || (status && *status >= 400 && *status <= 403))
      co_return core::unexpected(SyncError(SyncError::WrongCode{}));
    co_return core::unexpected(std::move(signed_in).error());
  }
  // A 2xx answer without the set-auth-token header, or with one holding control or non-ASCII
  // bytes, is reported as a Status 200 error and nothing is stored.
  const std::string* token = signed_in->headers.find("set-auth-token");
  if (!token || !usable_token(*token))
    co_return core::unexpected(SyncError(SyncError::Status{200, "signed in, but no session token came back"}));
  auto job = [&db, &base, &email, token = *token] { return db.sign_in_sync(base, email, token); };
  co_return co_await store(blocking, std::move(job));
}

asio::awaitable<core::Result<std::optional<Access>, SyncError>> access(asio::thread_pool& blocking,
                                                                       const db::Db& db, const Client& client) {
  auto account = co_await read_account(blocking, db);
  if (!account) co_return core::unexpected(std::move(account).error());
  if (!*account) co_return std::optional<Access>();
  // The account moves into the Api, which sends its token as the bearer of each request.
  Api api(std::move(**account), client);
  auto record = co_await api.access();
  if (!record) co_return core::unexpected(std::move(record).error());
  co_return std::optional<Access>(*record);
}

asio::awaitable<Done> logout(asio::thread_pool& blocking, const db::Db& db, const Client& client) {
  auto account = co_await read_account(blocking, db);
  if (!account) co_return core::unexpected(std::move(account).error());
  if (*account) {
    // The sign-out goes to the account's own stored api_url, with its session token.
    auto out = co_await post_json(client, url((*account)->api_url, "/api/auth/sign-out"), json::object(),
                                  (*account)->token);
    // A failed remote sign-out falls through to the local one, so an unreachable service does not
    // keep this device signed in.
    if (!out)
      logging::warn(kTarget, "couldn't sign out in the cloud; signing out here anyway",
                    {{"error", out.error().message()}});
  }
  auto job = [&db] { return db.sign_out_sync(); };
  co_return co_await store(blocking, std::move(job));
}

asio::awaitable<Done> set_cloud_orrinbay_key(asio::thread_pool& blocking, const db::Db& db, const Client& client,
                                             CloudKey action, std::string key) {
  auto account = co_await read_account(blocking, db);
  if (!account) co_return core::unexpected(std::move(account).error());
  if (!*account) co_return core::unexpected(SyncError(SyncError::SignedOut{}));
  Api api(std::move(**account), client);
  // Remove ignores key; UseSaved replaces it with the device's saved key, or fails with NoKeyHere
  // when there is none; Set sends key as given, trimmed at the end.
  if (action == CloudKey::Remove) co_return co_await api.delete_orrinbay_key();
  if (action == CloudKey::UseSaved) {
    auto job = [&db] { return db.saved_api_key(); };
    auto saved = co_await store(blocking, std::move(job));
    if (!saved) co_return core::unexpected(std::move(saved).error());
    if (!*saved) co_return core::unexpected(SyncError(SyncError::NoKeyHere{}));
    key = std::move(**saved);
  }
  co_return co_await api.put_orrinbay_key(trimmed(key));
}

}  // namespace larkspindle::sync
