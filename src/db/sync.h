#pragma once
// Records of the sync state store: the signed-in account and a recorded local change.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace db {

// The signed-in account, its session token already opened with the key vault.
struct SyncAccount {
  std::string api_url;  // as stored at sign-in, trailing slashes included
  std::string email;
  std::string device;  // 16 lower-case hexadecimal digits
  std::string token;
};

namespace sync {

// One row of the change log, read for pushing.
struct LocalChange {
  std::int64_t id = 0;
  std::string entity;  // folder, feed or item
  std::string key;
  std::string field;
  nlohmann::json value;  // null when the stored text is not JSON
  std::int64_t changed_at = 0;  // Unix milliseconds
};

}  // namespace sync
}  // namespace db
