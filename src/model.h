#pragma once
// Records shared between the store and feed retrieval.
#include <optional>
#include <string>

namespace model {

// The HTTP cache validators that came with a feed's last fetched document.
struct Validators {
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;
  friend bool operator==(const Validators&, const Validators&) = default;
};

}  // namespace model
