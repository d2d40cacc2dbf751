// The `larkspindle-desktop` program: the reading page in a native window, served by the server
// running inside this process.
#include <cstdio>
#include <string>

#include "config.h"
#include "platform/platform.h"
#include "shell.h"

int main(int, char** argv) {
  auto config = desktop::AppConfig::built_in();
  if (!config) {
    std::fprintf(stderr, "larkspindle could not start: %s\n", config.error().c_str());
    return 101;
  }
  // Read now: once an update has replaced the program file, this process's own link to its
  // executable names the old, removed one.
  auto executable = platform::executable_path();
  desktop::Options options{std::move(*config)};
  if (executable) options.executable = [executable] { return executable; };
  desktop::Outcome outcome = desktop::run(std::move(options));
  if (!outcome.restart) return outcome.status;
  if (!executable) {
    std::fprintf(stderr, "could not restart larkspindle: %s\n", executable.error().c_str());
    return 1;
  }
  std::string error = platform::restart_process(*executable, argv);
  std::fprintf(stderr, "could not restart larkspindle: %s\n", error.c_str());
  return 1;
}
