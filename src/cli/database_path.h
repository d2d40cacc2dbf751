#pragma once
// Which library file the programs open.
#include <filesystem>
#include <optional>

#include "cli/error.h"
#include "cli/grammar.h"
#include "core/result.h"

namespace cli {

// The given path unchanged, else "larkspindle/larkspindle.db" in the per-user data directory;
// creates the folder that will hold the file.
core::Result<std::filesystem::path, Error> database_path(const std::optional<std::filesystem::path>& given,
                                                         const Env& env);

// The per-user data directory: $XDG_DATA_HOME when it is absolute, else ~/.local/share
// (on macOS ~/Library/Application Support); nothing without a home directory.
std::optional<std::filesystem::path> data_dir(const Env& env);

}  // namespace cli
