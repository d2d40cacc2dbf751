#pragma once
// The in-process server: the library from LARKSPINDLE_DB or the command line's default path,
// a listener on 127.0.0.1 at a port the system picks, and the same server that `serve` runs.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "cli/error.h"
#include "cli/grammar.h"
#include "core/result.h"
#include "server/server.h"

namespace desktop {

// Runs on the runtime that is to carry the server; store calls go to `blocking`.
boost::asio::awaitable<core::Result<server::Server, cli::Error>> start(boost::asio::thread_pool& blocking,
                                                                        cli::Env env);

}  // namespace desktop
