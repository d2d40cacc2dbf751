// The `larkspindle` command: builds the runtime, installs the log output, parses the command
// line and runs it; a failure becomes one "error: " line and status 1.
#include <cstdio>
#include <exception>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "cli/grammar.h"
#include "cli/output.h"
#include "cli/run.h"
#include "log.h"
#include "server/runtime.h"

namespace {

// Threads for blocking work (store calls, parsing, file reads), sized for the subcommand.
// Transfers hold none: they run on the event loop. A server or a refresh parses up to one
// document per core beside the store calls of the API and the recording of results; `add`
// parses one address at a time; the rest only read and write the library. Threads are costly
// to start, and `ls` is typed often.
unsigned blocking_threads(const cli::Command& command) {
  if (std::holds_alternative<cli::Serve>(command) || std::holds_alternative<cli::Refresh>(command))
    return std::max(2u, std::thread::hardware_concurrency()) + 2;
  return 2;
}

// `blocking` is made here, once the subcommand is known, and dropped by the caller after the
// runtime, so that no frame the runtime still holds outlives the pool it refers to.
int main_task(server::Runtime& runtime, std::optional<boost::asio::thread_pool>& pool,
              const std::vector<std::string>& args) {
  logging::install(logging::filter_from_env());
  cli::Env env = cli::process_env();
  auto parsed = cli::parse(args, env);
  if (auto* exit = std::get_if<cli::ParseExit>(&parsed)) {
    std::fputs(exit->out.c_str(), stdout);
    std::fputs(exit->err.c_str(), stderr);
    return exit->status;
  }
  cli::Cli command_line = std::get<cli::Cli>(std::move(parsed));
  boost::asio::thread_pool& blocking = pool.emplace(blocking_threads(command_line.command));
  auto& io = runtime.context();
  cli::Context ctx{blocking, transfer::Transfers(io.get_executor()), env};
  auto done = boost::asio::co_spawn(io, cli::run(std::move(command_line), ctx), boost::asio::use_future);
  std::optional<cli::Error> failure;
  try {
    auto result = done.get();
    if (!result) failure = std::move(result).error();
  } catch (const std::exception& e) {
    failure = cli::Error(e.what());
  }
  // Work still in the pool finishes first: its completions go to the runtime, which must
  // still exist then; tasks still alive stop with the runtime afterwards. The runtime's threads
  // are joined before the pool, so that none of them hands the pool new work after its join.
  runtime.stop();
  blocking.join();
  if (!failure) return 0;
  cli::flush();
  std::fputs(failure->line().c_str(), stderr);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  std::optional<boost::asio::thread_pool> blocking;
  std::optional<server::Runtime> runtime;
  try {
    runtime.emplace();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "could not build the async runtime: %s\n", e.what());
    return 101;
  }
  return main_task(*runtime, blocking, args);
}
