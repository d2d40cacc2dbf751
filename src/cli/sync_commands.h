#pragma once
// `larkspindle sync`: the account, what has not synced yet, signing out. This build carries no
// client of the sync service, so only what needs none of its requests is done here.
#include <string>

#include <boost/asio/awaitable.hpp>

#include "cli/error.h"
#include "cli/grammar.h"
#include "cli/run.h"
#include "core/result.h"
#include "db/db.h"

namespace cli {

// `api` is the base URL of a sign-in; the other actions use the one stored with the account.
boost::asio::awaitable<core::Result<void, Error>> sync_command(const Context& ctx, db::Db db, std::string api,
                                                               SyncAction action);

}  // namespace cli
