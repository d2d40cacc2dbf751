/*
 * Stores and arranges folders: slugs, listing, creation, lookup, rename, delete and hand-set
 * order. The functions in db::folders run on a connection the caller supplies, so they can be part
 * of the caller's transaction. The Db methods wrap them, or their own SQL, in with_conn or
 * transaction. Order comes from the position column, with id breaking ties. New folders go one
 * past the greatest position, and move_folder rewrites every position in one transaction.
 */
#include "db/folders.h"

#include <algorithm>

#include "db/db.h"
#include "db/order.h"
#include "db/taken_slugs.h"
#include "slugs.h"

namespace db::folders {

core::Result<std::string, DbError> free_folder_slug(Connection& conn, std::string_view name,
                                                    std::optional<model::FolderId> own) {
  // The shared slug helper takes a plain integer id, so the optional FolderId is unwrapped here;
  // with no `own`, no folder is left out of the clash check.
  std::optional<std::int64_t> own_id;
  if (own) own_id = own->value;
  return free_slug(conn, SlugTable::folders, name, "folder", own_id);
}

core::Result<std::vector<model::Folder>, DbError> list(Connection& conn) {
  // Folders with equal positions still come back in a fixed order, because id breaks the tie.
  auto st = conn.prepare("SELECT id, slug, name FROM folders ORDER BY position, id");
  if (!st) return core::unexpected(std::move(st).error());
  std::vector<model::Folder> out;
  for (;;) {
    auto row = st->step();
    if (!row) return core::unexpected(std::move(row).error());
    if (!*row) break;
    out.push_back(model::Folder{st->column<FolderId>(0), st->column_text(1), st->column_text(2)});
  }
  return out;
}

namespace {

core::Result<model::Folder, DbError> create(Connection& conn, std::string_view name) {
  auto slug = free_folder_slug(conn, name, std::nullopt);
  if (!slug) return core::unexpected(std::move(slug).error());
  // The new position is one past the greatest, or 0 in an empty table because COALESCE turns the
  // NULL maximum into -1. For example, positions 0, 1 and 3 give the new folder 4.
  auto st = conn.prepare(
      "INSERT INTO folders (name, slug, position) "
      "VALUES (?1, ?2, (SELECT COALESCE(MAX(position), -1) + 1 FROM folders)) RETURNING id");
  if (!st) return core::unexpected(std::move(st).error());
  st->bind(1, name).bind(2, *slug);
  // This reads the RETURNING row, which holds the new id; stepping on afterwards completes the
  // statement.
  if (auto r = st->expect_row(); !r) return core::unexpected(std::move(r).error());
  FolderId id = st->column<FolderId>(0);
  // Runs the insert to its end, so that the row is written before we answer.
  if (auto r = st->execute(); !r) return core::unexpected(std::move(r).error());
  return model::Folder{id, std::move(*slug), std::string(name)};
}

}  // namespace

core::Result<model::Folder, DbError> ensure_folder(Connection& conn, std::string_view name) {
  auto st = conn.prepare("SELECT id, slug, name FROM folders WHERE name = ?");
  if (!st) return core::unexpected(std::move(st).error());
  st->bind(1, name);
  auto row = st->step();
  if (!row) return core::unexpected(std::move(row).error());
  // An existing folder with this exact name is returned as stored, with no write.
  if (*row) return model::Folder{st->column<FolderId>(0), st->column_text(1), st->column_text(2)};
  // The lookup and the insert run as two statements, so they only act as one step when the caller
  // holds a transaction around them.
  return create(conn, name);
}

}  // namespace db::folders

namespace db {

core::Result<std::string, DbError> Db::free_folder_slug(std::string_view name,
                                                        std::optional<FolderId> own) const {
  return with_conn([&](Connection& c) { return folders::free_folder_slug(c, name, own); });
}

core::Result<std::vector<model::Folder>, DbError> Db::folders() const {
  return with_conn([](Connection& c) { return folders::list(c); });
}

core::Result<FolderId, DbError> Db::folder_id(std::string_view slug) const {
  return with_conn([&](Connection& c) -> core::Result<FolderId, DbError> {
    auto st = c.prepare("SELECT id FROM folders WHERE slug = ?");
    if (!st) return core::unexpected(std::move(st).error());
    st->bind(1, slug);
    if (auto r = st->expect_row(); !r) return core::unexpected(std::move(r).error());
    return st->column<FolderId>(0);
  });
}

core::Result<model::Folder, DbError> Db::ensure_folder(std::string_view name) const {
  return with_conn([&](Connection& c) { return folders::ensure_folder(c, name); });
}

core::Result<model::Folder, DbError> Db::create_folder(std::string_view name) const {
  return with_conn([&](Connection& c) { return folders::create(c, name); });
}

core::Result<std::string, DbError> Db::rename_folder(FolderId id, std::string_view name) const {
  return with_conn([&](Connection& c) -> core::Result<std::string, DbError> {
    // Passing the folder's own id lets a rename to a name with the same slug keep its current
    // slug.
    auto slug = folders::free_folder_slug(c, name, id);
    // A slug failure is passed on as it is; nothing has been written yet.
    if (!slug) return slug;
    auto st = c.prepare("UPDATE folders SET name = ?, slug = ? WHERE id = ?");
    if (!st) return core::unexpected(std::move(st).error());
    auto n = st->bind_all(name, *slug, id).execute();
    if (!n) return core::unexpected(std::move(n).error());
    // If no row changed, no folder has this id, even though a slug was already worked out for it.
    if (*n == 0) return core::unexpected(DbError::not_found());
    return slug;
  });
}

core::Result<void, DbError> Db::delete_folder(FolderId id) const {
  return with_conn([&](Connection& c) -> core::Result<void, DbError> {
    // The folder's feeds stay subscribed: the foreign key sets their folder_id to NULL.
    auto st = c.prepare("DELETE FROM folders WHERE id = ?");
    if (!st) return core::unexpected(std::move(st).error());
    auto n = st->bind(1, id).execute();
    if (!n) return core::unexpected(std::move(n).error());
    if (*n == 0) return core::unexpected(DbError::not_found());
    return {};
  });
}

core::Result<void, DbError> Db::move_folder(FolderId id, std::uint64_t index) const {
  return transaction([&](Connection& c) -> core::Result<void, DbError> {
    // The order is read inside the same transaction as the writes, so no folder can be added
    // between the read and the rewrite.
    auto read = c.prepare("SELECT id FROM folders ORDER BY position, id");
    if (!read) return core::unexpected(std::move(read).error());
    std::vector<FolderId> ids;
    for (;;) {
      auto row = read->step();
      if (!row) return core::unexpected(std::move(row).error());
      if (!*row) break;
      ids.push_back(read->column<FolderId>(0));
    }
    // An unknown id is reported before any position is touched.
    if (std::find(ids.begin(), ids.end(), id) == ids.end())
      return core::unexpected(DbError::not_found());
    ids = place(std::move(ids), id, index);
    // Every folder is written, its order chosen; the sync triggers record only positions that
    // really change.
    auto write = c.prepare("UPDATE folders SET position = ?, position_chosen = 1 WHERE id = ?");
    if (!write) return core::unexpected(std::move(write).error());
    // Positions are rewritten densely as 0 to n-1 in the new order. For example, ids [5, 2, 9] get
    // positions 0, 1 and 2, which clears any gaps or ties left by earlier inserts and deletes.
    for (std::size_t i = 0; i < ids.size(); ++i) {
      // The statement is reset before each rebind so that it can run again for the next folder.
      write->reset();
      if (auto r = write->bind_all(static_cast<std::int64_t>(i), ids[i]).execute(); !r)
        return core::unexpected(std::move(r).error());
    }
    return {};
  });
}

}  // namespace db
