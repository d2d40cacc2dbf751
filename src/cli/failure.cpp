#include "cli/failure.h"

#include <optional>
#include <vector>

namespace cli {

// A store error becomes the message, with its source, if any, as the only cause.
Error from_db(const db::DbError& e) {
  std::vector<std::string> causes;
  if (auto s = e.source()) causes.push_back(std::move(*s));
  return Error(e.message(), std::move(causes));
}

Error opening_failed(const db::DbError& e, const std::filesystem::path& path) {
  // Skips the path context when the error already names the library, so the path isn't said twice.
  if (e.names_library()) return from_db(e);
  return from_db(e).context("could not open " + display(path));
}

}  // namespace cli
