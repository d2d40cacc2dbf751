#include "cli/failure.h"

#include <optional>
#include <vector>

namespace cli {

Error from_db(const db::DbError& e) {
  std::vector<std::string> causes;
  if (auto s = e.source()) causes.push_back(std::move(*s));
  return Error(e.message(), std::move(causes));
}

}  // namespace cli
