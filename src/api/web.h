#pragma once
// The web application's built files, compiled into the program as a sorted, read-only table,
// and the router's fallback that serves them.
#include "server/http.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace web {

struct Asset {
  std::string_view path;  // relative to the build output, '/' between folders
  const unsigned char* data = nullptr;
  std::size_t size = 0;
  std::string_view mime;
  std::array<unsigned char, 32> digest{};  // SHA-256 of the bytes
  std::optional<std::int64_t> modified;    // Unix seconds at build time
  std::optional<std::int64_t> created;

  std::string_view bytes() const { return {reinterpret_cast<const char*>(data), size}; }
};

class Assets {
 public:
  // `table` is sorted by path in byte order and outlives the Assets.
  constexpr explicit Assets(std::span<const Asset> table) : table_(table) {}

  // The table built from web/dist (empty when the page was not built).
  static const Assets& embedded();

  // The entry whose path equals `path` once backslashes are read as slashes.
  const Asset* get(std::string_view path) const;
  std::span<const Asset> entries() const { return table_; }

 private:
  std::span<const Asset> table_;
};

// The fallback for every request that no route matched; the method plays no part.
server::Response serve(const Assets& assets, std::string_view target);

}  // namespace web
