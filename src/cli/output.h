#pragma once
// Standard output of the subcommands: results only; logs and the failure line go to standard
// error.
#include <cstdio>
#include <string>
#include <string_view>

namespace cli {

// Buffered; flush() where a line must be seen at once (a progress line, the address of serve).
inline void print(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }
inline void flush() { std::fflush(stdout); }

// Text that came from a feed or a file, fit for a terminal: control characters (C0 other than
// tab and line feed, DEL, C1) and bytes that are not UTF-8 become U+FFFD, so that a hostile
// title cannot move the cursor, retitle the window or recolour the terminal.
std::string terminal_text(std::string_view text);

}  // namespace cli
