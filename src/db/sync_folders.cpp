// Applying remote folder changes. The service knows a folder by its uid; a folder this library
// lacks is parked field by field until its name and a "deleted" false have arrived, and is then
// created, or a local folder of the same name takes the uid over.
#include <optional>
#include <string>

#include "db/folders.h"
#include "db/sync.h"
#include "db/sync_sql.h"

namespace db::sync {

using json = nlohmann::json;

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

  if (auto taken = take_pending(c, "folder", uid); !taken) return core::unexpected(std::move(taken).error());

  auto same_name = one<std::int64_t>(c, "SELECT id FROM folders WHERE name = ?", *name);
  if (!same_name) return core::unexpected(std::move(same_name).error());
  std::int64_t id = 0;
  if (*same_name) {
    // The local folder of that name becomes the remote one; its own place stays.
    id = **same_name;
    if (auto r = run(c, "UPDATE folders SET uid = ? WHERE id = ?", uid, id); !r)
      return core::unexpected(std::move(r).error());
  } else {
    auto slug = folders::free_folder_slug(c, *name, std::nullopt);
    if (!slug) return core::unexpected(std::move(slug).error());
    auto inserted = one<std::int64_t>(
        c,
        "INSERT INTO folders (name, slug, uid, position) VALUES (?, ?, ?, "
        "COALESCE(?, (SELECT COALESCE(MAX(position), -1) + 1 FROM folders))) RETURNING id",
        *name, *slug, uid, position);
    if (!inserted) return core::unexpected(std::move(inserted).error());
    if (!*inserted) return core::unexpected(DbError::not_found());
    id = **inserted;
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

  auto park = [&]() -> core::Result<void, DbError> {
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
    // Its feeds fall out of the folder through the foreign key.
    if (auto r = run(c, "DELETE FROM folders WHERE uid = ?", change.key); !r)
      return core::unexpected(std::move(r).error());
    if (auto r = take_pending(c, "folder", change.key); !r) return core::unexpected(std::move(r).error());
    return {};
  }
  if (change.field == "name") {
    if (!id) return park();
    if (!change.value.is_string()) return {};
    const std::string name = change.value.get<std::string>();
    auto clash = one<std::int64_t>(c, "SELECT 1 FROM folders WHERE name = ? AND id IS NOT ?", name, *id);
    if (!clash) return core::unexpected(std::move(clash).error());
    if (*clash) return {};  // another folder holds the name: this rename is dropped
    auto slug = folders::free_folder_slug(c, name, model::FolderId{*id});
    if (!slug) return core::unexpected(std::move(slug).error());
    if (auto r = run(c, "UPDATE folders SET name = ?, slug = ? WHERE id = ?", name, *slug, *id); !r)
      return core::unexpected(std::move(r).error());
    return {};
  }
  if (id) return {};
  return park();
}

}  // namespace db::sync
