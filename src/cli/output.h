#pragma once
// Standard output of the subcommands: results only; logs and the failure line go to standard
// error.
#include <cstdio>
#include <string_view>

namespace cli {

// Buffered; flush() where a line must be seen at once (a progress line, the address of serve).
inline void print(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }
inline void flush() { std::fflush(stdout); }

}  // namespace cli
