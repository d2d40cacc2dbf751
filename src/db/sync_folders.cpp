// Applying remote folder changes. The service knows a folder by its uid; a folder this library
// lacks is parked field by field until its name and a "deleted" false have arrived, and is then
// created. Names are unique here, so two folders that come to share one (made or renamed on two
// devices at once) become one: the one with the greater uid goes into the other, on the device
// that holds it, and that merge is recorded so that every device follows it.
#include <optional>
#include <string>
#include <vector>

#include "db/folders.h"
#include "db/sync.h"
#include "db/sync_sql.h"

namespace db::sync {

using json = nlohmann::json;
using Void = core::Result<void, DbError>;

namespace {

struct Holder {
  std::int64_t id;
  std::string uid;
};

// The folder other than `self` that has exactly this name.
core::Result<std::optional<Holder>, DbError> holder_of(Connection& c, const std::string& name,
                                                       std::optional<std::int64_t> self) {
  auto st = c.prepare("SELECT id, uid FROM folders WHERE name = ? AND id IS NOT ?");
  if (!st) return core::unexpected(std::move(st).error());
  auto row = st->bind_all(name, self).step();
  if (!row) return core::unexpected(std::move(row).error());
  if (!*row) return std::optional<Holder>();
  return std::optional<Holder>(Holder{st->column_int64(0), st->column_opt_text(1).value_or("")});
}

Void rename(Connection& c, std::int64_t id, const std::string& name) {
  auto slug = folders::free_folder_slug(c, name, model::FolderId{id});
  if (!slug) return core::unexpected(std::move(slug).error());
  if (auto r = run(c, "UPDATE folders SET name = ?, slug = ? WHERE id = ?", name, *slug, id); !r)
    return core::unexpected(std::move(r).error());
  return {};
}

// Moves the feeds of folder `from` after those of `into`, in their order, then deletes `from`;
// with recording on, so that the other devices get these as changes of this device instead of
// each working the merge out again from whatever they hold by then.
Void merge_into(Connection& c, std::int64_t from, std::int64_t into) {
  if (auto r = run(c, "UPDATE sync_state SET applying = applying - 1"); !r) return core::unexpected(std::move(r).error());
  auto base = one<std::int64_t>(c, "SELECT COALESCE(MAX(position), -1) + 1 FROM feeds WHERE folder_id = ?", into);
  if (!base) return core::unexpected(std::move(base).error());
  std::vector<std::int64_t> feeds;
  {
    auto st = c.prepare("SELECT id FROM feeds WHERE folder_id = ? ORDER BY position, id");
    if (!st) return core::unexpected(std::move(st).error());
    st->bind(1, from);
    for (;;) {
      auto row = st->step();
      if (!row) return core::unexpected(std::move(row).error());
      if (!*row) break;
      feeds.push_back(st->column_int64(0));
    }
  }
  std::int64_t position = base->value_or(0);
  for (auto feed : feeds)
    if (auto r = run(c, "UPDATE feeds SET folder_id = ?, position = ? WHERE id = ?", into, position++, feed); !r)
      return core::unexpected(std::move(r).error());
  if (auto r = run(c, "DELETE FROM folders WHERE id = ?", from); !r) return core::unexpected(std::move(r).error());
  if (auto r = run(c, "UPDATE sync_state SET applying = applying + 1"); !r) return core::unexpected(std::move(r).error());
  return {};
}

}  // namespace

core::Result<bool, DbError> folder_deleted(Connection& c, const std::string& uid) {
  auto gone = one<bool>(
      c,
      "SELECT NOT EXISTS (SELECT 1 FROM folders WHERE uid = ?1) "
      "AND NOT EXISTS (SELECT 1 FROM sync_pending WHERE entity = 'folder' AND key = ?1 AND field = 'deleted') "
      "AND (EXISTS (SELECT 1 FROM sync_stamps WHERE entity = 'folder' AND key = ?1 AND field = 'deleted') "
      "OR EXISTS (SELECT 1 FROM sync_changes WHERE entity = 'folder' AND key = ?1 AND field = 'deleted'))",
      uid);
  if (!gone) return core::unexpected(std::move(gone).error());
  return gone->value_or(false);
}

core::Result<void, DbError> create_folder_if_ready(Connection& c, const std::string& uid) {
  auto st = c.prepare(
      "SELECT json_extract(MAX(CASE WHEN field = 'name' THEN value END), '$'), "
      "json_extract(MAX(CASE WHEN field = 'position' THEN value END), '$'), "
      "COALESCE(MAX(field = 'deleted' AND value = 'false'), 0) "
      "FROM sync_pending WHERE entity = 'folder' AND key = ?");
  if (!st) return core::unexpected(std::move(st).error());
  if (auto r = st->bind(1, uid).expect_row(); !r) return core::unexpected(std::move(r).error());
  auto name = st->column_opt_text(0);
  auto position = st->column_opt_int64(1);
  bool alive = st->column_bool(2);
  if (!name || !alive) return {};

  auto holder = holder_of(c, *name, std::nullopt);
  if (!holder) return core::unexpected(std::move(holder).error());
  // The folder here has the smaller uid: the device that holds this one merges it into ours,
  // and its deletion will end the wait.
  if (*holder && (*holder)->uid < uid) return {};

  if (auto taken = take_pending(c, "folder", uid); !taken) return core::unexpected(std::move(taken).error());
  // Until the folder here is merged into it, the new one goes by its uid (no name is one).
  const std::string first_name = *holder ? uid : *name;
  auto slug = folders::free_folder_slug(c, first_name, std::nullopt);
  if (!slug) return core::unexpected(std::move(slug).error());
  auto inserted = one<std::int64_t>(
      c,
      "INSERT INTO folders (name, slug, uid, position) VALUES (?, ?, ?, "
      "COALESCE(?, (SELECT COALESCE(MAX(position), -1) + 1 FROM folders))) RETURNING id",
      first_name, *slug, uid, position);
  if (!inserted) return core::unexpected(std::move(inserted).error());
  if (!*inserted) return core::unexpected(DbError::not_found());
  const std::int64_t id = **inserted;
  if (*holder) {
    if (auto r = merge_into(c, (*holder)->id, id); !r) return r;
    if (auto r = rename(c, id, *name); !r) return r;
  }

  auto moved = run(c,
                   "UPDATE feeds SET folder_id = ? WHERE url IN (SELECT key FROM sync_pending "
                   "WHERE entity = 'feed' AND field = 'folder' AND json_extract(value, '$') = ?)",
                   id, uid);
  if (!moved) return core::unexpected(std::move(moved).error());
  auto dropped = run(c,
                     "DELETE FROM sync_pending WHERE entity = 'feed' AND field = 'folder' AND "
                     "json_extract(value, '$') = ?",
                     uid);
  if (!dropped) return core::unexpected(std::move(dropped).error());
  return {};
}

core::Result<void, DbError> apply_folder(Connection& c, const RemoteChange& change) {
  auto found = one<std::int64_t>(c, "SELECT id FROM folders WHERE uid = ?", change.key);
  if (!found) return core::unexpected(std::move(found).error());
  const std::optional<std::int64_t> id = *found;

  auto park = [&]() -> Void {
    // A folder deleted here stays deleted: its later renames and moves would wait for ever.
    if (!(change.field == "deleted" && change.value == json(false))) {
      auto gone = folder_deleted(c, change.key);
      if (!gone) return core::unexpected(std::move(gone).error());
      if (*gone) return {};
    }
    if (auto r = wait_for(c, "folder", change.key, change.field, change.value); !r) return r;
    return create_folder_if_ready(c, change.key);
  };

  if (change.field == "position") {
    if (!id) return park();
    auto r = run(c, "UPDATE folders SET position = json_extract(?, '$') WHERE id = ?",
                 value_text(change.value), *id);
    if (!r) return core::unexpected(std::move(r).error());
    return {};
  }
  if (change.field == "deleted" && change.value == json(true)) {
    // Its feeds fall out of the folder through the foreign key; so do those that were still
    // waiting to go into it, as they would have on the device that moved them.
    if (auto r = run(c, "DELETE FROM folders WHERE uid = ?", change.key); !r)
      return core::unexpected(std::move(r).error());
    if (auto r = take_pending(c, "folder", change.key); !r) return core::unexpected(std::move(r).error());
    if (auto r = run(c,
                     "UPDATE feeds SET folder_id = NULL WHERE url IN (SELECT key FROM sync_pending "
                     "WHERE entity = 'feed' AND field = 'folder' AND json_extract(value, '$') = ?)",
                     change.key);
        !r)
      return core::unexpected(std::move(r).error());
    if (auto r = run(c,
                     "DELETE FROM sync_pending WHERE entity = 'feed' AND field = 'folder' AND "
                     "json_extract(value, '$') = ?",
                     change.key);
        !r)
      return core::unexpected(std::move(r).error());
    return {};
  }
  if (change.field == "name") {
    if (!id) return park();
    if (!change.value.is_string()) return {};
    const std::string name = change.value.get<std::string>();
    auto holder = holder_of(c, name, *id);
    if (!holder) return core::unexpected(std::move(holder).error());
    if (*holder) {
      // Two folders may not share a name: the one with the greater uid goes into the other. When
      // that is this one, the device that renamed it does the merge, seeing the other's name.
      if ((*holder)->uid < change.key) return {};
      if (auto r = merge_into(c, (*holder)->id, *id); !r) return r;
    }
    return rename(c, *id, name);
  }
  if (id) return {};
  return park();
}

}  // namespace db::sync
