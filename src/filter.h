#pragma once
// A feed's filter texts: the reader's own words for what they want and do not want from it.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace filter {

struct Filters {
  std::optional<std::string> wanted;
  std::optional<std::string> unwanted;

  // Trims Unicode white space from both ends of each text; a text left empty becomes none.
  // (The store reads stored texts as they are, without passing them through here.)
  static Filters make(std::optional<std::string> wanted, std::optional<std::string> unwanted);

  // Both texts absent: the feed is not filtered.
  bool empty() const { return !wanted && !unwanted; }
  friend bool operator==(const Filters&, const Filters&) = default;
};

// {"wanted": string|null, "unwanted": string|null}, in this order.
void to_json(nlohmann::ordered_json& j, const Filters& f);

}  // namespace filter
