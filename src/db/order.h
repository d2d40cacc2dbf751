#pragma once
// Manual ordering: folders, the feeds of each folder and the feeds outside any folder are kept
// as ordered id lists; a move puts one id at an index and the list is then renumbered 0, 1, 2...
#include <algorithm>
#include <cstdint>
#include <vector>

namespace db {

// Removes every occurrence of `id`, then inserts it at min(index, size of what is left).
template <class Id>
std::vector<Id> place(std::vector<Id> ids, Id id, std::uint64_t index) {
  std::erase(ids, id);
  auto at = static_cast<std::uint64_t>(ids.size()) < index ? ids.size()
                                                          : static_cast<std::size_t>(index);
  ids.insert(ids.begin() + static_cast<std::ptrdiff_t>(at), id);
  return ids;
}

}  // namespace db
