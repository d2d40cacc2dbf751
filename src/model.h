#pragma once
// Row identifiers of the library. Each table gets its own type so that a feed id can never be
// passed where a folder or an article id is expected; they never leave the library except inside
// the article-list cursor.
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace model {

template <class Tag>
struct Id {
  std::int64_t value = 0;

  constexpr Id() = default;
  constexpr explicit Id(std::int64_t v) : value(v) {}
  friend constexpr auto operator<=>(const Id&, const Id&) = default;
};

using FeedId = Id<struct FeedTag>;
using FolderId = Id<struct FolderTag>;
using ItemId = Id<struct ItemTag>;

}  // namespace model

template <class Tag>
struct std::hash<model::Id<Tag>> {
  std::size_t operator()(const model::Id<Tag>& id) const noexcept {
    return std::hash<std::int64_t>{}(id.value);
  }
};

namespace model {

// The HTTP cache validators that came with a feed's last fetched document.
struct Validators {
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;
  friend bool operator==(const Validators&, const Validators&) = default;
};

}  // namespace model
