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
  desktop::Outcome outcome = desktop::run(desktop::Options{std::move(*config)});
  if (!outcome.restart) return outcome.status;
  std::string error = platform::restart_process(argv);
  std::fprintf(stderr, "could not restart larkspindle: %s\n", error.c_str());
  return 1;
}
