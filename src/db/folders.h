#pragma once
// Folders.
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "db/error.h"
#include "db/sqlite.h"
#include "model.h"

namespace db::folders {

// A slug for a folder named `name` that no other folder holds (`own`, when given, is left out
// so that a renamed folder may keep its slug). Runs on the caller's connection or transaction.
core::Result<std::string, DbError> free_folder_slug(Connection& conn, std::string_view name,
                                                    std::optional<model::FolderId> own);

}  // namespace db::folders
