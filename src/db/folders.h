#pragma once
// Folders: one level deep, in an order the reader sets by hand.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "db/error.h"
#include "db/sqlite.h"
#include "model.h"

namespace db::folders {

// A slug for a folder named `name` that no other folder holds (`own`, when given, is left out
// so that a renamed folder may keep its slug). Runs on the caller's connection or transaction.
core::Result<std::string, DbError> free_folder_slug(Connection& conn, std::string_view name,
                                                    std::optional<model::FolderId> own);

// The folder of exactly this name, created (last in order) when there is none; on the caller's
// connection or transaction.
core::Result<model::Folder, DbError> ensure_folder(Connection& conn, std::string_view name);

// Every folder, ordered by position, then id.
core::Result<std::vector<model::Folder>, DbError> list(Connection& conn);

}  // namespace db::folders
