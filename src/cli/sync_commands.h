#pragma once
// `larkspindle sync`: sign in with a code sent by e-mail, the account and what has not synced
// yet, one pass at once, signing out, and the AI key that the sync service keeps.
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

// Prints `prompt` and a space, then reads one line of standard input, trimmed; the end of input
// gives the empty text. Fails with the operating system's text.
core::Result<std::string, Error> ask(std::string_view prompt);

}  // namespace cli
