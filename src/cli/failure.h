#pragma once
// Typed errors of the server library as command-line errors, and paths shown in messages.
#include <filesystem>
#include <string>
#include <string_view>

#include "cli/error.h"
#include "db/error.h"

namespace cli {

// The store error's text, then its own cause.
Error from_db(const db::DbError& e);

// The text with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);
// A path as text for messages.
inline std::string display(const std::filesystem::path& p) { return lossy_utf8(p.native()); }

}  // namespace cli
