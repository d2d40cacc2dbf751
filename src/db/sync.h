#pragma once
// Records of the sync state store and the steps that apply remote changes: the signed-in
// account, a recorded local change, a change as the service sends it, and what the library
// refused of a batch.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "core/time.h"
#include "db/error.h"
#include "db/sqlite.h"

namespace db {

class Db;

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

// One change as received from the service.
struct RemoteChange {
  std::string entity;  // folder, feed or item; anything else is skipped
  std::string key;     // folder uid; feed URL; feed URL, line feed, article guid
  std::string field;
  nlohmann::json value;
  std::string hlc;  // the clock stamp of the change
};

// How the last sync pass of the signed-in account ended, times in Unix seconds.
struct SyncOutcome {
  std::optional<std::string> failure;  // the failed pass's error text; none after a success
  std::optional<std::int64_t> failed_at;
  std::optional<std::int64_t> synced_at;  // the last pass that succeeded
  // How far this device's clock was last seen behind other devices' stamps, when more than a
  // minute; milliseconds.
  std::optional<std::int64_t> clock_behind_ms;
  // The account whose session the service ended, while sync still records for it.
  std::optional<std::string> ended_email;
};

// Stores how far behind the clock was seen (none: not off), while the account with `device`
// is signed in.
core::Result<void, DbError> note_clock_behind(const Db& db, std::string_view device,
                                              std::optional<std::int64_t> behind_ms);

// Whether the account with `device` is still the signed-in one, on the open connection.
core::Result<bool, DbError> session_is(Connection& c, std::string_view device);

// A remote change that the library would not take (a value of the wrong type, or one that a
// column refuses). It is dropped; the rest of its batch is applied.
struct Refused {
  std::string entity, field;
  std::string reason;
};

// What applying a batch left out: the refused changes, and how many parked changes were
// dropped for being past the bounds below.
struct Applied {
  std::vector<Refused> refused;
  std::uint64_t expired = 0;
};

// A pushed change's stamp, kept as the stamp of the field's value here.
struct Sent {
  std::string entity, key, field;
  std::string hlc;
};

// No remote text (key or value) longer than a text that this device's own requests can set.
inline constexpr std::size_t MAX_TEXT = 2 * 1024 * 1024;
// Parked changes wait for a target that may never come (an article the feed no longer lists):
// the oldest go past this many, and any parked longer than this.
inline constexpr std::int64_t MAX_PARKED = 10'000;
inline constexpr std::int64_t MAX_PARKED_SECS = 30 * 24 * 3600;

// This device in stamps, read once per step of a batch: a local change not sent yet will be stamped
// from this clock, so it is newer than anything the clock has seen.
struct ThisDevice {
  std::string device;
  std::optional<std::string> clock;
};

// The steps of applying one batch, on the connection of the step's transaction. A statement that
// fails comes back as its DbError.

// Whether the library holds a value of the field at least as new as the change, by whole
// stamps: the stamp of the value last applied or sent, or the stamp that an unsent local
// change will get. When it does not, the older local rows for that field are deleted: the
// remote change replaces them.
core::Result<bool, DbError> newer_here(Connection& c, const RemoteChange& change, const ThisDevice& here);
// Keeps the change's stamp as that of the field's value (applied or parked).
core::Result<void, DbError> keep_stamp(Connection& c, const std::string& entity, const std::string& key,
                                       const std::string& field, const std::string& hlc);
core::Result<void, DbError> apply_item(Connection& c, const RemoteChange& change);
core::Result<void, DbError> apply_feed(Connection& c, const RemoteChange& change, core::Instant now);
core::Result<void, DbError> set_feed_field(Connection& c, const std::string& feed_url,
                                           const std::string& field, const nlohmann::json& value,
                                           std::int64_t feed_id);
core::Result<void, DbError> apply_folder(Connection& c, const RemoteChange& change);
// Creates the folder once its parked name and "deleted" false are in. Names are unique: when a
// folder here holds the name, of the two the one with the greater uid goes into the other
// (here when that is the folder here; else the new one waits for the device that holds it).
core::Result<void, DbError> create_folder_if_ready(Connection& c, const std::string& uid);
// Parks a value for a target that is not here yet, noting when; the newest value parked for a
// field stays (older ones do not pass the conflict rule).
core::Result<void, DbError> wait_for(Connection& c, const std::string& entity, const std::string& key,
                                     const std::string& field, const nlohmann::json& value);
// Whether the folder was deleted here: it is absent, a "deleted" of it was applied or recorded,
// and it is not waiting to be created again.
core::Result<bool, DbError> folder_deleted(Connection& c, const std::string& uid);
// Takes every parked field of the target out of the table.
core::Result<std::vector<std::pair<std::string, nlohmann::json>>, DbError> take_pending(
    Connection& c, const std::string& entity, const std::string& key);

// The compact JSON text that statements bind and the parked rows hold.
std::string value_text(const nlohmann::json& value);

}  // namespace sync
}  // namespace db
