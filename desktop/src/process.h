#pragma once
// Runs a program found through the search path with its own arguments (no shell), without
// standard input, and waits for it: its exit status and both outputs.
#include <string>
#include <vector>

#include "core/result.h"

namespace process {

struct Ended {
  int status = 0;  // the exit status; 128 + the signal's number when a signal ended it
  std::string out;
  std::string err;
};

// The error is the reason the program could not be started.
core::Result<Ended, std::string> run(const std::string& program, const std::vector<std::string>& args);

}  // namespace process
