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

// Threads for blocking work: store calls, parsing, and every transfer in progress (a batch
// runs up to 8 at once beside the server's other work).
unsigned blocking_threads() { return std::max(16u, 2 * std::thread::hardware_concurrency()); }

int main_task(boost::asio::io_context& io, boost::asio::thread_pool& blocking, const std::vector<std::string>& args) {
  logging::install(logging::filter_from_env());
  cli::Env env = cli::process_env();
  auto parsed = cli::parse(args, env);
  if (auto* exit = std::get_if<cli::ParseExit>(&parsed)) {
    std::fputs(exit->out.c_str(), stdout);
    std::fputs(exit->err.c_str(), stderr);
    return exit->status;
  }
  cli::Context ctx{blocking, env};
  auto done = boost::asio::co_spawn(io, cli::run(std::get<cli::Cli>(std::move(parsed)), ctx), boost::asio::use_future);
  std::optional<cli::Error> failure;
  try {
    auto result = done.get();
    if (!result) failure = std::move(result).error();
  } catch (const std::exception& e) {
    failure = cli::Error(e.what());
  }
  if (!failure) return 0;
  cli::flush();
  std::fputs(failure->line().c_str(), stderr);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  std::optional<server::Runtime> runtime;
  std::optional<boost::asio::thread_pool> blocking;
  try {
    runtime.emplace();
    blocking.emplace(blocking_threads());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "could not build the async runtime: %s\n", e.what());
    return 101;
  }
  int status = main_task(runtime->context(), *blocking, args);
  // Tasks still alive stop with the runtime; the blocking pool finishes the work in hand.
  runtime.reset();
  blocking->join();
  return status;
}
