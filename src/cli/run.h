#pragma once
// The one entry of the command line below start-up: opens the library and runs the subcommand.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "cli/error.h"
#include "cli/grammar.h"
#include "core/result.h"
#include "transfer.h"

namespace cli {

// What every subcommand may use of the process: the pool for blocking work (store calls,
// parsing, file reads), the transfers of its HTTP requests and the environment.
struct Context {
  boost::asio::thread_pool& blocking;
  transfer::Transfers transfers;
  Env env;
};

// Resolves the library path, opens the library ("could not open {}" on failure) and awaits the
// subcommand, whose result it passes on unchanged. The context must outlive the call.
boost::asio::awaitable<core::Result<void, Error>> run(Cli cli, const Context& ctx);

}  // namespace cli
