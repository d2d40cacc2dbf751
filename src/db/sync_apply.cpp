// Applying a pulled batch of remote changes: the conflict rule, articles, feeds, parking what
// has no target yet, and the batch transaction around them. Folders are in sync_folders.cpp.
#include <optional>
#include <string>
#include <string_view>

#include "db/db.h"
#include "db/feeds.h"
#include "db/sync.h"
#include "db/sync_sql.h"
#include "sync/clock.h"

namespace db::sync {

using json = nlohmann::json;
using Void = core::Result<void, DbError>;

std::string value_text(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::int64_t RemoteChange::wall_ms() const { return larkspindle::sync::stamp_millis(hlc); }

core::Result<bool, DbError> newer_here(Connection& c, const RemoteChange& change) {
  auto newest = one<std::optional<std::int64_t>>(
      c, "SELECT MAX(changed_at) FROM sync_changes WHERE entity = ? AND key = ? AND field = ?",
      change.entity, change.key, change.field);
  if (!newest) return core::unexpected(std::move(newest).error());
  if (!*newest || !**newest) return false;
  if (**newest > change.wall_ms()) return true;  // a tie goes to the remote change
  auto dropped = run(c, "DELETE FROM sync_changes WHERE entity = ? AND key = ? AND field = ?",
                     change.entity, change.key, change.field);
  if (!dropped) return core::unexpected(std::move(dropped).error());
  return false;
}

core::Result<void, DbError> wait_for(Connection& c, const std::string& entity, const std::string& key,
                                     const std::string& field, const json& value) {
  auto parked = run(c,
                    "INSERT INTO sync_pending (entity, key, field, value) VALUES (?, ?, ?, ?) "
                    "ON CONFLICT (entity, key, field) DO UPDATE SET value = excluded.value",
                    entity, key, field, value_text(value));
  if (!parked) return core::unexpected(std::move(parked).error());
  return {};
}

core::Result<std::vector<std::pair<std::string, json>>, DbError> take_pending(Connection& c,
                                                                              const std::string& entity,
                                                                              const std::string& key) {
  auto st = c.prepare("DELETE FROM sync_pending WHERE entity = ? AND key = ? RETURNING field, value");
  if (!st) return core::unexpected(std::move(st).error());
  st->bind_all(entity, key);
  std::vector<std::pair<std::string, json>> out;
  for (;;) {
    auto row = st->step();
    if (!row) return core::unexpected(std::move(row).error());
    if (!*row) break;
    auto value = json::parse(st->column_text(1), nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) value = nullptr;
    out.emplace_back(st->column_text(0), std::move(value));
  }
  return out;
}

core::Result<void, DbError> apply_item(Connection& c, const RemoteChange& change) {
  auto split = change.key.find('\n');
  if (split == std::string::npos) return {};
  const std::string feed_url = change.key.substr(0, split);
  const std::string guid = change.key.substr(split + 1);
  if (change.field != "read_at" && change.field != "starred_at" && change.field != "hidden_at") return {};
  // The column name comes from the three above, never from the service's text as such.
  auto changed = run(c,
                     "UPDATE items SET " + change.field +
                         " = json_extract(?, '$') WHERE guid = ? AND feed_id = "
                         "(SELECT id FROM feeds WHERE url = ?)",
                     value_text(change.value), guid, feed_url);
  if (!changed) return core::unexpected(std::move(changed).error());
  if (*changed > 0) return {};
  return wait_for(c, "item", change.key, change.field, change.value);
}

core::Result<void, DbError> set_feed_field(Connection& c, const std::string& feed_url,
                                           const std::string& field, const json& value,
                                           std::int64_t feed_id) {
  if (field == "folder") {
    if (!value.is_string()) {
      auto out = run(c, "UPDATE feeds SET folder_id = NULL WHERE id = ?", feed_id);
      if (!out) return core::unexpected(std::move(out).error());
      return {};
    }
    auto folder = one<std::int64_t>(c, "SELECT id FROM folders WHERE uid = ?", value.get<std::string>());
    if (!folder) return core::unexpected(std::move(folder).error());
    if (!*folder) return wait_for(c, "feed", feed_url, "folder", value);
    auto moved = run(c, "UPDATE feeds SET folder_id = ? WHERE id = ?", **folder, feed_id);
    if (!moved) return core::unexpected(std::move(moved).error());
    return {};
  }
  if (field != "position" && field != "custom_title" && field != "filter_wanted" &&
      field != "filter_unwanted")
    return {};
  auto set = run(c, "UPDATE feeds SET " + field + " = json_extract(?, '$') WHERE id = ?",
                 value_text(value), feed_id);
  if (!set) return core::unexpected(std::move(set).error());
  return {};
}

namespace {

// Subscribes a feed that a change names but this library lacks, then gives it its parked
// fields. A key that is not an absolute URL subscribes nothing.
Void subscribe(Connection& c, const std::string& key, core::Instant now) {
  auto address = url::Url::parse(key);
  if (!address) return {};
  std::string title = address->has_host() ? address->hostname() : address->href();
  auto feed = feeds::insert_feed(c, model::NewFeed{std::nullopt, *address, std::move(title), std::nullopt}, now);
  if (!feed) return core::unexpected(std::move(feed).error());
  auto parked = take_pending(c, "feed", key);
  if (!parked) return core::unexpected(std::move(parked).error());
  for (const auto& [field, value] : *parked)
    if (auto r = set_feed_field(c, key, field, value, feed->id.value); !r) return r;
  return {};
}

}  // namespace

core::Result<void, DbError> apply_feed(Connection& c, const RemoteChange& change, core::Instant now) {
  auto id = one<std::int64_t>(c, "SELECT id FROM feeds WHERE url = ?", change.key);
  if (!id) return core::unexpected(std::move(id).error());
  if (change.field == "deleted") {
    if (change.value == json(true)) {
      if (auto r = run(c, "DELETE FROM feeds WHERE url = ?", change.key); !r)
        return core::unexpected(std::move(r).error());
      auto parked = take_pending(c, "feed", change.key);
      if (!parked) return core::unexpected(std::move(parked).error());
      return {};
    }
    if (*id) return {};
    return subscribe(c, change.key, now);
  }
  if (*id) return set_feed_field(c, change.key, change.field, change.value, **id);
  return wait_for(c, "feed", change.key, change.field, change.value);
}

namespace {

bool is_integer(const json& v) {
  return v.is_number_integer() &&
         (!v.is_number_unsigned() || v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX));
}
bool is_blank(const std::string& s) { return s.find_first_not_of(" \t\n\v\f\r") == std::string::npos; }

// Why the value cannot go into the column its field is stored in; none when it can. Fields
// whose every value has a meaning (a feed's folder, "deleted") and fields nothing stores pass.
std::optional<std::string> wrong_type(const RemoteChange& ch) {
  const json& v = ch.value;
  auto integer = [&](bool null_ok) -> std::optional<std::string> {
    if (is_integer(v) || (null_ok && v.is_null())) return std::nullopt;
    return null_ok ? "expected an integer or null" : "expected an integer";
  };
  if (ch.entity == "item" && (ch.field == "read_at" || ch.field == "starred_at" || ch.field == "hidden_at"))
    return integer(true);
  if ((ch.entity == "feed" || ch.entity == "folder") && ch.field == "position") return integer(false);
  if (ch.entity == "feed" && ch.field == "custom_title") {
    if (v.is_string() || v.is_null()) return std::nullopt;
    return "expected a text or null";
  }
  if (ch.entity == "feed" && (ch.field == "filter_wanted" || ch.field == "filter_unwanted")) {
    if (v.is_null() || (v.is_string() && !is_blank(v.get<std::string>()))) return std::nullopt;
    return "expected a text that is not blank, or null";
  }
  if (ch.entity == "folder" && ch.field == "name") {
    if (v.is_string() || v.is_null()) return std::nullopt;
    return "expected a text";
  }
  return std::nullopt;
}

Void apply_one(Connection& c, const RemoteChange& change, core::Instant now) {
  auto newer = newer_here(c, change);
  if (!newer) return core::unexpected(std::move(newer).error());
  if (*newer) return {};
  if (change.entity == "item") return apply_item(c, change);
  if (change.entity == "feed") return apply_feed(c, change, now);
  if (change.entity == "folder") return apply_folder(c, change);
  return {};
}

// A constraint that the change's value broke, as opposed to a failure of the library itself
// (busy, full, corrupt), which must fail the batch.
bool refused_by_library(const DbError& e) {
  if (e.is(DbError::Kind::NotFound) || e.is(DbError::Kind::AlreadyExists)) return true;
  const SqlError* sql = e.sql();
  if (!sql) return false;
  constexpr int kConstraint = 19;  // SQLITE_CONSTRAINT, whatever the extended code
  return sql->kind() == SqlError::Kind::Decode ||
         (sql->kind() == SqlError::Kind::Database && (sql->code() & 0xff) == kConstraint);
}

}  // namespace

}  // namespace db::sync

namespace db {

core::Result<std::vector<sync::Refused>, DbError> Db::apply_remote_changes(
    const std::vector<sync::RemoteChange>& changes, std::int64_t reached, core::Instant now,
    std::string_view session) const {
  using Out = core::Result<std::vector<sync::Refused>, DbError>;
  return transaction([&](Connection& c) -> Out {
    if (!session.empty()) {
      auto current = sync::session_is(c, session);
      if (!current) return core::unexpected(std::move(current).error());
      if (!*current) return std::vector<sync::Refused>();
    }
    if (auto r = sync::run(c, "UPDATE sync_state SET applying = applying + 1"); !r)
      return core::unexpected(std::move(r).error());
    std::vector<sync::Refused> refused;
    for (const auto& change : changes) {
      if (auto why = sync::wrong_type(change)) {
        refused.push_back({change.entity, change.field, std::move(*why)});
        continue;
      }
      // Each change in a savepoint of its own, so that one the library refuses goes alone.
      if (auto r = sync::run(c, "SAVEPOINT remote_change"); !r) return core::unexpected(std::move(r).error());
      auto applied = sync::apply_one(c, change, now);
      if (!applied) {
        if (!sync::refused_by_library(applied.error())) return core::unexpected(std::move(applied).error());
        if (auto r = sync::run(c, "ROLLBACK TO remote_change"); !r) return core::unexpected(std::move(r).error());
        refused.push_back({change.entity, change.field, applied.error().message()});
      }
      if (auto r = sync::run(c, "RELEASE remote_change"); !r) return core::unexpected(std::move(r).error());
    }
    if (auto r = sync::run(c, "UPDATE sync_state SET applying = applying - 1, pulled_seq = MAX(pulled_seq, ?)",
                           reached);
        !r)
      return core::unexpected(std::move(r).error());
    return refused;
  });
}

}  // namespace db
