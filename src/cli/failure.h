#pragma once
// Typed errors of the server library as command-line errors, and paths shown in messages.
#include <filesystem>
#include <string>

#include "cli/error.h"
#include "core/utf8.h"
#include "db/error.h"

namespace cli {

// The store error's text, then its own cause.
Error from_db(const db::DbError& e);
// The library at `path` could not be opened: "could not open {}" and the store error, or the
// store error alone when it names the library itself (can't be written, busy).
Error opening_failed(const db::DbError& e, const std::filesystem::path& path);

// A path as text for messages: bytes that are not UTF-8 become U+FFFD.
inline std::string display(const std::filesystem::path& p) { return utf8::decode_lossy(p.native()); }

}  // namespace cli
