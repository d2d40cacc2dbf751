#pragma once
// The account flows of the sync routes and commands: asking for a sign-in code, signing in
// with it, the account record, signing out, and the AI key the service keeps. Store calls run
// on `blocking`; each flow sends its requests with the given client.
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/result.h"
#include "db/db.h"
#include "sync/client.h"
#include "sync/error.h"

namespace larkspindle::sync {

using Done = core::Result<void, SyncError>;

// Asks the service at `base` to e-mail a code to `email` (sent as given).
boost::asio::awaitable<Done> send_code(const Client& client, std::string_view base, std::string email);

// Exchanges the code for a session token and signs this device in with `base` stored exactly
// as given, which turns sync on. A 401 or any status 400 to 403 is WrongCode; nothing is
// stored then, nor when no usable token came back.
boost::asio::awaitable<Done> finish_login(boost::asio::thread_pool& blocking, const db::Db& db,
                                          const Client& client, std::string base, std::string email,
                                          std::string code);

// The account record for the signed-in account; none (and no request) without one.
boost::asio::awaitable<core::Result<std::optional<Access>, SyncError>> access(boost::asio::thread_pool& blocking,
                                                                              const db::Db& db,
                                                                              const Client& client);

// Ends the session at the service when possible (a failure is only logged), then always here.
boost::asio::awaitable<Done> logout(boost::asio::thread_pool& blocking, const db::Db& db, const Client& client);

enum class CloudKey { Set, UseSaved, Remove };
// Sets `key` (trimmed), sends the key saved on this device, or removes the key at the service.
// Without an account: SignedOut. Nothing is stored here.
boost::asio::awaitable<Done> set_cloud_orrinbay_key(boost::asio::thread_pool& blocking, const db::Db& db,
                                                    const Client& client, CloudKey action,
                                                    std::string key = {});

}  // namespace larkspindle::sync
