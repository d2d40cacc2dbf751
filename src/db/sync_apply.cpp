// Applying a pulled batch of remote changes: the conflict rule, articles, feeds, parking what
// has no target yet, and the batch transaction around them. Folders are in sync_folders.cpp.
#include <optional>
#include <string>
#include <string_view>

#include "core/url.h"
#include "core/control_chars.h"
#include "db/db.h"
#include "db/feeds.h"
#include "db/steps.h"
#include "db/sync.h"
#include "db/sync_sql.h"
#include "sync/clock.h"

namespace db::sync {

using json = nlohmann::json;
using Void = core::Result<void, DbError>;

std::string value_text(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

namespace {

using larkspindle::sync::Stamp;

core::Result<ThisDevice, DbError> this_device(Connection& c) {
  auto st = c.prepare("SELECT device, clock FROM sync_state");
  if (!st) return core::unexpected(std::move(st).error());
  if (auto r = st->expect_row(); !r) return core::unexpected(std::move(r).error());
  return ThisDevice{st->column_opt_text(0).value_or(""), st->column_opt_text(1)};
}

// newer_here without dropping the local rows, for a look ahead at whether a change will apply.
core::Result<bool, DbError> newer_kept_or_unsent(Connection& c, const RemoteChange& change, const ThisDevice& here) {
  const Stamp remote = Stamp::read(change.hlc);
  auto kept = one<std::string>(c, "SELECT hlc FROM sync_stamps WHERE entity = ? AND key = ? AND field = ?",
                               change.entity, change.key, change.field);
  if (!kept) return core::unexpected(std::move(kept).error());
  // Equal is the same change again, a re-sent batch or this device's own coming back.
  if (*kept && Stamp::read(**kept) >= remote) return true;

  auto newest = one<std::optional<std::int64_t>>(
      c, "SELECT MAX(changed_at) FROM sync_changes WHERE entity = ? AND key = ? AND field = ?",
      change.entity, change.key, change.field);
  if (!newest) return core::unexpected(std::move(newest).error());
  if (!*newest || !**newest) return false;
  // The stamp the local change will be sent with: the clock only grows until then.
  auto clock = larkspindle::sync::Clock::resume(here.device, here.clock);
  return Stamp::read(clock.tick(***newest)) > remote;
}

}  // namespace

core::Result<bool, DbError> newer_here(Connection& c, const RemoteChange& change, const ThisDevice& here) {
  auto newer = newer_kept_or_unsent(c, change, here);
  if (!newer || *newer) return newer;
  auto dropped = run(c, "DELETE FROM sync_changes WHERE entity = ? AND key = ? AND field = ?",
                     change.entity, change.key, change.field);
  if (!dropped) return core::unexpected(std::move(dropped).error());
  return false;
}

core::Result<void, DbError> keep_stamp(Connection& c, const std::string& entity, const std::string& key,
                                       const std::string& field, const std::string& hlc) {
  auto kept = run(c,
                  "INSERT INTO sync_stamps (entity, key, field, hlc) VALUES (?, ?, ?, ?) "
                  "ON CONFLICT (entity, key, field) DO UPDATE SET hlc = excluded.hlc",
                  entity, key, field, hlc);
  if (!kept) return core::unexpected(std::move(kept).error());
  return {};
}

core::Result<void, DbError> wait_for(Connection& c, const std::string& entity, const std::string& key,
                                     const std::string& field, const json& value) {
  auto parked = run(c,
                    "INSERT INTO sync_pending (entity, key, field, value, parked_at) "
                    "VALUES (?, ?, ?, ?, CAST(strftime('%s','now') AS INTEGER)) "
                    "ON CONFLICT (entity, key, field) DO UPDATE SET value = excluded.value, "
                    "parked_at = excluded.parked_at",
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
    std::optional<std::int64_t> folder;  // none: outside any folder
    if (value.is_string()) {
      const std::string uid = value.get<std::string>();
      auto found = one<std::int64_t>(c, "SELECT id FROM folders WHERE uid = ?", uid);
      if (!found) return core::unexpected(std::move(found).error());
      if (!*found) {
        // Moved into a folder that was deleted here: outside any folder, as the deletion left
        // it on the device that moved it in.
        auto gone = folder_deleted(c, uid);
        if (!gone) return core::unexpected(std::move(gone).error());
        if (!*gone) return wait_for(c, "feed", feed_url, "folder", value);
      }
      folder = *found;
    }
    if (auto r = run(c, "UPDATE feeds SET folder_id = ? WHERE id = ?", folder, feed_id); !r)
      return core::unexpected(std::move(r).error());
    // A folder it waited for earlier is no longer its folder.
    if (auto r = run(c, "DELETE FROM sync_pending WHERE entity = 'feed' AND key = ? AND field = 'folder'", feed_url);
        !r)
      return core::unexpected(std::move(r).error());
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
  if (ch.key.size() > MAX_TEXT || value_text(v).size() > MAX_TEXT) return "longer than a text set here can be";
  auto integer = [&](bool null_ok) -> std::optional<std::string> {
    if (is_integer(v) || (null_ok && v.is_null())) return std::nullopt;
    return null_ok ? "expected an integer or null" : "expected an integer";
  };
  if (ch.entity == "item" && (ch.field == "read_at" || ch.field == "starred_at" || ch.field == "hidden_at"))
    return integer(true);
  if ((ch.entity == "feed" || ch.entity == "folder") && ch.field == "position") return integer(false);
  // Names the way they were typed or not at all: a control character would not survive every
  // device's store alike.
  const bool typed = !v.is_string() || !utf8::has_control(v.get_ref<const std::string&>());
  if (ch.entity == "feed" && ch.field == "custom_title") {
    if ((v.is_string() && typed) || v.is_null()) return std::nullopt;
    return "expected a text without control characters, or null";
  }
  if (ch.entity == "feed" && (ch.field == "filter_wanted" || ch.field == "filter_unwanted")) {
    if (v.is_null() || (v.is_string() && !is_blank(v.get<std::string>()))) return std::nullopt;
    return "expected a text that is not blank, or null";
  }
  if (ch.entity == "folder" && ch.field == "name") {
    if ((v.is_string() && typed) || v.is_null()) return std::nullopt;
    return "expected a text without control characters";
  }
  return std::nullopt;
}

// The key with its feed address as this library stores addresses (http or https, in normal
// form), so that later changes find what an earlier one subscribed; none when the address is
// not a web address. Folder keys and article keys without a line feed are left as they are.
std::optional<std::string> web_key(const RemoteChange& ch) {
  if (ch.entity != "feed" && ch.entity != "item") return ch.key;
  const auto split = ch.entity == "item" ? ch.key.find('\n') : ch.key.size();
  if (split == std::string::npos) return ch.key;
  auto address = url::Url::parse(std::string_view(ch.key).substr(0, split));
  if (!address || (address->scheme() != "http" && address->scheme() != "https")) return std::nullopt;
  return address->href() + ch.key.substr(split);
}

Void apply_one(Connection& c, const RemoteChange& change, const ThisDevice& here, core::Instant now) {
  if (change.entity != "item" && change.entity != "feed" && change.entity != "folder") return {};
  auto newer = newer_here(c, change, here);
  if (!newer) return core::unexpected(std::move(newer).error());
  if (*newer) return {};
  if (auto r = keep_stamp(c, change.entity, change.key, change.field, change.hlc); !r) return r;
  if (change.entity == "item") return apply_item(c, change);
  if (change.entity == "feed") return apply_feed(c, change, now);
  return apply_folder(c, change);
}

// Parked changes past their bounds, oldest first; gives how many went.
core::Result<std::uint64_t, DbError> expire_parked(Connection& c) {
  auto old = run(c, "DELETE FROM sync_pending WHERE parked_at < CAST(strftime('%s','now') AS INTEGER) - ?",
                 MAX_PARKED_SECS);
  if (!old) return core::unexpected(std::move(old).error());
  auto over = run(c,
                  "DELETE FROM sync_pending WHERE rowid IN (SELECT rowid FROM sync_pending "
                  "ORDER BY parked_at DESC, rowid DESC LIMIT -1 OFFSET ?)",
                  MAX_PARKED);
  if (!over) return core::unexpected(std::move(over).error());
  return static_cast<std::uint64_t>(*old + *over);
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

// A feed's deletion that will apply takes the feed's articles first, at most `limit` of them,
// so that a large feed goes in steps as an unsubscribe here does; the change itself applies
// once fewer than that were left. Gives how many went.
core::Result<std::int64_t, DbError> delete_articles_ahead(Connection& c, const RemoteChange& change,
                                                          const ThisDevice& here, std::int64_t limit) {
  if (change.entity != "feed" || change.field != "deleted" || change.value != json(true)) return 0;
  auto id = one<std::int64_t>(c, "SELECT id FROM feeds WHERE url = ?", change.key);
  if (!id) return core::unexpected(std::move(id).error());
  if (!*id) return 0;
  auto newer = newer_kept_or_unsent(c, change, here);
  if (!newer) return core::unexpected(std::move(newer).error());
  if (*newer) return 0;
  return feeds::delete_articles(c, **id, limit);
}

}  // namespace

}  // namespace db::sync

namespace db {

core::Result<sync::Applied, DbError> Db::apply_remote_changes(
    const std::vector<sync::RemoteChange>& changes, std::int64_t reached, core::Instant now,
    std::string_view session) const {
  // In steps, each a transaction of its own with recording silent, each change whole in one of
  // them and in the batch's order. The position rises with the last step only: a batch cut
  // short is pulled again, and what it had applied passes as the same change again.
  sync::Applied out;
  std::size_t next = 0;
  auto steps = in_steps([&](Connection& c, std::int64_t limit) -> core::Result<Step, DbError> {
    if (!session.empty()) {
      auto current = sync::session_is(c, session);
      if (!current) return core::unexpected(std::move(current).error());
      if (!*current) return Step{0, true};
    }
    if (auto r = sync::run(c, "UPDATE sync_state SET applying = applying + 1"); !r)
      return core::unexpected(std::move(r).error());
    auto here = sync::this_device(c);
    if (!here) return core::unexpected(std::move(here).error());
    Step step;
    for (; next < changes.size() && static_cast<std::int64_t>(step.changed) < limit; ++next) {
      const auto& given = changes[next];
      if (auto why = sync::wrong_type(given)) {
        out.refused.push_back({given.entity, given.field, std::move(*why)});
        continue;
      }
      auto key = sync::web_key(given);
      if (!key) {
        out.refused.push_back({given.entity, given.field, "not a web address"});
        continue;
      }
      std::optional<sync::RemoteChange> normalised;
      if (*key != given.key)
        normalised = sync::RemoteChange{given.entity, std::move(*key), given.field, given.value, given.hlc};
      const sync::RemoteChange& change = normalised ? *normalised : given;
      const std::int64_t room = limit - static_cast<std::int64_t>(step.changed);
      auto ahead = sync::delete_articles_ahead(c, change, *here, room);
      if (!ahead) return core::unexpected(std::move(ahead).error());
      step.changed += static_cast<std::uint64_t>(*ahead);
      if (*ahead == room) break;  // the next step goes on with the feed's articles
      // Each change in a savepoint of its own, so that one the library refuses goes alone.
      if (auto r = sync::run(c, "SAVEPOINT remote_change"); !r) return core::unexpected(std::move(r).error());
      auto applied = sync::apply_one(c, change, *here, now);
      if (!applied) {
        if (!sync::refused_by_library(applied.error())) return core::unexpected(std::move(applied).error());
        if (auto r = sync::run(c, "ROLLBACK TO remote_change"); !r) return core::unexpected(std::move(r).error());
        out.refused.push_back({change.entity, change.field, applied.error().message()});
      }
      if (auto r = sync::run(c, "RELEASE remote_change"); !r) return core::unexpected(std::move(r).error());
      ++step.changed;
    }
    step.done = next == changes.size();
    if (step.done) {
      auto expired = sync::expire_parked(c);
      if (!expired) return core::unexpected(std::move(expired).error());
      out.expired = *expired;
      if (auto r = sync::run(c, "UPDATE sync_state SET pulled_seq = MAX(pulled_seq, ?)", reached); !r)
        return core::unexpected(std::move(r).error());
    }
    if (auto r = sync::run(c, "UPDATE sync_state SET applying = applying - 1"); !r)
      return core::unexpected(std::move(r).error());
    return step;
  });
  if (!steps) return core::unexpected(std::move(steps).error());
  return out;
}

}  // namespace db
